#include "algorithms/sfm/incremental_camera_registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/growth_scene.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/stream_capture.h"
#include "support/runtime_check_condition.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::failedCondition;
using testing::GrowthScene;
using testing::StreamCapture;

FeatureTrack track(std::uint64_t id, std::vector<FeatureTrackObservation> observations) {
    FeatureTrack t;
    t.track_id = id;
    t.observations = std::move(observations);
    return t;
}

std::vector<RegisteredCamera> camerasWithIds(const std::vector<std::int32_t>& ids) {
    std::vector<RegisteredCamera> cameras;
    for (const std::int32_t id : ids) {
        cameras.push_back(RegisteredCamera{id, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}});
    }
    return cameras;
}

// ---------------------------------------------------------------------------
// Track index

TEST(RegistrationTrackIndexTest, ListsEachTrackOncePerImageAscendingByTrackId) {
    EXPECT_TRUE(buildRegistrationTrackIndex({}).empty());

    // Descending ids, a track seeing image 2 twice (keypoints 8 then 3), a
    // track without observations.
    const std::vector<FeatureTrack> tracks = {track(9, {{2, 8}, {2, 3}, {5, 1}}), track(4, {{2, 7}}), track(6, {}),
                                              track(1, {{5, 0}})};
    const RegistrationTrackIndex index = buildRegistrationTrackIndex(tracks);
    ASSERT_EQ(index.size(), 2U);
    const auto& image2 = index.at(2);
    ASSERT_EQ(image2.size(), 2U);
    EXPECT_EQ(image2[0].track_id, 4);
    EXPECT_EQ(image2[0].keypoint_index, 7U);
    EXPECT_EQ(image2[0].track, &tracks[1]);
    EXPECT_EQ(image2[1].track_id, 9);
    EXPECT_EQ(image2[1].keypoint_index, 8U);  // the earlier observation
    EXPECT_EQ(image2[1].track, &tracks[0]);
    const auto& image5 = index.at(5);
    ASSERT_EQ(image5.size(), 2U);
    EXPECT_EQ(image5[0].track_id, 1);
    EXPECT_EQ(image5[1].track_id, 9);
}

TEST(RegistrationTrackIndexTest, RefusesRepeatedAndOversizedIds) {
    const std::uint64_t max_int = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* name;
        std::vector<FeatureTrack> tracks;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"largest id", {track(max_int, {{0, 0}})}, ""},
        {"repeated id, other images", {track(3, {{0, 0}}), track(3, {{1, 0}})}, "unique_track.second"},
        {"repeated id, first without observations", {track(3, {}), track(3, {{1, 0}})}, "unique_track.second"},
        {"id beyond int",
         {track(max_int + 1, {{0, 0}})},
         "track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max())"},
        {"image beyond int",
         {track(1, {{max_int + 1, 0}})},
         "observation.image_index <= static_cast<std::size_t>( std::numeric_limits<int>::max())"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failedCondition([&] { buildRegistrationTrackIndex(c.tracks); }), c.condition) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Keypoint conflicts and counted scoring

