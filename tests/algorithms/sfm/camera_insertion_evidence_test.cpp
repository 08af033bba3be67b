#include "algorithms/sfm/camera_insertion_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

FeatureTrack track(std::uint64_t id, const std::vector<std::array<std::uint64_t, 2>>& observations) {
    FeatureTrack t;
    t.track_id = id;
    for (const auto& [image, keypoint] : observations) {
        t.observations.push_back({image, keypoint});
    }
    return t;
}

TriangulatedPoint point(std::int32_t track_id, double x, double y, double z) {
    TriangulatedPoint p;
    p.track_id = track_id;
    p.xyz = {x, y, z};
    return p;
}

std::vector<std::int32_t> trackIds(const CameraInsertionEvidence& evidence) {
    std::vector<std::int32_t> ids;
    for (const CameraInsertionEvidenceTrack& t : evidence.tracks) {
        ids.push_back(t.track_id);
    }
    return ids;
}

std::vector<std::int32_t> anchorImages(const CameraInsertionEvidenceTrack& t) {
    std::vector<std::int32_t> ids;
    for (const CameraInsertionAnchorObservation& a : t.anchors) {
        ids.push_back(a.image_id);
    }
    return ids;
}

// Group 1: a 600 x 400 frame camera with f = 500 and the principal point at
// the centre, owning images 0 .. 9. Group 2 owns image 20 and has no usable
// focal length; image 30 is owned by a group 99 that does not exist.
CameraInsertionCalibrationState handCalibrations() {
    CameraInsertionCalibrationState state;
    CameraInsertionCalibrationGroup good;
    good.id = 1;
    good.calibration.width = 600;
    good.calibration.height = 400;
    good.calibration.f = 500.0;
    good.calibration.cx = 300.0;
    good.calibration.cy = 200.0;
    CameraInsertionCalibrationGroup bad = good;
    bad.id = 2;
    bad.calibration.f = kNaN;
    state.groups = {good, bad};
    for (std::int32_t image = 0; image < 10; ++image) {
        state.group_by_image[image] = 1;
    }
    state.group_by_image[20] = 2;
    state.group_by_image[30] = 99;
    return state;
}

std::vector<RegisteredCamera> registeredImages(const std::vector<std::int32_t>& ids) {
    std::vector<RegisteredCamera> cameras;
    for (const std::int32_t id : ids) {
        cameras.push_back({id, {1, 0, 0, 0, 0, 0, 0}});
    }
    return cameras;
}

// Candidate image 0; registered images 1, 2, 3 and 4.
struct HandFixture {
    CameraInsertionCalibrationState calibrations = handCalibrations();
    std::vector<RegisteredCamera> registered = registeredImages({1, 2, 3, 4});
    std::vector<TriangulatedPoint> points = {point(0, 1, 2, 3), point(7, 4, 5, 6), point(5, 0, 0, 1)};
    std::vector<FeatureTrack> tracks = {
        // Two anchors, a point; index 2^32 + 1 names no image (not image 1).
        track(0, {{0, 0}, {1, 0}, {3, 0}, {(std::uint64_t{1} << 32) + 1, 0}}),
        track(1, {{0, 1}, {0, 2}, {1, 1}}),          // the candidate twice: skipped
        track(2, {{0, 3}, {2, 0}, {2, 1}}),          // image 2 twice: admitted without anchors
        track(3, {{0, 9}, {1, 2}}),                  // no candidate keypoint: skipped
        // Anchor keypoints missing (image 4 has none at all), image 9 not
        // registered: admitted without anchors, image 4 is no anchor camera.
        track(4, {{0, 4}, {1, 9}, {4, 0}, {9, 0}}),
        track(5, {{0, 5}, {2, 2}}),                  // excluded
        track(6, {{1, 3}, {2, 3}}),                  // not seen by the candidate
        track(7, {{3, 1}, {1, 4}, {0, 6}}),          // anchors gathered out of order
        track(8, {{std::uint64_t{1} << 32, 0}, {1, 0}}),  // not the candidate 0
    };
    KeypointMap keypoints;
    std::vector<std::uint8_t> excluded = {0, 0, 0, 0, 0, 1, 0, 0, 0};

