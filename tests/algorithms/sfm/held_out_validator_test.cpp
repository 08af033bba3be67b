// Held-out validation: the seeded track partition, the comparison of two
// states on the held-out tracks (in total and per calibration group), the
// re-triangulation of chosen tracks with fixed cameras and calibrations
// whose principal point is measured from the image corner, and the passive
// point merge.

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/held_out_validator.h"
#include "algorithms/sfm/retriangulated_track_merge.h"
#include "growth_scene.h"
#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

std::vector<FeatureTrack> tracksWithIds(const std::vector<std::uint64_t>& ids) {
    std::vector<FeatureTrack> tracks;
    for (const std::uint64_t id : ids) {
        FeatureTrack track;
        track.track_id = id;
        track.observations = {{0, id}, {1, id}};
        tracks.push_back(track);
    }
    return tracks;
}

std::set<int> sorted(const std::unordered_set<int>& ids) { return {ids.begin(), ids.end()}; }

TEST(BaObservationPartition, SplitAndFingerprintsFollowTheIdsAndTheSeed) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> ids;
        int stride;
        std::set<int> held_out;
        std::uint64_t ordered_hash;
        std::uint64_t canonical_hash;
    };
    const std::vector<Case> cases = {
        {"no tracks", {}, 2, {}, 0x14650fb0739d0383ULL, 0x14650fb0739d0383ULL},
        {"ids 0 to 9, stride 2", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, {1, 2, 3, 4, 9}, 0x5c9e0f501525fdd1ULL,
         0x5c9e0f501525fdd1ULL},
        {"descending order", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 2, {1, 2, 3, 4, 9}, 0x58b023931bdbcbc9ULL,
         0x5c9e0f501525fdd1ULL},
        {"stride 3", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, {4, 5, 6}, 0x3f2d73521e8ede15ULL, 0x3f2d73521e8ede15ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BaObservationPartition partition = buildBaObservationPartition(tracksWithIds(c.ids), 2391, c.stride);
        EXPECT_EQ(sorted(partition.held_out_track_ids), c.held_out);
        EXPECT_EQ(partition.training_track_ids.size() + partition.held_out_track_ids.size(), c.ids.size());
        EXPECT_EQ(partition.ordered_hash, c.ordered_hash);
        EXPECT_EQ(partition.canonical_hash, c.canonical_hash);
        EXPECT_EQ(partition.seed, 2391U);
        EXPECT_EQ(partition.stride, c.stride);
    }
}

TEST(BaObservationPartition, UnluckyOrFiducialListsGiveAnEmptyHeldOutSet) {
    // Eight natural tracks (twice the stride) that all miss the held-out
    // remainder: the callers' minimum held-out counts decide, the split does
    // not fail.
    const BaObservationPartition unlucky = buildBaObservationPartition(tracksWithIds({5, 6, 7, 8, 9, 10, 11, 12}), 2391, 4);
    EXPECT_TRUE(unlucky.held_out_track_ids.empty());
    EXPECT_EQ(unlucky.training_track_ids.size(), 8U);

    std::vector<FeatureTrack> fiducial = tracksWithIds({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    for (FeatureTrack& track : fiducial) {
        track.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 7};
    }
    EXPECT_TRUE(buildBaObservationPartition(fiducial, 2391, 2).held_out_track_ids.empty());
}

TEST(BaObservationPartition, BrokenInputsFailTheirChecks) {
    const std::uint64_t too_large = 2147483648ULL;
    EXPECT_EQ(failedCondition([&] { buildBaObservationPartition(tracksWithIds({1, 2}), 2391, 1); }), "stride >= 2");
    EXPECT_EQ(failedCondition([&] { buildBaObservationPartition(tracksWithIds({1, too_large}), 2391, 2); }),
              "track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max())");
    EXPECT_EQ(failedCondition([&] { buildBaObservationPartition(tracksWithIds({3, 1, 3}), 2391, 2); }),
              "inserted.second");
}

TEST(BaObservationPartition, HeldOutTracksComeOutAscendingWhateverTheInputOrder) {
    const std::vector<FeatureTrack> tracks = tracksWithIds({9, 3, 7, 1, 4, 2});
    BaObservationPartition partition;
    partition.held_out_track_ids = {9, 1, 2, 55};  // 55 is not a track
    std::vector<std::uint64_t> ids;
    for (const FeatureTrack& track : collectHeldOutTracks(tracks, partition)) {
        ids.push_back(track.track_id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 9}));
}