TEST(RegistrationScoringTest, KeypointConflictOnlyInRegisteredImages) {
    const std::unordered_set<std::int32_t> registered = {1, 2};
    struct Case {
        const char* name;
        FeatureTrack t;
        bool conflict;
    };
    const std::vector<Case> cases = {
        {"two keypoints in a registered image", track(0, {{1, 5}, {1, 9}}), true},
        {"the same keypoint twice", track(0, {{1, 5}, {1, 5}}), false},
        {"two keypoints in an unregistered image", track(0, {{3, 5}, {3, 9}, {1, 2}}), false},
        {"one keypoint per registered image", track(0, {{1, 5}, {2, 9}}), false},
        {"no registered image", track(0, {{7, 1}}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hasRegisteredKeypointConflict(c.t, registered), c.conflict) << c.name;
    }
}

TEST(RegistrationScoringTest, PointOrderIsARuntimeCheck) {
    const std::vector<FeatureTrack> tracks = {track(3, {{0, 0}}), track(7, {{0, 1}})};
    const CameraRegistrationConfig config;
    const std::string order = "pt.track_id >= 0 && pt.track_id > previous_track_id";
    const std::vector<std::pair<std::vector<std::int32_t>, std::string>> cases = {
        {{3, 7, 7}, order}, {{-1}, order}, {{7, 3}, order}, {{0, 3, 7}, ""}};
    for (const auto& [ids, condition] : cases) {
        std::vector<TrackPoint> points;
        for (const std::int32_t id : ids) {
            points.push_back(TrackPoint{id, {0.0, 0.0, 1.0}});
        }
        EXPECT_EQ(failedCondition([&] { registerNextCamera({}, points, tracks, {0}, config); }), condition);
        EXPECT_EQ(failedCondition([&] {
                      registerNextCameraWithKeypointsPerImage({}, points, tracks, {0}, {}, KeypointMap{}, config,
                                                              nullptr);
                  }),
                  condition);
    }
}

// Tracks 0..n-1 all observing image `image` (keypoint = track id) and image
// 0; the points sit at finite positions.
struct CountingFixture {
    std::vector<FeatureTrack> tracks;
    std::vector<TrackPoint> points;
};

CountingFixture countingFixture(const std::vector<std::pair<std::int32_t, int>>& tracks_per_image) {
    CountingFixture f;
    std::uint64_t id = 0;
    for (const auto& [image, count] : tracks_per_image) {
        for (int k = 0; k < count; ++k, ++id) {
            f.tracks.push_back(track(id, {{0, id}, {static_cast<std::uint64_t>(image), id}}));
            f.points.push_back(TrackPoint{static_cast<std::int32_t>(id), {0.0, 0.0, 1.0 + static_cast<double>(id)}});
        }
    }
    return f;
}

TEST(RegistrationScoringTest, PlainRegistrationCountsRejectsAndPicksMostCorrespondences) {
    CountingFixture f = countingFixture({{4, 40}, {2, 40}, {6, 11}, {8, 3}});
    // One point of image 4 is non-finite and one track of image 2 conflicts
    // in registered image 0: both still count as correspondences.
    f.points[0].position[1] = std::numeric_limits<double>::infinity();
    f.tracks[40].observations.insert(f.tracks[40].observations.begin() + 1, {0, 999});
    CameraRegistrationConfig config;
    config.min_corr = 12;
    StreamCapture err(std::cerr);
    const NextCameraRegistrationResult result =
        registerNextCamera(camerasWithIds({0}), f.points, f.tracks, {6, 4, 2, 0, 8}, config);
    ASSERT_TRUE(result.registered);
    EXPECT_EQ(result.image_id, 2);  // 40 each: the smaller id
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.reason.empty());
    EXPECT_EQ(result.rotation, (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
    ASSERT_EQ(result.candidates.size(), 5U);
    struct Expected {
        std::int32_t image;
        std::int32_t corr, eligible, conflict, nonfinite;
        std::string reason;
        bool selected;
    };
    const std::vector<Expected> expected = {{6, 11, 11, 0, 0, "INSUFFICIENT_CORRESPONDENCES", false},
                                            {4, 40, 39, 0, 1, "", false},
                                            {2, 40, 39, 1, 0, "", true},
                                            {0, 0, 0, 0, 0, "ALREADY_REGISTERED", false},
                                            {8, 3, 3, 0, 0, "INSUFFICIENT_CORRESPONDENCES", false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const RegistrationCandidate& c = result.candidates[i];
        EXPECT_EQ(c.image_id, expected[i].image) << i;
        EXPECT_EQ(c.correspondences, expected[i].corr) << i;
        EXPECT_EQ(c.eligible, expected[i].eligible) << i;
        EXPECT_EQ(c.conflict, expected[i].conflict) << i;
        EXPECT_EQ(c.nonfinite, expected[i].nonfinite) << i;
        EXPECT_EQ(c.reason, expected[i].reason) << i;
        EXPECT_EQ(c.selected, expected[i].selected) << i;
    }
    EXPECT_NE(err.text().find("[registration] selected img=2 corr=40 elapsed="), std::string::npos);
}

TEST(RegistrationScoringTest, PlainRegistrationFailures) {
    const CountingFixture f = countingFixture({{4, 20}});
    const CameraRegistrationConfig config;
    StreamCapture err(std::cerr);
    const NextCameraRegistrationResult only_registered =
        registerNextCamera(camerasWithIds({0, 4}), f.points, f.tracks, {4, 0, 4}, config);
    EXPECT_FALSE(only_registered.registered);
    EXPECT_EQ(only_registered.reason, "NO_VALID_CANDIDATES");
    EXPECT_EQ(only_registered.status, 2);
    ASSERT_EQ(only_registered.candidates.size(), 3U);
    for (const RegistrationCandidate& c : only_registered.candidates) {
        EXPECT_EQ(c.reason, "ALREADY_REGISTERED");
    }
    EXPECT_NE(err.text().find("[registration] no valid candidates among 3 images\n"), std::string::npos);

    const NextCameraRegistrationResult no_points = registerNextCamera(camerasWithIds({0}), {}, f.tracks, {4}, config);
    EXPECT_EQ(no_points.reason, "NO_3D_POINTS");
    EXPECT_EQ(no_points.status, 2);
    EXPECT_TRUE(no_points.candidates.empty());
}

// ---------------------------------------------------------------------------
// PnP registration on the synthetic scene

test_support::SceneOptions sceneOptions(double noise) {
    test_support::SceneOptions options;
    options.seed = 2391;
    options.cameras = 8;
    options.points_per_face = 150;
    options.pixel_noise_sigma = noise;
    options.dropout = 0.1;
    return options;
}

// The scene's tracks with their true positions as the reconstruction's
// points; `outlier_fraction` of them moved by a metre in a random direction
// (wrong triangulations that PnP must reject).
struct RegistrationScene {
    GrowthScene g;
    std::vector<TrackPoint> points;
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole;
};

RegistrationScene registrationScene(double noise, double outlier_fraction) {
    RegistrationScene s;
    s.g = testing::makeGrowthScene(sceneOptions(noise));
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t t = 0; t < s.g.tracks.size(); ++t) {
        const auto& p = s.g.scene.points[static_cast<std::size_t>(s.g.point_of_track[t])].position;
        TrackPoint point{static_cast<std::int32_t>(s.g.tracks[t].track_id), {p.x, p.y, p.z}};
        if (unit(random) < outlier_fraction) {
            std::array<double, 3> d{normal(random), normal(random), normal(random)};
            const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (int k = 0; k < 3; ++k) {
                point.position[static_cast<std::size_t>(k)] += d[static_cast<std::size_t>(k)] / n;
            }
        }
        s.points.push_back(point);
    }
    for (std::size_t c = 0; c < s.g.scene.cameras.size(); ++c) {
        const auto& camera = s.g.scene.cameras[c];
        s.pinhole[static_cast<std::int32_t>(c)] = PinholeIntrinsics{camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    }
    return s;
}

// Rotation error in degrees and centre error of a registered camera against
// the scene's truth.
std::array<double, 2> poseError(const RegistrationScene& s, const RegisteredCamera& camera) {
    const RegisteredCamera truth =
        testing::registeredCameraOf(camera.image_id, s.g.scene.cameras[static_cast<std::size_t>(camera.image_id)]);
    const double rotation = rotationDistanceDegrees({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]},
                                                    {truth.pose[0], truth.pose[1], truth.pose[2], truth.pose[3]});
    const double centre = std::hypot(camera.pose[4] - truth.pose[4], camera.pose[5] - truth.pose[5],
                                     camera.pose[6] - truth.pose[6]);
    return {rotation, centre};
}

TEST(PnpRegistrationTest, NoiseFreeCameraComesBackExactlyInTheRegisteredConvention) {
    const RegistrationScene s = registrationScene(0.0, 0.0);
    const RegistrationTrackIndex index = buildRegistrationTrackIndex(s.g.tracks);
    CameraRegistrationConfig config;
    StreamCapture err(std::cerr);
    const NextCameraRegistrationResult result = registerNextCameraWithKeypointsPerImage(
        testing::registeredCameras(s.g, {0, 1, 2}), s.points, s.g.tracks, {5}, s.pinhole, s.g.keypoints, config,
        &index);
    ASSERT_TRUE(result.registered) << result.reason;
    const RegisteredCamera camera = registeredCameraOf(result);
    const RegisteredCamera truth = testing::registeredCameraOf(5, s.g.scene.cameras[5]);
    const double sign = camera.pose[0] * truth.pose[0] < 0.0 ? -1.0 : 1.0;
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(sign * camera.pose[k], truth.pose[k], 1e-8) << k;
    }
    // The solver's own convergence tolerance bounds the rest.
    for (std::size_t k = 4; k < 7; ++k) {
        EXPECT_NEAR(camera.pose[k], truth.pose[k], 1e-7) << k;
    }
    // Every point the camera observes reprojects onto its keypoint.
    const std::array<double, 4> q{camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]};
    const std::array<double, 4> inverse{q[0], -q[1], -q[2], -q[3]};
    double worst = 0.0;
    for (const RegistrationTrackObservation& entry : index.at(5)) {
        const auto point = std::lower_bound(s.points.begin(), s.points.end(), entry.track_id,
                                            [](const TrackPoint& p, std::int32_t id) { return p.track_id < id; });
        const std::array<double, 3> local =
            rotateVector(inverse, {point->position[0] - camera.pose[4], point->position[1] - camera.pose[5],
                                   point->position[2] - camera.pose[6]});
        const KeypointPixel pixel = *s.g.keypoints.pixel(5, entry.keypoint_index);
        const auto& sc = s.g.scene.cameras[5];
        worst = std::max(worst, std::hypot(sc.focal_px * local[0] / local[2] + sc.cx - pixel[0],
                                           sc.focal_px * local[1] / local[2] + sc.cy - pixel[1]));
    }
    EXPECT_LT(worst, 1e-5);
}

