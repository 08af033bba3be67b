#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/staged_ba.h"
#include "staged_ba_stage_scene.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::makeStagedBaScene;

// A local adjustment input from the staged synthetic scene, with the scene's
// cameras renamed to `ids` (in camera order).
struct LocalScene {
    testing::StagedBaScene made;
    LocalBundleAdjustmentInput input;
};

LocalScene makeLocalScene(const std::vector<int>& ids, int mode) {
    test_support::SceneOptions options = testing::stageSceneOptions(21);
    options.cameras = static_cast<int>(ids.size());
    LocalScene scene{makeStagedBaScene(options), {}};
    const StagedBaInput& staged = scene.made.input;
    LocalBundleAdjustmentInput& input = scene.input;
    for (const RegisteredCamera& camera : staged.cameras) {
        input.cameras.push_back(RegisteredCamera{ids[static_cast<std::size_t>(camera.image_id)], camera.pose});
    }
    input.points = staged.points;
    input.tracks = staged.tracks;
    for (FeatureTrack& track : input.tracks) {
        for (FeatureTrackObservation& observation : track.observations) {
            const std::uint64_t c = observation.image_index;
            observation.image_index = static_cast<std::uint64_t>(ids[c]);
        }
    }
    for (std::size_t c = 0; c < ids.size(); ++c) {
        for (std::uint64_t k = 0;; ++k) {
            const std::optional<KeypointPixel> pixel = staged.keypoints.pixel(c, k);
            if (!pixel.has_value()) {
                break;
            }
            input.keypoints.insert(static_cast<std::uint64_t>(ids[c]), k, *pixel);
        }
    }
    const test_support::SceneCamera& camera = scene.made.scene.cameras.front();
    input.pinhole_intrinsics = {camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    if (mode == 1) {
        for (const int id : ids) {
            MetashapeFrameCalibration calibration;
            calibration.width = camera.width;
            calibration.height = camera.height;
            calibration.f = camera.focal_px;
            // Relative to the image centre, as the factor reads it with the
            // image size.
            calibration.cx = camera.cx - camera.width / 2.0;
            calibration.cy = camera.cy - camera.height / 2.0;
            input.frame_camera_calibrations[id] = calibration;
        }
    }
    return scene;
}

RegisteredCamera& cameraWithId(LocalBundleAdjustmentInput& input, int id) {
    return *std::find_if(input.cameras.begin(), input.cameras.end(),
                         [&](const RegisteredCamera& c) { return c.image_id == id; });
}

void nudge(RegisteredCamera& camera, double turn, double shift) {
    camera.pose[1] += turn;
    camera.pose[2] -= turn;
    const std::array<double, 7>& p = camera.pose;
    const double norm = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + p[3] * p[3]);
    for (std::size_t k = 0; k < 4; ++k) {
        camera.pose[k] /= norm;
    }
    camera.pose[4] += shift;
    camera.pose[6] -= shift;
}

// The first seed camera stays where the staged adjustments expect it even
// when the admission gauge would have let it move: cameras 1 .. 9 on an
// arc, 1 the first fixed one, 1 and 7 the widest pair, seed A = 3 between.
TEST(LocalBundleAdjustment, HoldsSeedAInScope) {
    for (const int mode : {1, 0}) {
        LocalScene scene = makeLocalScene({1, 3, 7, 9}, mode);
        LocalBundleAdjustmentInput& input = scene.input;
        input.new_camera_id = 9;
        input.seed_image_a = 3;
        nudge(cameraWithId(input, 9), 0.01, 0.05);
        LocalBundleAdjustmentConfig config;
        config.admission = true;
        config.intrinsics_mode = mode;
        testing::StreamCapture capture(std::cerr);
        const LocalBundleAdjustmentReport report = runLocalBundleAdjustment(input, config);
        ASSERT_TRUE(report.success) << report.reason;
        EXPECT_EQ(report.scope_cameras, (std::vector<int>{1, 3, 7, 9}));
        EXPECT_EQ(report.fixed_cameras, (std::vector<int>{1, 7, 3})) << mode;
        EXPECT_EQ(report.fixed_description, "fixed 1 (admission) + baseline 1-7 + seed 3");
        EXPECT_FALSE(report.new_camera_fixed);
        const std::array<double, 7>& held = std::find_if(report.cameras.begin(), report.cameras.end(), [](const RegisteredCamera& c) {
                                                return c.image_id == 3;
                                            })->pose;
        if (mode == 1) {
            // Camera-to-world blocks come back as they went in.
            EXPECT_EQ(held, cameraWithId(input, 3).pose);
        } else {
            // World-to-camera blocks pass through a conversion each way.
            for (std::size_t k = 0; k < 7; ++k) {
                EXPECT_NEAR(held[k], cameraWithId(input, 3).pose[k], 1e-12) << k;
            }
        }
        // The new camera went back towards where the scene has it.
        const RegisteredCamera truth{9, scene.made.input.cameras[3].pose};
        const RegisteredCamera& moved = *std::find_if(report.cameras.begin(), report.cameras.end(),
                                                      [](const RegisteredCamera& c) { return c.image_id == 9; });
        EXPECT_LT(testing::centreDistance(moved, truth), 0.03) << mode;
        EXPECT_GT(report.pose_delta_t, 0.03);
        EXPECT_EQ(report.diagnostic_camera_id, 9);
        EXPECT_GT(report.new_cam_obs, 0);
        EXPECT_LT(report.p95, 2.0);
    }
}

