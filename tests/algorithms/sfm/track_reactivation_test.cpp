#include "algorithms/sfm/track_reactivation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"
#include "growth_scene.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Counts = std::map<std::string, std::size_t>;

// Four frame cameras on the x axis looking along +z (f 500, 640 x 480,
// principal point at the image centre), and points in front of them at z 5.
// Image k is camera k; keypoint j of image k is the exact pixel of point j
// unless a case moves it.
struct LineRig {
    std::vector<RegisteredCamera> cameras;
    CameraInsertionCalibrationState calibrations;
    KeypointMap keypoints;
    std::vector<std::array<double, 3>> points;

    static constexpr double kFocal = 500.0;

    LineRig() {
        const double xs[] = {-1.0, -0.33, 0.33, 1.0};
        for (int k = 0; k < 4; ++k) {
            cameras.push_back({k, {1.0, 0.0, 0.0, 0.0, xs[k], 0.0, 0.0}});
            calibrations.group_by_image[k] = 0;
        }
        CameraInsertionCalibrationGroup& group = calibrations.groups.emplace_back();
        group.id = 0;
        group.calibration.width = 640;
        group.calibration.height = 480;
        group.calibration.f = kFocal;
        group.calibration.cx = 320.0;
        group.calibration.cy = 240.0;
        points = {{0.1, -0.2, 5.0}, {-0.3, 0.25, 6.0}, {0.0, 0.0, 5.5}};
        keypoints.dense_coordinates.resize(4);
        for (int k = 0; k < 4; ++k) {
            for (const auto& p : points) {
                keypoints.dense_coordinates[static_cast<std::size_t>(k)].push_back(pixelOf(k, p));
            }
        }
    }

    KeypointPixel pixelOf(int image, const std::array<double, 3>& p) const {
        const auto& c = cameras[static_cast<std::size_t>(image)].pose;
        const double x = p[0] - c[4];
        const double y = p[1] - c[5];
        const double z = p[2] - c[6];
        return {kFocal * x / z + 320.0, kFocal * y / z + 240.0};
    }

    // Track `id` of point `point` seen by `images` (keypoint = point index).
    static FeatureTrack track(std::uint64_t id, std::uint64_t point, const std::vector<std::uint64_t>& images) {
        FeatureTrack t;
        t.track_id = id;
        for (const std::uint64_t image : images) {
            t.observations.push_back({image, point});
        }
        return t;
    }
};

TEST(DeferredTrackValidation, HeldOutObservationIsJudgedButNotTriangulated) {
    // Track 1 with four usable observations holds out the first (image 0):
    // moving that one keypoint leaves the triangulation exact, so the moved
    // error is the held-out error, the largest error, and a quarter of it
    // the mean. The gates are checked held-out, mean, largest, in order.
    const struct {
        const char* name;
        double offset_px;
        double mean_limit;
        double max_limit;
        Counts rejections;
    } cases[] = {
        {"held-out keypoint off by 5 px", 5.0, 3.0, 8.0, {{"held_out_error", 1}}},
        {"off by 3.9 px", 3.9, 3.0, 8.0, {}},
        {"mean of 0.975 px above 0.9", 3.9, 0.9, 8.0, {{"mean_error", 1}}},
        {"largest 3.9 px above 3.5", 3.9, 3.0, 3.5, {{"max_error", 1}}},
        {"nothing moved", 0.0, 3.0, 8.0, {}},
    };
    for (const auto& c : cases) {
        LineRig rig;
        rig.keypoints.dense_coordinates[0][0][0] += c.offset_px;
        DeferredTrackValidationConfig config;
        config.maximum_mean_reprojection_px = c.mean_limit;
        config.maximum_reprojection_px = c.max_limit;
        const DeferredTrackValidationResult result = validateDeferredTracks(
            {LineRig::track(1, 0, {0, 1, 2, 3})}, rig.cameras, rig.keypoints, rig.calibrations, 0, config);
        EXPECT_EQ(result.rejection_counts, c.rejections) << c.name;
        EXPECT_EQ(result.eligible_track_count, 1U) << c.name;
        ASSERT_EQ(result.accepted_points.size(), c.rejections.empty() ? 1U : 0U) << c.name;
        if (c.rejections.empty()) {
            for (std::size_t axis = 0; axis < 3; ++axis) {
                EXPECT_NEAR(result.accepted_points[0].xyz[axis], rig.points[0][axis], 1e-9) << c.name;
            }
            EXPECT_EQ(result.accepted_points[0].observation_count, 4) << c.name;
        }
    }
}