// Six orbit cameras over the seeded scene; calibrations measure the
// principal point from the image corner, as calibration groups do.
struct HeldOutScene {
    testing::GrowthScene g;
    std::vector<RegisteredCamera> cameras;
    std::unordered_map<int, MetashapeFrameCalibration> calibrations;
    BaObservationPartition partition;
};

HeldOutScene makeHeldOutScene() {
    test_support::SceneOptions options;
    options.seed = 5;
    options.cameras = 6;
    options.points_per_face = 60;
    HeldOutScene s;
    s.g = testing::makeGrowthScene(options);
    for (int c = 0; c < options.cameras; ++c) {
        const test_support::SceneCamera& camera = s.g.scene.cameras[static_cast<std::size_t>(c)];
        s.cameras.push_back(testing::registeredCameraOf(c, camera));
        MetashapeFrameCalibration calibration;
        calibration.width = camera.width;
        calibration.height = camera.height;
        calibration.f = camera.focal_px;
        calibration.cx = camera.cx;
        calibration.cy = camera.cy;
        s.calibrations[c] = calibration;
    }
    s.partition = buildBaObservationPartition(s.g.tracks, 2391, 4);
    return s;
}

// Camera `image` moved sideways by `offset` metres.
std::vector<RegisteredCamera> shifted(std::vector<RegisteredCamera> cameras, int image, double offset) {
    cameras[static_cast<std::size_t>(image)].pose[4] += offset;
    return cameras;
}

TEST(HeldOutEvaluation, VerdictsOnBaselineAndCandidateStates) {
    const HeldOutScene s = makeHeldOutScene();
    ASSERT_GT(s.partition.held_out_track_ids.size(), 50U);
    TriangulationGrowthConfig triangulation;
    triangulation.validation = TriangulationValidation::ObservingTrackStrict;
    triangulation.max_reprojection_error_px = 50.0;
    const HeldOutAcceptanceThresholds defaults;
    const std::vector<RegisteredCamera> moved = shifted(s.cameras, 2, 0.15);
    const BaObservationPartition nothing_held_out;

    struct Case {
        const char* name;
        std::vector<RegisteredCamera> baseline;
        std::vector<RegisteredCamera> candidate;
        const BaObservationPartition* partition;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"identical states", s.cameras, s.cameras, &s.partition, "HELD_OUT_MEDIAN_NOT_IMPROVED"},
        {"the candidate repairs a moved camera", moved, s.cameras, &s.partition, ""},
        {"the candidate moves a camera", s.cameras, moved, &s.partition, "HELD_OUT_MEDIAN_NOT_IMPROVED"},
        {"no held-out track", s.cameras, s.cameras, &nothing_held_out, "NO_COMMON_VALID_HELD_OUT_OBSERVATIONS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeldOutEvaluation e =
            evaluateHeldOutProposalFrame(c.baseline, c.candidate, s.g.tracks, s.g.keypoints, *c.partition,
                                         s.calibrations, s.calibrations, triangulation, defaults);
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_EQ(e.accepted, c.reason.empty());
        EXPECT_EQ(e.partition_canonical_hash, c.partition->canonical_hash);
        EXPECT_EQ(e.track_evaluations.size(), c.partition->held_out_track_ids.size());
        int track_common = 0;
        for (const HeldOutTrackEvaluation& t : e.track_evaluations) {
            track_common += t.common_valid_observations;
            EXPECT_EQ(t.baseline_errors_px.size(), t.image_ids.size());
        }
        EXPECT_EQ(track_common, e.common_valid_observations);
    }

    // Identical states: equal error pairs, sub-pixel errors (the noise is
    // 0.5 px), and the observation counts cover every input track.
    const HeldOutEvaluation same =
        evaluateHeldOutProposalFrame(s.cameras, s.cameras, s.g.tracks, s.g.keypoints, s.partition, s.calibrations,
                                     s.calibrations, triangulation, defaults);
    EXPECT_DOUBLE_EQ(same.median_ratio, 1.0);
    EXPECT_LT(same.baseline_median_px, 1.0);
    EXPECT_GT(same.common_valid_observations, 100);
    std::size_t observations = 0;
    for (const FeatureTrack& track : s.g.tracks) {
        observations += track.observations.size();
    }
    EXPECT_EQ(static_cast<std::size_t>(same.training_observation_count + same.held_out_observation_count),
              observations);
}