// Only the scope moves: cameras 4 and 5 share no point with the new camera
// 0 and stay bit for bit, as do the points the scope sees fewer than twice
// and (camera-to-world blocks going back as they came) the gauge cameras.
TEST(LocalBundleAdjustment, MovesOnlyTheScope) {
    LocalScene scene = makeLocalScene({0, 1, 2, 3, 4, 5}, 1);
    LocalBundleAdjustmentInput& input = scene.input;
    for (FeatureTrack& track : input.tracks) {
        const bool far = std::any_of(track.observations.begin(), track.observations.end(),
                                     [](const FeatureTrackObservation& o) { return o.image_index >= 4; });
        if (far) {
            std::erase_if(track.observations, [](const FeatureTrackObservation& o) { return o.image_index == 0; });
        }
    }
    input.new_camera_id = 0;
    nudge(cameraWithId(input, 0), 0.01, 0.05);
    LocalBundleAdjustmentConfig config;
    config.admission = true;
    config.intrinsics_mode = 1;
    testing::StreamCapture capture(std::cerr);
    const LocalBundleAdjustmentReport report = runLocalBundleAdjustment(input, config);
    ASSERT_TRUE(report.success) << report.reason;
    EXPECT_EQ(report.scope_cameras, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(report.fixed_description, "fixed 1 (admission) + baseline 1-3");
    for (const int id : {1, 3, 4, 5}) {
        EXPECT_EQ(report.cameras[static_cast<std::size_t>(id)].pose, input.cameras[static_cast<std::size_t>(id)].pose)
            << id;
    }
    EXPECT_NE(report.cameras[2].pose, input.cameras[2].pose);
    EXPECT_LT(testing::centreDistance(report.cameras[0], scene.made.input.cameras[0]), 0.01);
    int moved = 0;
    for (std::size_t i = 0; i < input.points.size(); ++i) {
        int in_scope = 0;
        for (const FeatureTrack& track : input.tracks) {
            if (static_cast<int>(track.track_id) == input.points[i].track_id) {
                in_scope = static_cast<int>(std::count_if(track.observations.begin(), track.observations.end(),
                                                          [](const FeatureTrackObservation& o) {
                                                              return o.image_index < 4;
                                                          }));
            }
        }
        if (in_scope < 2) {
            EXPECT_EQ(report.points[i].xyz, input.points[i].xyz) << i;
        } else {
            moved += report.points[i].xyz != input.points[i].xyz ? 1 : 0;
        }
    }
    EXPECT_EQ(moved, report.scope_points);
    EXPECT_EQ(report.notes.back(), "BA_CONVERGED");
    const std::string log = capture.text();
    EXPECT_NE(log.find("\n[local-ba] new=0 admission=1 scope=4 pts="), std::string::npos) << log;
    EXPECT_NE(log.find(" fixed_cameras=1,3 new_camera_fixed=0 fixed 1 (admission) + baseline 1-3 "), std::string::npos);
    EXPECT_NE(log.find("deg trace="), std::string::npos);
    EXPECT_NE(log.find(" before_t=["), std::string::npos);
}

TEST(LocalBundleAdjustment, RefusalsAreVerdicts) {
    struct Case {
        const char* name;
        std::function<void(LocalBundleAdjustmentInput&, LocalBundleAdjustmentConfig&)> edit;
        std::string reason;
        int status;
    };
    const std::vector<Case> cases = {
        {"new camera alone", [](auto&, auto& c) { c.neighbor_rings = 0; }, "INSUFFICIENT_CAMERAS_IN_SCOPE", 2},
        {"too few points", [](auto&, auto& c) { c.min_scope_points = 1000000; }, "INSUFFICIENT_POINTS_IN_SCOPE", 2},
        {"missing frame calibration",
         [](auto& in, auto& c) {
             c.intrinsics_mode = 1;
             in.frame_camera_calibrations.erase(2);
         },
         "MISSING_METASHAPE_CALIBRATION: image 2", 2},
        {"no keypoints", [](auto& in, auto&) { in.keypoints = KeypointMap{}; }, "ZERO_OBSERVATIONS", 3},
    };
    for (const Case& c : cases) {
        LocalScene scene = makeLocalScene({0, 1, 2}, 1);
        scene.input.new_camera_id = 1;
        LocalBundleAdjustmentConfig config;
        c.edit(scene.input, config);
        testing::StreamCapture capture(std::cerr);
        const LocalBundleAdjustmentReport report = runLocalBundleAdjustment(scene.input, config);
        EXPECT_FALSE(report.success) << c.name;
        EXPECT_EQ(report.reason, c.reason) << c.name;
        EXPECT_EQ(report.status, c.status) << c.name;
        EXPECT_TRUE(report.cameras.empty()) << c.name;
        EXPECT_EQ(capture.text(), "") << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