    HandFixture() {
        keypoints.dense_coordinates = {
            {{0, 0}, {10, 10}, {20, 20}, {600, 400}, {-3, 150}, {310, 210}},  // image 0, keypoints 0 .. 5
            {{350, 200}, {1, 1}, {2, 2}, {3, 3}, {300, 250}},                 // image 1
            {{5, 5}, {6, 6}, {7, 7}, {8, 8}},                                 // image 2
        };
        keypoints.insert(0, 6, {299.9, 200});  // beyond the dense row: sparse
        keypoints.insert(3, 0, {250, 200});
        keypoints.insert(3, 1, {300, 150});
        keypoints.insert(std::uint64_t{1} << 32, 0, {100, 100});
        keypoints.insert((std::uint64_t{1} << 32) + 1, 0, {100, 100});
    }

    CameraInsertionEvidence build(std::int32_t candidate = 0,
                                  const std::vector<std::size_t>* indices = nullptr,
                                  const InsertionPointIndex* index = nullptr) const {
        return buildCameraInsertionEvidenceWithPointIndex(candidate, registered, points, tracks, keypoints,
                                                          calibrations, indices, index,
                                                          CameraInsertionTrackExclusion::denseOriginalIdBytes(excluded));
    }
};

TEST(CameraInsertionEvidenceTest, HandWorkedCandidate) {
    const HandFixture f;
    const CameraInsertionEvidence e = f.build();
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.reason, "");
    EXPECT_EQ(e.candidate_image_id, 0);
    ASSERT_EQ(trackIds(e), (std::vector<std::int32_t>{0, 2, 4, 7}));
    EXPECT_EQ(e.existing_points, 2);
    EXPECT_EQ(e.admission_excluded_tracks, 1);
    EXPECT_EQ(e.anchor_cameras, 2);
    // Cells (0, 0), (5, 5) clamped from x = width, (0, 2) clamped from x < 0
    // and (2, 3) from x = 299.9.
    EXPECT_EQ(e.grid_cells, 4);

    const std::vector<std::vector<std::int32_t>> anchors = {{1, 3}, {}, {}, {1, 3}};
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        EXPECT_EQ(anchorImages(e.tracks[i]), anchors[i]) << "track " << e.tracks[i].track_id;
    }
    const CameraInsertionEvidenceTrack& t0 = e.tracks[0];
    EXPECT_TRUE(t0.has_point);
    EXPECT_EQ(t0.point, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(t0.keypoint_index, 0U);
    EXPECT_EQ(t0.pixel, (std::array<double, 2>{0, 0}));
    EXPECT_NEAR(t0.normalized[0], -0.6, 1e-12);
    EXPECT_NEAR(t0.normalized[1], -0.4, 1e-12);
    const double length = std::sqrt(0.36 + 0.16 + 1.0);
    EXPECT_NEAR(t0.bearing[2], 1.0 / length, 1e-12);
    // Anchor in image 1 at (350, 200): normalised (0.1, 0).
    EXPECT_EQ(t0.anchors[0].pixel, (std::array<double, 2>{350, 200}));
    EXPECT_NEAR(t0.anchors[0].normalized[0], 0.1, 1e-12);
    EXPECT_NEAR(t0.anchors[0].normalized[1], 0.0, 1e-12);
    EXPECT_EQ(t0.anchors[1].keypoint_index, 0U);
    EXPECT_NEAR(t0.anchors[1].normalized[0], -0.1, 1e-12);

    const CameraInsertionEvidenceTrack& t7 = e.tracks[3];
    EXPECT_TRUE(t7.has_point);
    EXPECT_EQ(t7.pixel, (std::array<double, 2>{299.9, 200}));
    EXPECT_EQ(t7.anchors[0].keypoint_index, 4U);
    EXPECT_EQ(t7.anchors[1].keypoint_index, 1U);
    EXPECT_FALSE(e.tracks[1].has_point);
    EXPECT_EQ(e.tracks[1].point, (std::array<double, 3>{0, 0, 0}));
}

TEST(CameraInsertionEvidenceTest, TrackListsAndPointIndexes) {
    const HandFixture f;
    // A given list is examined in its order; the result is sorted by id.
    const std::vector<std::size_t> subset = {7, 5, 0};
    CameraInsertionEvidence e = f.build(0, &subset);
    EXPECT_EQ(trackIds(e), (std::vector<std::int32_t>{0, 7}));
    EXPECT_EQ(e.admission_excluded_tracks, 1);

    // A given point index replaces the points.
    const InsertionPointIndex index = {{7, {9, 9, 9}}};
    e = f.build(0, nullptr, &index);
    EXPECT_EQ(e.existing_points, 1);
    EXPECT_FALSE(e.tracks[0].has_point);
    EXPECT_EQ(e.tracks[3].point, (std::array<double, 3>{9, 9, 9}));

    // No registered cameras: no anchors anywhere.
    HandFixture alone;
    alone.registered.clear();
    e = alone.build();
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.anchor_cameras, 0);
    for (const CameraInsertionEvidenceTrack& t : e.tracks) {
        EXPECT_TRUE(t.anchors.empty()) << t.track_id;
    }

    // Every usable track excluded: the exclusions still count.
    HandFixture excluded;
    excluded.excluded = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    e = excluded.build();
    EXPECT_FALSE(e.valid);
    EXPECT_EQ(e.reason, "NO_CANONICAL_TRACK_EVIDENCE");
    EXPECT_EQ(e.admission_excluded_tracks, 5);
    EXPECT_TRUE(e.tracks.empty());
}