TEST(HeldOutEvaluation, SameResultAtThreadBudgetsOneAndEightAndInThePinholeForm) {
    const HeldOutScene s = makeHeldOutScene();
    const std::vector<RegisteredCamera> moved = shifted(s.cameras, 2, 0.15);
    TriangulationGrowthConfig one;
    one.validation = TriangulationValidation::ObservingTrackStrict;
    one.max_reprojection_error_px = 50.0;
    one.maximum_workers = 1;
    TriangulationGrowthConfig eight = one;
    eight.maximum_workers = 8;
    const HeldOutAcceptanceThresholds defaults;
    const HeldOutEvaluation a = evaluateHeldOutProposalFrame(moved, s.cameras, s.g.tracks, s.g.keypoints, s.partition,
                                                             s.calibrations, s.calibrations, one, defaults);
    const HeldOutEvaluation b = evaluateHeldOutProposalFrame(moved, s.cameras, s.g.tracks, s.g.keypoints, s.partition,
                                                             s.calibrations, s.calibrations, eight, defaults);
    ASSERT_EQ(a.track_evaluations.size(), b.track_evaluations.size());
    for (std::size_t i = 0; i < a.track_evaluations.size(); ++i) {
        EXPECT_EQ(a.track_evaluations[i].track_id, b.track_evaluations[i].track_id);
        EXPECT_EQ(a.track_evaluations[i].baseline_errors_px, b.track_evaluations[i].baseline_errors_px);
        EXPECT_EQ(a.track_evaluations[i].candidate_point, b.track_evaluations[i].candidate_point);
    }
    EXPECT_EQ(a.baseline_median_px, b.baseline_median_px);
    EXPECT_EQ(a.candidate_p95_px, b.candidate_p95_px);
    EXPECT_EQ(a.reason, b.reason);

    // The pinhole form judges the same states alike.
    std::unordered_map<int, PinholeIntrinsics> pinhole;
    for (const auto& [image, calibration] : s.calibrations) {
        pinhole[image] = PinholeIntrinsics{calibration.f, calibration.cx, calibration.cy, 0.0, 0.0};
    }
    const HeldOutEvaluation repaired = evaluateFromTriangulations(moved, s.cameras, s.g.tracks, s.g.keypoints,
                                                                  s.partition, pinhole, pinhole, one, defaults);
    EXPECT_TRUE(repaired.accepted) << repaired.reason;
    EXPECT_TRUE(repaired.group_evaluations.empty());
    const HeldOutEvaluation same = evaluateFromTriangulations(s.cameras, s.cameras, s.g.tracks, s.g.keypoints,
                                                              s.partition, pinhole, pinhole, one, defaults);
    EXPECT_EQ(same.reason, "HELD_OUT_MEDIAN_NOT_IMPROVED");
    EXPECT_DOUBLE_EQ(same.median_ratio, 1.0);
}