TEST(PnpRegistrationTest, QuaternionOfEveryBranchOfTheTraceMethod) {
    // Rotations whose trace is positive and whose largest diagonal entry is
    // each of the three axes.
    const std::vector<std::array<double, 4>> rotations = {
        {0.9, 0.1, -0.2, 0.3}, {0.1, 0.9, 0.2, -0.3}, {0.1, -0.2, 0.9, 0.3}, {0.05, 0.2, -0.3, 0.9}};
    for (std::array<double, 4> q : rotations) {
        q = normalizedQuaternion(q);
        // Column-major world-to-camera rotation = row-major camera-to-world.
        std::array<double, 12> pose{};
        for (int column = 0; column < 3; ++column) {
            std::array<double, 3> axis{0.0, 0.0, 0.0};
            axis[static_cast<std::size_t>(column)] = 1.0;
            const std::array<double, 3> image = rotateVector(q, axis);
            for (int row = 0; row < 3; ++row) {
                pose[static_cast<std::size_t>(row * 3 + column)] = image[static_cast<std::size_t>(row)];
            }
        }
        pose[9] = 1.0;
        pose[10] = -2.0;
        pose[11] = 3.0;
        const std::array<double, 7> registered = registeredPoseFromPnpPose(pose);
        EXPECT_LT(rotationDistanceDegrees({registered[0], registered[1], registered[2], registered[3]}, q), 1e-9);
        EXPECT_EQ(registered[4], 1.0);
        EXPECT_EQ(registered[5], -2.0);
        EXPECT_EQ(registered[6], 3.0);
    }
}