TEST(CameraInsertionEvidenceTest, CalibrationFailuresEndTheEvidence) {
    struct Case {
        const char* name;
        std::int32_t candidate;
        std::vector<std::int32_t> registered;
        const char* reason;
    };
    const Case cases[] = {
        {"candidate without an owner", 40, {1}, "MISSING_CANDIDATE_CALIBRATION_OWNERSHIP"},
        {"candidate owned by a missing group", 30, {1}, "MISSING_CANDIDATE_CALIBRATION_OWNERSHIP"},
        {"candidate group unusable", 20, {1}, "INVALID_CANDIDATE_CALIBRATION"},
        {"anchor without an owner", 0, {1, 41}, "MISSING_ANCHOR_CALIBRATION_OWNERSHIP"},
        {"anchor owned by a missing group", 0, {1, 30}, "MISSING_ANCHOR_CALIBRATION_OWNERSHIP"},
        {"anchor group unusable", 0, {20, 1}, "INVALID_ANCHOR_CALIBRATION"},
        {"no track sees the candidate", 8, {1}, "NO_CANONICAL_TRACK_EVIDENCE"},
    };
    for (const Case& c : cases) {
        HandFixture f;
        f.registered = registeredImages(c.registered);
        const CameraInsertionEvidence e = f.build(c.candidate);
        EXPECT_FALSE(e.valid) << c.name;
        EXPECT_EQ(e.reason, c.reason) << c.name;
        EXPECT_EQ(e.candidate_image_id, c.candidate) << c.name;
        EXPECT_TRUE(e.tracks.empty()) << c.name;
    }

    struct Unusable {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        double f;
    };
    const Unusable unusable[] = {{"NaN focal", 600, 400, kNaN},  {"infinite focal", 600, 400, kInf},
                                 {"zero focal", 600, 400, 0.0},  {"negative focal", 600, 400, -5.0},
                                 {"no width", 0, 400, 500.0},    {"no height", 600, 0, 500.0}};
    for (const Unusable& u : unusable) {
        HandFixture f;
        f.calibrations.groups[0].calibration.width = u.width;
        f.calibrations.groups[0].calibration.height = u.height;
        f.calibrations.groups[0].calibration.f = u.f;
        EXPECT_EQ(f.build().reason, "INVALID_CANDIDATE_CALIBRATION") << u.name;
    }
}

TEST(CameraInsertionEvidenceTest, BrokenInputsFailTheirChecks) {
    HandFixture repeated_camera;
    repeated_camera.registered = registeredImages({1, 2, 1});
    EXPECT_EQ(failedCondition([&] { repeated_camera.build(); }), "inserted.second");

    HandFixture repeated_point;
    repeated_point.points.push_back(point(7, 0, 0, 0));
    EXPECT_EQ(failedCondition([&] { repeated_point.build(); }), "inserted.second");

    const HandFixture f;
    const std::vector<std::size_t> outside = {0, 9};
    EXPECT_EQ(failedCondition([&] { f.build(0, &outside); }), "track_index < tracks.size()");

    HandFixture wide;
    wide.tracks.push_back(track(std::uint64_t{1} << 31, {{0, 0}}));
    wide.excluded.clear();
    EXPECT_EQ(failedCondition([&] { wide.build(); }),
              "track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max())");
}