TEST(HeldOutEvaluation, CalibrationGroupScopeAndOwnership) {
    const HeldOutScene s = makeHeldOutScene();
    TriangulationGrowthConfig triangulation;
    triangulation.validation = TriangulationValidation::ObservingTrackStrict;
    triangulation.max_reprojection_error_px = 50.0;
    const HeldOutAcceptanceThresholds defaults;
    const std::vector<RegisteredCamera> moved = shifted(s.cameras, 4, 0.15);
    const std::unordered_map<int, int> two_groups{{0, 10}, {1, 10}, {2, 10}, {3, 20}, {4, 20}, {5, 20}};

    struct Case {
        const char* name;
        std::unordered_map<int, int> group_by_image;
        bool ownership_valid;
        std::string ownership_reason;
        std::vector<int> group_ids;
    };
    std::unordered_map<int, int> negative = two_groups;
    negative[5] = -1;
    std::unordered_map<int, int> missing = two_groups;
    missing.erase(5);
    std::unordered_map<int, int> spare_group = two_groups;
    spare_group[6] = 30;  // an image without a camera
    const std::vector<Case> cases = {
        {"two groups", two_groups, true, "", {10, 20}},
        {"a group without cameras gets no record", spare_group, true, "", {10, 20}},
        // The camera's failure is replaced by the later one of its
        // evaluated observations.
        {"a camera in group -1", negative, false, "UNKNOWN_CALIBRATION_GROUP_-1", {10, 20}},
        {"a camera without a group", missing, false, "MISSING_CALIBRATION_GROUP_FOR_EVALUATED_CAMERA_5", {10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeldOutEvaluation e =
            evaluateHeldOutProposalFrameByGroup(moved, s.cameras, s.g.tracks, s.g.keypoints, s.partition,
                                                s.calibrations, s.calibrations, c.group_by_image, triangulation,
                                                defaults);
        EXPECT_EQ(e.group_ownership_valid, c.ownership_valid);
        EXPECT_EQ(e.group_ownership_reason, c.ownership_reason);
        EXPECT_EQ(e.reason, c.ownership_valid ? "" : "INVALID_CALIBRATION_GROUP_OWNERSHIP");
        std::vector<int> ids;
        for (const HeldOutGroupEvaluation& g : e.group_evaluations) {
            ids.push_back(g.group_id);
        }
        EXPECT_EQ(ids, c.group_ids);
    }

    // The group that held the moved camera improves; the other one does not
    // change, and each keeps its own verdict.
    const HeldOutEvaluation e =
        evaluateHeldOutProposalFrameByGroup(moved, s.cameras, s.g.tracks, s.g.keypoints, s.partition, s.calibrations,
                                            s.calibrations, two_groups, triangulation, defaults);
    ASSERT_EQ(e.group_evaluations.size(), 2U);
    const HeldOutGroupEvaluation& first = e.group_evaluations[0];
    const HeldOutGroupEvaluation& second = e.group_evaluations[1];
    EXPECT_EQ(first.camera_count, 3);
    EXPECT_EQ(second.camera_count, 3);
    EXPECT_EQ(second.reason, "");
    EXPECT_TRUE(second.accepted);
    EXPECT_LT(second.median_ratio, 0.9);
    EXPECT_GT(first.common_valid_observations, 0);
    // A track seen in both groups counts once in each.
    EXPECT_GE(first.held_out_track_count + second.held_out_track_count, e.held_out_track_count);
    EXPECT_EQ(first.common_valid_observations + second.common_valid_observations, e.common_valid_observations);
}

TEST(RetriangulateTracksFrame, CornerPrincipalPointsAreCentredAndEveryTrackIsAttempted) {
    // Two cameras looking down +z, one metre apart; a point 5 m ahead. The
    // calibration's principal point (200, 100) is off the image centre
    // (160, 120), so a triangulation that took it as a centre offset, or the
    // centre as the principal point, would land elsewhere.
    const double f = 300.0;
    const double cx = 200.0;
    const double cy = 100.0;
    const std::array<double, 3> truth{0.3, -0.2, 5.0};
    std::vector<RegisteredCamera> cameras{{0, {1, 0, 0, 0, 0.0, 0.0, 0.0}}, {1, {1, 0, 0, 0, 1.0, 0.0, 0.0}}};
    KeypointMap keypoints;
    FeatureTrack track;
    track.track_id = 7;
    for (std::uint64_t image = 0; image < 2; ++image) {
        const double x = truth[0] - cameras[image].pose[4];
        keypoints.insert(image, 0, {cx + f * x / truth[2], cy + f * truth[1] / truth[2]});
        track.observations.push_back({image, 0});
    }
    MetashapeFrameCalibration calibration;
    calibration.width = 320;
    calibration.height = 240;
    calibration.f = f;
    calibration.cx = cx;
    calibration.cy = cy;
    const std::unordered_map<int, MetashapeFrameCalibration> calibrations{{0, calibration}, {1, calibration}};
    TriangulationGrowthConfig config;
    config.validation = TriangulationValidation::ObservingTrackStrict;
    const TriangulationGrowthResult result = retriangulateTracksFrame(cameras, {track}, keypoints, calibrations, config);
    ASSERT_EQ(result.points.size(), 1U);
    EXPECT_EQ(result.points[0].track_id, 7);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(result.points[0].xyz[k], truth[k], 1e-9);
    }
    EXPECT_EQ(result.attempted_track_ids, std::vector<int>{7});
}

TriangulatedPoint pointAt(int track_id, double x, const std::string& label = "") {
    TriangulatedPoint point;
    point.track_id = track_id;
    point.xyz = {x, 0.0, 0.0};
    point.observation_count = 3;
    point.label = label;
    return point;
}

TEST(PassiveRetriangulationMerge, RejectedPassiveTracksKeepTheirPreviousPositions) {
    std::vector<TriangulatedPoint> points{pointAt(1, 1.0, "a"), pointAt(2, 2.0, "b"), pointAt(3, 3.0, "c"),
                                          pointAt(4, 4.0, "d")};
    TriangulationGrowthResult retriangulation;
    retriangulation.points = {pointAt(4, 40.0), pointAt(2, 20.0)};
    const PassiveRetriangulationMerge merge =
        mergeRetriangulatedPassivePointsRetainingRejected(points, {4, 3, 2}, retriangulation);
    EXPECT_EQ(merge.replaced_count, 2U);
    EXPECT_EQ(merge.retained_count, 1U);
    EXPECT_EQ(merge.replaced_track_ids, (std::vector<int>{2, 4}));
    EXPECT_EQ(merge.retained_track_ids, (std::vector<int>{3}));
    const std::vector<double> xs{points[0].xyz[0], points[1].xyz[0], points[2].xyz[0], points[3].xyz[0]};
    EXPECT_EQ(xs, (std::vector<double>{1.0, 20.0, 3.0, 40.0}));
    EXPECT_EQ(points[1].label, "b");  // only the position changes
    EXPECT_EQ(points[3].observation_count, 3);

    std::vector<TriangulatedPoint> untouched = points;
    const PassiveRetriangulationMerge none = mergeRetriangulatedPassivePointsRetainingRejected(untouched, {3, 1}, {});
    EXPECT_EQ(none.replaced_count, 0U);
    EXPECT_EQ(none.retained_track_ids, (std::vector<int>{1, 3}));

    struct Broken {
        const char* name;
        std::vector<TriangulatedPoint> points;
        std::unordered_set<int> passive;
        std::vector<TriangulatedPoint> retriangulated;
        std::string condition;
    };
    const std::vector<Broken> broken = {
        {"an id twice in the points", {pointAt(1, 1.0), pointAt(1, 2.0)}, {}, {}, "inserted.second"},
        {"a point of a track that is not passive", {pointAt(1, 1.0)}, {}, {pointAt(1, 5.0)},
         "passive_track_ids.count(point.track_id) == 1U"},
        {"a track re-triangulated twice", {pointAt(1, 1.0)}, {1}, {pointAt(1, 5.0), pointAt(1, 6.0)},
         "unique_replacement.second"},
        {"a re-triangulated passive track without a point", {pointAt(1, 1.0)}, {2}, {pointAt(2, 5.0)},
         "candidate != candidate_by_track.end()"},
        {"a passive track without a point", {pointAt(1, 1.0)}, {1, 2}, {}, "candidate_by_track.count(track_id) == 1U"},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        std::vector<TriangulatedPoint> copy = b.points;
        TriangulationGrowthResult r;
        r.points = b.retriangulated;
        EXPECT_EQ(failedCondition([&] { mergeRetriangulatedPassivePointsRetainingRejected(copy, b.passive, r); }),
                  b.condition);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