TEST(PnpRegistrationTest, RegistersTheBestScoredCameraDespiteOutliersWithOrWithoutIndex) {
    const RegistrationScene s = registrationScene(0.5, 0.2);
    const RegistrationTrackIndex index = buildRegistrationTrackIndex(s.g.tracks);
    CameraRegistrationConfig config;
    StreamCapture err(std::cerr);
    const auto cameras = testing::registeredCameras(s.g, {0, 1, 2});
    const std::vector<std::int32_t> candidates = {7, 1, 3, 4, 6};
    const NextCameraRegistrationResult with_index = registerNextCameraWithKeypointsPerImage(
        cameras, s.points, s.g.tracks, candidates, s.pinhole, s.g.keypoints, config, &index);
    const NextCameraRegistrationResult without_index = registerNextCameraWithKeypointsPerImage(
        cameras, s.points, s.g.tracks, candidates, s.pinhole, s.g.keypoints, config, nullptr);
    for (const NextCameraRegistrationResult* result : {&with_index, &without_index}) {
        ASSERT_TRUE(result->registered) << result->reason;
        // The valid candidate with the most eligible correspondences.
        std::int32_t best = -1;
        std::int32_t best_eligible = -1;
        for (const RegistrationCandidate& c : result->candidates) {
            if (c.image_id != 1 && (c.eligible > best_eligible || (c.eligible == best_eligible && c.image_id < best))) {
                best = c.image_id;
                best_eligible = c.eligible;
            }
        }
        EXPECT_EQ(result->image_id, best);
        EXPECT_EQ(result->candidates[1].reason, "ALREADY_REGISTERED");
        const std::array<double, 2> error = poseError(s, registeredCameraOf(*result));
        EXPECT_LT(error[0], 0.05);  // degrees
        EXPECT_LT(error[1], 0.01);  // scene units (orbit radius 6)
        for (const RegistrationCandidate& c : result->candidates) {
            EXPECT_EQ(c.selected, c.image_id == best);
        }
    }
    // The index changes the work, not the outcome.
    EXPECT_EQ(with_index.image_id, without_index.image_id);
    EXPECT_EQ(with_index.rotation, without_index.rotation);
    EXPECT_EQ(with_index.translation, without_index.translation);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        EXPECT_EQ(with_index.candidates[i].correspondences, without_index.candidates[i].correspondences);
        EXPECT_EQ(with_index.candidates[i].eligible, without_index.candidates[i].eligible);
        EXPECT_EQ(with_index.candidates[i].pnp_inliers, without_index.candidates[i].pnp_inliers);
    }
    EXPECT_NE(err.text().find("[registration] selected img=" + std::to_string(with_index.image_id) + " corr="),
              std::string::npos);
}