TEST(DeferredTrackValidation, RejectionsAreCountedByReason) {
    const struct {
        const char* name;
        // Changes the rig before the call and returns the deferred tracks.
        std::vector<FeatureTrack> (*setup)(LineRig&);
        Counts rejections;
        std::size_t eligible;
    } cases[] = {
        {"no deferred tracks", [](LineRig&) { return std::vector<FeatureTrack>{}; }, {}, 0},
        {"camera without calibration group counts once and is never usable",
         [](LineRig& rig) {
             rig.calibrations.group_by_image.erase(3);
             return std::vector<FeatureTrack>{LineRig::track(1, 0, {0, 1, 2, 3}), LineRig::track(2, 1, {1, 2, 3})};
         },
         {{"missing_calibration_owner", 1}, {"insufficient_registered_observations", 1}},
         1},
        {"owner naming no group",
         [](LineRig& rig) {
             rig.calibrations.group_by_image[2] = 7;
             return std::vector<FeatureTrack>{};
         },
         {{"missing_calibration_group", 1}},
         0},
        {"duplicate image, even an unregistered one",
         [](LineRig&) {
             FeatureTrack t = LineRig::track(1, 0, {0, 1, 2, 9});
             t.observations.push_back({9, 1});
             return std::vector<FeatureTrack>{t};
         },
         {{"duplicate_image", 1}},
         0},
        {"observations on unregistered images only",
         [](LineRig&) { return std::vector<FeatureTrack>{LineRig::track(1, 0, {7, 8, 9})}; },
         {{"insufficient_registered_observations", 1}},
         0},
        {"keypoint missing from the map",
         [](LineRig&) { return std::vector<FeatureTrack>{LineRig::track(1, 5, {0, 1, 2})}; },
         {{"insufficient_registered_observations", 1}},
         0},
        {"narrow rays: the middle cameras alone",
         [](LineRig& rig) {
             rig.cameras[0].pose[4] = -0.01;
             rig.cameras[3].pose[4] = 0.01;
             rig.cameras[1].pose[4] = -0.005;
             rig.cameras[2].pose[4] = 0.005;
             for (int k = 0; k < 4; ++k) {
                 rig.keypoints.dense_coordinates[static_cast<std::size_t>(k)][0] = rig.pixelOf(k, rig.points[0]);
             }
             return std::vector<FeatureTrack>{LineRig::track(1, 0, {0, 1, 2, 3})};
         },
         {{"low_angle", 1}},
         1},
        {"held-out frame camera looking away",
         [](LineRig& rig) {
             // Turned half a turn about y: the points lie behind it.
             rig.cameras[0].pose = {0.0, 0.0, 1.0, 0.0, -1.0, 0.0, 0.0};
             rig.keypoints.dense_coordinates[0][0] = {320.0, 240.0};
             return std::vector<FeatureTrack>{LineRig::track(1, 0, {0, 1, 2, 3})};
         },
         {{"nonpositive_depth", 1}},
         1},
        {"held-out fisheye with the point behind it still projects",
         [](LineRig& rig) {
             rig.cameras[0].pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 10.0};
             CameraInsertionCalibrationGroup fisheye = rig.calibrations.groups[0];
             fisheye.id = 1;
             fisheye.calibration.projection = CentralCameraProjection::Equidistant;
             rig.calibrations.groups.push_back(fisheye);
             rig.calibrations.group_by_image[0] = 1;
             for (int k = 1; k < 4; ++k) {
                 rig.keypoints.dense_coordinates[static_cast<std::size_t>(k)][0] = rig.pixelOf(k, {0.0, 0.0, 5.0});
             }
             rig.keypoints.dense_coordinates[0][0] = {320.0, 240.0};
             return std::vector<FeatureTrack>{LineRig::track(1, 0, {0, 1, 2, 3})};
         },
         // Only a point exactly on the axis behind a fisheye fails to
         // project; the DLT point is a hair off it, so the error judges.
         {{"held_out_error", 1}},
         1},
    };
    for (const auto& c : cases) {
        LineRig rig;
        const std::vector<FeatureTrack> deferred = c.setup(rig);
        const DeferredTrackValidationResult result =
            validateDeferredTracks(deferred, rig.cameras, rig.keypoints, rig.calibrations, 0, {});
        EXPECT_EQ(result.rejection_counts, c.rejections) << c.name;
        EXPECT_EQ(result.input_track_count, deferred.size()) << c.name;
        EXPECT_EQ(result.eligible_track_count, c.eligible) << c.name;
    }
}