// A synthetic scene without pixel noise: cameras 0, 1, 3 and 4 registered,
// camera 2 held out. Its evidence lists every track it sees, with the
// registered cameras that see the same point as anchors, in ascending order,
// at their own pixels, and bearings that point at the scene point.
TEST(CameraInsertionEvidenceTest, HeldOutSceneCamera) {
    test_support::SceneOptions options;
    options.seed = 23;
    options.cameras = 6;
    options.pixel_noise_sigma = 0.0;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const std::vector<test_support::ScenePointTrack> point_tracks = test_support::scenePointTracks(scene, 2);
    const std::vector<FeatureTrack> tracks = testing::sceneFeatureTracks(point_tracks);
    const KeypointMap keypoints = testing::sceneKeypoints(scene);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(scene);
    const std::set<std::size_t> registered_ids = {0, 1, 3, 4};
    std::vector<RegisteredCamera> registered;
    for (const std::size_t c : registered_ids) {
        registered.push_back(testing::sceneRegisteredCamera(scene, static_cast<int>(c)));
    }
    std::vector<TriangulatedPoint> points;
    for (std::size_t t = 0; t < point_tracks.size(); t += 2) {
        const test_support::Vec3& p = scene.points[static_cast<std::size_t>(point_tracks[t].point)].position;
        points.push_back(point(static_cast<std::int32_t>(t), p.x, p.y, p.z));
    }
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(scene);

    const int held_out = 2;
    const CameraInsertionEvidence e =
        buildCameraInsertionEvidence(held_out, registered, points, tracks, keypoints, calibrations, nullptr, {});
    ASSERT_TRUE(e.valid) << e.reason;

    std::vector<std::int32_t> expected_ids;
    std::set<std::int32_t> expected_anchor_cameras;
    std::int32_t expected_points = 0;
    for (std::size_t t = 0; t < point_tracks.size(); ++t) {
        for (const auto& view : point_tracks[t].views) {
            if (view[0] == held_out) {
                expected_ids.push_back(static_cast<std::int32_t>(t));
                expected_points += t % 2 == 0 ? 1 : 0;
            }
        }
    }
    ASSERT_EQ(trackIds(e), expected_ids);
    ASSERT_GT(expected_ids.size(), 50U);
    EXPECT_EQ(e.existing_points, expected_points);

    const RegisteredCamera candidate_pose = testing::sceneRegisteredCamera(scene, held_out);
    for (const CameraInsertionEvidenceTrack& t : e.tracks) {
        const test_support::ScenePointTrack& truth = point_tracks[static_cast<std::size_t>(t.track_id)];
        std::vector<std::int32_t> expected_anchors;
        for (const auto& [camera, row] : truth.views) {
            const test_support::SceneObservation& o = scene.observations[rows[camera][row]];
            if (static_cast<int>(camera) == held_out) {
                EXPECT_EQ(t.keypoint_index, row);
                EXPECT_EQ(t.pixel, (std::array<double, 2>{o.x, o.y}));
            }
            if (registered_ids.contains(camera)) {
                expected_anchors.push_back(static_cast<std::int32_t>(camera));
                expected_anchor_cameras.insert(static_cast<std::int32_t>(camera));
            }
        }
        ASSERT_EQ(anchorImages(t), expected_anchors) << "track " << t.track_id;
        EXPECT_EQ(t.has_point, t.track_id % 2 == 0);

        // The candidate's bearing, turned into the world, points at the
        // scene point; so does every anchor's from its own camera.
        const test_support::Vec3& p = scene.points[static_cast<std::size_t>(truth.point)].position;
        const auto expectTowards = [&](const RegisteredCamera& camera, const std::array<double, 3>& bearing) {
            const NormalizedVec3 world = worldBearingDirection(camera.pose, bearing);
            const NormalizedVec3 towards =
                normalizedOrZero({p.x - camera.pose[4], p.y - camera.pose[5], p.z - camera.pose[6]});
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_NEAR(world.unit[i], towards.unit[i], 1e-9) << "track " << t.track_id;
            }
        };
        expectTowards(candidate_pose, t.bearing);
        for (const CameraInsertionAnchorObservation& a : t.anchors) {
            expectTowards(testing::sceneRegisteredCamera(scene, a.image_id), a.bearing);
            const test_support::SceneObservation& o =
                scene.observations[rows[static_cast<std::size_t>(a.image_id)][a.keypoint_index]];
            EXPECT_EQ(o.point, truth.point);
        }
    }
    EXPECT_EQ(e.anchor_cameras, static_cast<std::int32_t>(expected_anchor_cameras.size()));
}