TEST(PnpRegistrationTest, AFailedPnpMovesOnToTheNextCandidate) {
    RegistrationScene s = registrationScene(0.5, 0.0);
    // Image 6 is seen by more tracks than image 4 (the test relies on it),
    // but its keypoints are scrambled so that no pose explains them.
    const RegistrationTrackIndex index = buildRegistrationTrackIndex(s.g.tracks);
    ASSERT_GT(index.at(6).size(), index.at(4).size());
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> x(0.0, 320.0);
    std::uniform_real_distribution<double> y(0.0, 240.0);
    for (KeypointPixel& pixel : s.g.keypoints.dense_coordinates[6]) {
        pixel = {x(random), y(random)};
    }
    CameraRegistrationConfig config;
    StreamCapture err(std::cerr);
    const NextCameraRegistrationResult result = registerNextCameraWithKeypointsPerImage(
        testing::registeredCameras(s.g, {0, 1, 2}), s.points, s.g.tracks, {4, 6}, s.pinhole, s.g.keypoints, config,
        &index);
    ASSERT_TRUE(result.registered);
    EXPECT_EQ(result.image_id, 4);
    EXPECT_TRUE(result.reason.empty());
    EXPECT_FALSE(result.candidates[1].reason.empty());
    EXPECT_FALSE(result.candidates[1].selected);
    EXPECT_TRUE(result.candidates[0].selected);
    EXPECT_NE(err.text().find("[registration] PnP failed for img=6 solver="), std::string::npos);
}

TEST(PnpRegistrationTest, MissingKeypointsOrIntrinsicsAreReasonsNotErrors) {
    RegistrationScene s = registrationScene(0.5, 0.0);
    CameraRegistrationConfig config;
    const auto cameras = testing::registeredCameras(s.g, {0, 1, 2});
    StreamCapture err(std::cerr);

    KeypointMap without_image5 = s.g.keypoints;
    without_image5.dense_coordinates[5].clear();
    const NextCameraRegistrationResult no_keypoints = registerNextCameraWithKeypointsPerImage(
        cameras, s.points, s.g.tracks, {5}, s.pinhole, without_image5, config, nullptr);
    EXPECT_FALSE(no_keypoints.registered);
    EXPECT_EQ(no_keypoints.status, 3);
    EXPECT_EQ(no_keypoints.reason, "NO_KEYPOINTS_FOR_IMAGE");
    EXPECT_EQ(no_keypoints.candidates[0].pnp_inliers, -1);
    EXPECT_NE(err.text().find("[registration] all 0 PnP attempts failed (last: NO_KEYPOINTS_FOR_IMAGE)\n"),
              std::string::npos);

    auto pinhole = s.pinhole;
    pinhole.erase(5);
    const NextCameraRegistrationResult no_intrinsics = registerNextCameraWithKeypointsPerImage(
        cameras, s.points, s.g.tracks, {5}, pinhole, s.g.keypoints, config, nullptr);
    EXPECT_EQ(no_intrinsics.status, 2);
    EXPECT_EQ(no_intrinsics.reason, "NO_PINHOLE_INTRINSICS_FOR_IMAGE");

    // Too few correspondences: every candidate is listed with its counts.
    config.min_corr = 100000;
    const NextCameraRegistrationResult too_few = registerNextCameraWithKeypointsPerImage(
        cameras, s.points, s.g.tracks, {5, 2}, s.pinhole, s.g.keypoints, config, nullptr);
    EXPECT_EQ(too_few.reason, "NO_VALID_CANDIDATES");
    EXPECT_EQ(too_few.status, 2);
    EXPECT_NE(err.text().find("[registration]   img=5 corr="), std::string::npos);
    EXPECT_NE(err.text().find(" reject=INSUFFICIENT_CORRESPONDENCES\n"), std::string::npos);
    EXPECT_NE(err.text().find("[registration]   img=2 corr=0 eligible=0 behind=0 conflict=0 nonfin=0 "
                              "reject=ALREADY_REGISTERED\n"),
              std::string::npos);
}

TEST(PnpRegistrationTest, IterationBoundIsCheckedFirst) {
    const RegistrationScene s = registrationScene(0.5, 0.0);
    const std::string condition =
        "config.pnp_max_iterations >= 1 && config.pnp_max_iterations <= kMaximumPnpRansacIterations";
    for (const auto& [iterations, expected] :
         std::vector<std::pair<int, std::string>>{{0, condition}, {101, condition}, {100, ""}}) {
        CameraRegistrationConfig config;
        config.pnp_max_iterations = iterations;
        StreamCapture err(std::cerr);
        // No points at all: only the bound can fail.
        EXPECT_EQ(failedCondition([&] {
                      registerNextCameraWithKeypointsPerImage({}, {}, {}, {}, {}, KeypointMap{}, config, nullptr);
                  }),
                  expected);
        EXPECT_EQ(failedCondition([&] {
                      registerNextCameraWithKeypointsMetashape({}, {}, {}, {}, {}, KeypointMap{}, {}, config);
                  }),
                  expected);
    }
}