TEST(DeferredTrackValidation, LimitsAreInclusive) {
    LineRig rig;
    const FeatureTrack track = LineRig::track(1, 0, {0, 1, 2, 3});
    const DeferredTrackValidationResult loose =
        validateDeferredTracks({track}, rig.cameras, rig.keypoints, rig.calibrations, 0, {});
    ASSERT_EQ(loose.accepted_points.size(), 1U);
    DeferredTrackValidationConfig exact;
    exact.minimum_triangulation_angle_deg = loose.accepted_points[0].triangulation_angle_deg;
    EXPECT_EQ(validateDeferredTracks({track}, rig.cameras, rig.keypoints, rig.calibrations, 0, exact)
                  .accepted_points.size(),
              1U);
    exact.minimum_triangulation_angle_deg = std::nextafter(exact.minimum_triangulation_angle_deg, 180.0);
    EXPECT_EQ(validateDeferredTracks({track}, rig.cameras, rig.keypoints, rig.calibrations, 0, exact).rejection_counts,
              (Counts{{"low_angle", 1}}));
}

TEST(DeferredTrackValidation, AcceptedTracksTakeConsecutiveIdsAndKeepTheirObservations) {
    LineRig rig;
    // Track 40 also lists an unregistered image (kept in the copy); track 41
    // is rejected and consumes no id.
    FeatureTrack first = LineRig::track(40, 0, {0, 1, 2, 3});
    first.observations.insert(first.observations.begin() + 1, {6, 0});
    first.evidence.weight = 1.0;
    const FeatureTrack rejected = LineRig::track(41, 1, {0, 1});
    const FeatureTrack second = LineRig::track(42, 2, {1, 2, 3});
    const DeferredTrackValidationResult result =
        validateDeferredTracks({first, rejected, second}, rig.cameras, rig.keypoints, rig.calibrations, 17, {});
    EXPECT_EQ(result.accepted_source_track_ids, (std::vector<std::uint64_t>{40, 42}));
    ASSERT_EQ(result.accepted_tracks.size(), 2U);
    ASSERT_EQ(result.accepted_points.size(), 2U);
    EXPECT_EQ(result.accepted_tracks[0].track_id, 17U);
    EXPECT_EQ(result.accepted_tracks[1].track_id, 18U);
    EXPECT_EQ(result.accepted_points[0].track_id, 17);
    EXPECT_EQ(result.accepted_points[1].track_id, 18);
    EXPECT_EQ(result.accepted_tracks[0].observations, first.observations);
    EXPECT_EQ(result.accepted_tracks[1].observations, second.observations);
    EXPECT_EQ(result.accepted_points[0].observation_count, 4);
    EXPECT_EQ(result.accepted_points[0].label, "");
    EXPECT_EQ(result.rejection_counts, (Counts{{"insufficient_registered_observations", 1}}));
    EXPECT_EQ(result.eligible_track_count, 2U);
}