// Evidence jobs over an observation index, run on several threads, give what
// the builder gives over all tracks; in temporal mode only the tracks of the
// candidate's evidence moment are examined.
TEST(CameraInsertionEvidenceTest, EvidenceJobs) {
    test_support::SceneOptions options;
    options.seed = 31;
    options.cameras = 8;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const std::vector<FeatureTrack> tracks = testing::sceneFeatureTracks(test_support::scenePointTracks(scene, 2));
    const KeypointMap keypoints = testing::sceneKeypoints(scene);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(scene);
    const std::vector<RegisteredCamera> registered = {testing::sceneRegisteredCamera(scene, 0),
                                                      testing::sceneRegisteredCamera(scene, 4)};
    const std::vector<TriangulatedPoint> points = {point(3, 0, 0, 0), point(10, 1, 1, 1)};
    const InsertionPointIndex point_index = {{3, {0, 0, 0}}, {10, {1, 1, 1}}};

    TrackObservationIndex observation_index;
    observation_index.track_indices_by_image.resize(scene.cameras.size());
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        for (const FeatureTrackObservation& o : tracks[t].observations) {
            observation_index.track_indices_by_image[o.image_index].push_back(t);
        }
    }
    std::vector<std::int32_t> moments(tracks.size());
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        moments[t] = static_cast<std::int32_t>(t % 2);
    }
    CameraInsertionSelectionConfig config;
    config.temporal_evidence.track_moments = TrackMomentDirectory::dense(moments, 2);
    config.temporal_evidence.moment_count = 2;

    const std::vector<std::int32_t> candidate_images = {1, 2, 3, 5, 6, 7};
    const std::vector<std::size_t> jobs = {5, 0, 3, 1};
    for (const bool temporal : {false, true}) {
        for (const bool with_index : {true, false}) {
            CameraInsertionSelectionResult result;
            for (const std::int32_t image : candidate_images) {
                CameraInsertionCandidate& c = result.candidates.emplace_back();
                c.image_id = image;
                c.evidence_moment_id = image % 2;
            }
            const CameraInsertionEvidenceJobContext context{
                jobs,   result,    with_index ? &observation_index : nullptr,
                config, temporal,  registered,
                points, tracks,    keypoints,
                calibrations, &point_index, {}};
            runIndexedCandidateJobs(jobs.size(), 3, [&](std::size_t job) { runCameraInsertionEvidenceJob(context, job); });

            for (std::size_t c = 0; c < result.candidates.size(); ++c) {
                const CameraInsertionCandidate& candidate = result.candidates[c];
                if (std::find(jobs.begin(), jobs.end(), c) == jobs.end()) {
                    EXPECT_EQ(candidate.evidence.candidate_image_id, -1) << "no job for candidate " << c;
                    continue;
                }
                CameraInsertionEvidence expected = buildCameraInsertionEvidence(
                    candidate.image_id, registered, points, tracks, keypoints, calibrations, nullptr, {});
                if (temporal) {
                    std::erase_if(expected.tracks, [&](const CameraInsertionEvidenceTrack& t) {
                        return t.track_id % 2 != candidate.image_id % 2;
                    });
                }
                ASSERT_TRUE(candidate.evidence.valid) << candidate.image_id;
                EXPECT_EQ(trackIds(candidate.evidence), trackIds(expected))
                    << "image " << candidate.image_id << " temporal " << temporal << " index " << with_index;
                for (std::size_t i = 0; i < expected.tracks.size() && i < candidate.evidence.tracks.size(); ++i) {
                    EXPECT_EQ(anchorImages(candidate.evidence.tracks[i]), anchorImages(expected.tracks[i]));
                }
            }
        }
    }

    CameraInsertionSelectionResult result;
    result.candidates.emplace_back().image_id = 12;
    const std::vector<std::size_t> one = {0};
    const std::vector<std::size_t> wrong = {3};
    const CameraInsertionEvidenceJobContext outside{one,    result, &observation_index, config,    false,
                                                    registered, points, tracks,          keypoints, calibrations,
                                                    &point_index, {}};
    EXPECT_EQ(failedCondition([&] { runCameraInsertionEvidenceJob(outside, 0); }),
              "candidate.image_id >= 0 && static_cast<std::size_t>(candidate.image_id) < "
              "track_observation_index->track_indices_by_image.size()");
    EXPECT_EQ(failedCondition([&] { runCameraInsertionEvidenceJob(outside, 1); }), "job < evidence_jobs.size()");
    const CameraInsertionEvidenceJobContext bad_index{wrong,  result, &observation_index, config,    false,
                                                      registered, points, tracks,          keypoints, calibrations,
                                                      &point_index, {}};
    EXPECT_EQ(failedCondition([&] { runCameraInsertionEvidenceJob(bad_index, 0); }),
              "candidate_index < result.candidates.size()");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