TEST(PnpRegistrationTest, IndexUsesTheFirstKeypointOnlyWhilePointsSearchOn) {
    // A track seeing image 5 twice whose first keypoint is missing: from the
    // points the second observation serves, from the index nothing does.
    RegistrationScene s = registrationScene(0.0, 0.0);
    const RegistrationTrackIndex before = buildRegistrationTrackIndex(s.g.tracks);
    const RegistrationTrackObservation first = before.at(5).front();
    FeatureTrack* doubled = nullptr;
    for (FeatureTrack& t : s.g.tracks) {
        if (static_cast<std::int32_t>(t.track_id) == first.track_id) {
            doubled = &t;
        }
    }
    ASSERT_NE(doubled, nullptr);
    const std::uint64_t missing = s.g.keypoints.dense_coordinates[5].size() + 1000;
    const auto at = std::find_if(doubled->observations.begin(), doubled->observations.end(),
                                 [](const FeatureTrackObservation& o) { return o.image_index == 5; });
    doubled->observations.insert(at, FeatureTrackObservation{5, missing});
    const RegistrationTrackIndex index = buildRegistrationTrackIndex(s.g.tracks);
    CameraRegistrationConfig config;
    StreamCapture err(std::cerr);
    const auto cameras = testing::registeredCameras(s.g, {0, 1, 2});
    const NextCameraRegistrationResult with_index = registerNextCameraWithKeypointsPerImage(
        cameras, s.points, s.g.tracks, {5}, s.pinhole, s.g.keypoints, config, &index);
    const NextCameraRegistrationResult without_index = registerNextCameraWithKeypointsPerImage(
        cameras, s.points, s.g.tracks, {5}, s.pinhole, s.g.keypoints, config, nullptr);
    EXPECT_EQ(with_index.candidates[0].correspondences, without_index.candidates[0].correspondences);
    EXPECT_EQ(with_index.candidates[0].pnp_input + 1, without_index.candidates[0].pnp_input);
}

TEST(PnpRegistrationTest, FilterSkipsImplausiblePointsAndConflictingTracks) {
    RegistrationScene s = registrationScene(0.0, 0.0);
    const RegistrationTrackIndex index = buildRegistrationTrackIndex(s.g.tracks);
    const auto& entries = index.at(5);
    // One point far out, one NaN and one track seeing registered image 0
    // at a second keypoint.
    auto point_of = [&s](std::int32_t id) -> TrackPoint& {
        return *std::find_if(s.points.begin(), s.points.end(), [id](const TrackPoint& p) { return p.track_id == id; });
    };
    point_of(entries[0].track_id).position[0] = 100000.5;
    point_of(entries[1].track_id).position[2] = std::numeric_limits<double>::quiet_NaN();
    FeatureTrack* conflicted = nullptr;
    for (std::size_t k = 2; k < entries.size() && conflicted == nullptr; ++k) {
        FeatureTrack& t = *const_cast<FeatureTrack*>(entries[k].track);
        if (t.observations.front().image_index == 0) {
            conflicted = &t;
        }
    }
    ASSERT_NE(conflicted, nullptr);
    conflicted->observations.insert(conflicted->observations.begin() + 1, FeatureTrackObservation{0, 99999});
    StreamCapture err(std::cerr);
    const auto cameras = testing::registeredCameras(s.g, {0, 1, 2});
    int unfiltered_input = 0;
    for (const bool filter : {false, true}) {
        CameraRegistrationConfig config;
        config.filter_pnp_input = filter;
        const NextCameraRegistrationResult result = registerNextCameraWithKeypointsPerImage(
            cameras, s.points, s.g.tracks, {5}, s.pinhole, s.g.keypoints, config, &index);
        const RegistrationCandidate& c = result.candidates[0];
        EXPECT_EQ(c.nonfinite, 1);  // counted scoring: only NaN and infinity
        EXPECT_EQ(c.conflict, 1);
        EXPECT_EQ(c.correspondences, c.eligible + 2);
        if (!filter) {
            unfiltered_input = c.pnp_input;
        } else {
            EXPECT_EQ(c.pnp_input, unfiltered_input - 3);
        }
    }
}

// ---------------------------------------------------------------------------
// Frame-calibration registration

std::unordered_map<std::int32_t, MetashapeFrameCalibration> centredCalibrations(const RegistrationScene& s) {
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> calibrations;
    for (std::size_t c = 0; c < s.g.scene.cameras.size(); ++c) {
        const auto& camera = s.g.scene.cameras[c];
        MetashapeFrameCalibration m;
        m.width = camera.width;
        m.height = camera.height;
        m.f = camera.focal_px;
        m.cx = camera.cx - 0.5 * camera.width;
        m.cy = camera.cy - 0.5 * camera.height;
        calibrations[static_cast<std::int32_t>(c)] = m;
    }
    return calibrations;
}