// On the generated scene with pixel noise and gross keypoint errors: what
// comes back lies where the scene point is, and what the gross errors spoil
// stays out.
TEST(DeferredTrackValidation, GeneratedSceneTracksComeBackAtTheirPoints) {
    test_support::SceneOptions options;
    options.seed = 2391;
    options.cameras = 8;
    options.points_per_face = 60;
    options.image_width = 1024;
    options.image_height = 768;
    options.focal_px = 853.0;
    test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const std::vector<std::size_t> moved = test_support::displaceSceneObservations(scene, 0.05, 25.0, 7);
    std::vector<bool> moved_observation(scene.observations.size(), false);
    for (const std::size_t index : moved) {
        moved_observation[index] = true;
    }
    const std::vector<FeatureTrack> tracks = testing::sceneFeatureTracks(test_support::scenePointTracks(scene, 3));
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(scene);
    const KeypointMap keypoints = testing::sceneKeypoints(scene);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(scene);
    std::vector<RegisteredCamera> cameras;
    for (int c = 0; c < options.cameras; ++c) {
        cameras.push_back(testing::sceneRegisteredCamera(scene, c));
    }
    const DeferredTrackValidationResult result =
        validateDeferredTracks(tracks, cameras, keypoints, calibrations, 100000, {});
    ASSERT_FALSE(result.accepted_points.empty());
    EXPECT_EQ(result.eligible_track_count, tracks.size());
    std::size_t spoiled = 0;
    for (std::size_t i = 0; i < result.accepted_points.size(); ++i) {
        const FeatureTrack& source = tracks[result.accepted_source_track_ids[i]];
        bool has_moved = false;
        for (const auto& o : source.observations) {
            has_moved = has_moved || moved_observation[rows[o.image_index][o.keypoint_index]];
        }
        spoiled += has_moved ? 1U : 0U;
        const int point = scene.observations[rows[source.observations[0].image_index][source.observations[0].keypoint_index]].point;
        const test_support::Vec3& truth = scene.points[static_cast<std::size_t>(point)].position;
        const auto& xyz = result.accepted_points[i].xyz;
        EXPECT_LT(std::hypot(xyz[0] - truth.x, xyz[1] - truth.y, xyz[2] - truth.z), 0.15) << "track " << source.track_id;
        EXPECT_EQ(result.accepted_points[i].track_id, 100000 + static_cast<int>(i));
    }
    // A 25 px error never passes the 8 px limit on every observation.
    EXPECT_EQ(spoiled, 0U);
    std::size_t rejected = 0;
    for (const auto& [reason, count] : result.rejection_counts) {
        rejected += count;
    }
    EXPECT_EQ(rejected + result.accepted_points.size(), tracks.size());
}

TEST(DeferredTrackValidation, ConfigurationAndCamerasAreRuntimeChecks) {
    const std::string condition =
        "config.minimum_registered_observations >= 3 && config.minimum_triangulation_angle_deg > 0.0 && "
        "config.maximum_mean_reprojection_px > 0.0 && config.maximum_reprojection_px >= "
        "config.maximum_mean_reprojection_px && config.maximum_held_out_reprojection_px > 0.0 && "
        "config.deterministic_seed == 2391U && next_track_id >= 0";
    const struct {
        const char* name;
        void (*edit)(DeferredTrackValidationConfig&);
        std::int32_t next_track_id;
        std::string message;
    } cases[] = {
        {"two observations", [](DeferredTrackValidationConfig& c) { c.minimum_registered_observations = 2; }, 0,
         "2 0"},
        {"zero angle", [](DeferredTrackValidationConfig& c) { c.minimum_triangulation_angle_deg = 0.0; }, 0, "3 0"},
        {"zero mean", [](DeferredTrackValidationConfig& c) { c.maximum_mean_reprojection_px = 0.0; }, 0, "3 0"},
        {"max below mean", [](DeferredTrackValidationConfig& c) { c.maximum_reprojection_px = 2.5; }, 0, "3 0"},
        {"zero held-out", [](DeferredTrackValidationConfig& c) { c.maximum_held_out_reprojection_px = 0.0; }, 0,
         "3 0"},
        {"other seed", [](DeferredTrackValidationConfig& c) { c.deterministic_seed = 1; }, 0, "3 0"},
        {"negative next id", [](DeferredTrackValidationConfig&) {}, -1, "3 -1"},
    };
    const LineRig rig;
    for (const auto& c : cases) {
        DeferredTrackValidationConfig config;
        c.edit(config);
        try {
            validateDeferredTracks({}, rig.cameras, rig.keypoints, rig.calibrations, c.next_track_id, config);
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const base::rassert::RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), condition) << c.name;
            EXPECT_EQ(error.function(), "validateDeferredTracks") << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
    std::vector<RegisteredCamera> twice = rig.cameras;
    twice.push_back(twice[2]);
    EXPECT_EQ(testing::failedCondition(
                  [&] { validateDeferredTracks({}, twice, rig.keypoints, rig.calibrations, 0, {}); }),
              "inserted.second");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