TEST(FrameRegistrationTest, KeepsThePoseWithMostInliersOverAllValidCandidates) {
    const RegistrationScene s = registrationScene(0.5, 0.2);
    const auto calibrations = centredCalibrations(s);
    CameraRegistrationConfig config;
    StreamCapture err(std::cerr);
    const NextCameraRegistrationResult result = registerNextCameraWithKeypointsMetashape(
        testing::registeredCameras(s.g, {0, 1, 2}), s.points, s.g.tracks, {3, 2, 4, 5, 6}, PinholeIntrinsics{},
        s.g.keypoints, calibrations, config);
    ASSERT_TRUE(result.registered) << result.reason;
    // Registered images get no record.
    ASSERT_EQ(result.candidates.size(), 4U);
    std::int32_t most = -1;
    std::int32_t best = -1;
    for (const RegistrationCandidate& c : result.candidates) {
        EXPECT_TRUE(c.reason.empty()) << c.image_id;
        EXPECT_GT(c.pnp_inliers, 0);
        EXPECT_NE(c.rotation, (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));  // every solved pose kept
        EXPECT_EQ(c.undistorted, c.pnp_input);
        EXPECT_DOUBLE_EQ(c.weighted_correspondences, c.correspondences);
        if (c.pnp_inliers > most) {
            most = c.pnp_inliers;
            best = c.image_id;
        }
        // Each solved pose is close to its camera's truth.
        RegisteredCamera camera{c.image_id, {c.rotation[0], c.rotation[1], c.rotation[2], c.rotation[3],
                                             c.translation[0], c.translation[1], c.translation[2]}};
        const std::array<double, 2> error = poseError(s, camera);
        EXPECT_LT(error[0], 0.05) << c.image_id;
        EXPECT_LT(error[1], 0.01) << c.image_id;
    }
    EXPECT_EQ(result.image_id, best);
    EXPECT_NE(err.text().find("[registration-metashape] selected img=" + std::to_string(best)), std::string::npos);
}

TEST(FrameRegistrationTest, InvalidCalibrationAndFallbackAndEmptyLists) {
    const RegistrationScene s = registrationScene(0.5, 0.0);
    auto calibrations = centredCalibrations(s);
    calibrations[4].f = 0.0;
    calibrations.erase(5);
    const auto& sc = s.g.scene.cameras[5];
    const PinholeIntrinsics fallback{sc.focal_px, sc.cx, sc.cy, 0.0, 0.0};
    CameraRegistrationConfig config;
    StreamCapture err(std::cerr);
    const auto cameras = testing::registeredCameras(s.g, {0, 1, 2});
    const NextCameraRegistrationResult result = registerNextCameraWithKeypointsMetashape(
        cameras, s.points, s.g.tracks, {4, 5}, fallback, s.g.keypoints, calibrations, config);
    ASSERT_TRUE(result.registered);
    EXPECT_EQ(result.image_id, 5);  // through the fallback pinhole
    const auto& four = *std::find_if(result.candidates.begin(), result.candidates.end(),
                                     [](const RegistrationCandidate& c) { return c.image_id == 4; });
    EXPECT_EQ(four.reason, "INVALID_METASHAPE_CALIBRATION");
    EXPECT_NE(err.text().find("[registration] Metashape calibration invalid for img=4\n"), std::string::npos);
    EXPECT_LT(poseError(s, registeredCameraOf(result))[0], 0.05);

    const NextCameraRegistrationResult none =
        registerNextCameraWithKeypointsMetashape(cameras, s.points, s.g.tracks, {}, fallback, s.g.keypoints, {}, config);
    EXPECT_EQ(none.reason, "NO_CANDIDATES");
    EXPECT_EQ(none.status, 3);
    const NextCameraRegistrationResult registered_only = registerNextCameraWithKeypointsMetashape(
        cameras, s.points, s.g.tracks, {1, 2}, fallback, s.g.keypoints, {}, config);
    EXPECT_EQ(registered_only.reason, "NO_VALID_CANDIDATES");
    EXPECT_EQ(registered_only.status, 3);
    EXPECT_TRUE(registered_only.candidates.empty());
    config.min_corr = 100000;
    const NextCameraRegistrationResult too_few = registerNextCameraWithKeypointsMetashape(
        cameras, s.points, s.g.tracks, {4}, fallback, s.g.keypoints, {}, config);
    EXPECT_EQ(too_few.reason, "NO_VALID_CANDIDATES");
    EXPECT_EQ(too_few.status, 2);
    EXPECT_EQ(too_few.candidates[0].reason, "INSUFFICIENT_WEIGHTED_CORRESPONDENCES");
    EXPECT_EQ(too_few.candidates[0].pnp_inliers, -1);
}

TEST(FrameRegistrationTest, WeightedScoringBoundsCoordinatesAt100000) {
    // Track 0 at 100000 (plausible), track 1 at 100000.5, track 2 weighing
    // 2.5 (a fiducial corner): all observe image 3.
    std::vector<FeatureTrack> tracks = {track(0, {{0, 0}, {3, 0}}), track(1, {{0, 1}, {3, 1}}),
                                        track(2, {{0, 2}, {3, 2}})};
    tracks[2].evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 2.5, 4};
    const std::vector<TrackPoint> points = {
        {0, {100000.0, 0.0, 1.0}}, {1, {100000.5, 0.0, 1.0}}, {2, {0.0, 0.0, 1.0}}};
    CameraRegistrationConfig config;
    config.min_corr = 1;
    const NextCameraRegistrationResult result = registerNextCameraWithKeypointsMetashape(
        camerasWithIds({0}), points, tracks, {3}, PinholeIntrinsics{}, KeypointMap{}, {}, config);
    const RegistrationCandidate& c = result.candidates[0];
    EXPECT_EQ(c.correspondences, 3);
    EXPECT_EQ(c.nonfinite, 1);
    EXPECT_EQ(c.eligible, 2);
    EXPECT_DOUBLE_EQ(c.weighted_correspondences, 4.5);
    EXPECT_DOUBLE_EQ(c.weighted_eligible, 3.5);
    EXPECT_EQ(c.reason, "INSUFFICIENT_WEIGHTED_CORRESPONDENCES");  // 3 < 4 correspondences
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm

namespace kestrivan::algorithms::sfm {
namespace {

TEST(PnpRegistrationTest, NaNMarkedDenseKeypointReadsAsAbsent) {
    // Pooled keypoint rows mark keypoints they do not hold with NaN; such a
    // keypoint must drop its pair, not hand PnP a NaN pixel.
    RegistrationScene s = registrationScene(0.0, 0.0);
    const RegistrationTrackIndex index = buildRegistrationTrackIndex(s.g.tracks);
    CameraRegistrationConfig config;
    StreamCapture err(std::cerr);
    const auto cameras = testing::registeredCameras(s.g, {0, 1, 2});
    const NextCameraRegistrationResult before = registerNextCameraWithKeypointsPerImage(
        cameras, s.points, s.g.tracks, {5}, s.pinhole, s.g.keypoints, config, &index);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.g.keypoints.dense_coordinates[5][index.at(5).front().keypoint_index] = {nan, nan};
    const NextCameraRegistrationResult after = registerNextCameraWithKeypointsPerImage(
        cameras, s.points, s.g.tracks, {5}, s.pinhole, s.g.keypoints, config, &index);
    ASSERT_TRUE(after.registered) << after.reason;
    EXPECT_EQ(after.candidates[0].pnp_input, before.candidates[0].pnp_input - 1);
    EXPECT_LT(poseError(s, registeredCameraOf(after))[1], 1e-6);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm

namespace kestrivan::algorithms::sfm {
namespace {

TEST(FrameRegistrationTest, FewOrdinaryCorrespondencesRequireThreeFiducialGroups) {
    // Every track of image 5 is a fiducial correspondence of one of two
    // markers except the first `ordinary` ones. Below `min_inliers` ordinary
    // correspondences the pose must rest on three markers, which two cannot
    // give; at `min_inliers` the rule does not apply.
    for (const auto& [ordinary, registers] : std::vector<std::pair<int, bool>>{{5, false}, {6, true}}) {
        RegistrationScene s = registrationScene(0.0, 0.0);
        int left = ordinary;
        for (FeatureTrack& t : s.g.tracks) {
            const bool sees5 = std::any_of(t.observations.begin(), t.observations.end(),
                                           [](const FeatureTrackObservation& o) { return o.image_index == 5; });
            if (!sees5) {
                continue;
            }
            if (left > 0) {
                --left;
                continue;
            }
            t.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 1.0,
                                                1U + static_cast<std::uint64_t>(t.track_id % 2U)};
        }
        CameraRegistrationConfig config;
        config.min_inliers = 6;
        StreamCapture err(std::cerr);
        const NextCameraRegistrationResult result = registerNextCameraWithKeypointsMetashape(
            testing::registeredCameras(s.g, {0, 1, 2}), s.points, s.g.tracks, {5}, PinholeIntrinsics{},
            s.g.keypoints, centredCalibrations(s), config);
        EXPECT_EQ(result.registered, registers) << ordinary << " " << result.reason;
        if (!registers) {
            EXPECT_EQ(result.reason.rfind("PNP_FAILED: ", 0), 0U) << result.reason;
            EXPECT_LE(result.candidates[0].inlier_fiducial_groups, 2U);
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
