// The whole staged adjustment at the size of a real small reconstruction: 30
// orbit cameras in two calibration groups, each with its own focal length
// and radial lens, 0.5 px noise, everything perturbed. The schedule must find
// the truth back; the figures go to the test log.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "algorithms/sfm/staged_ba.h"
#include "rig_test_poses.h"
#include "staged_ba_stage_scene.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

// Group 0 (even images) and group 1 (odd images).
constexpr std::array<testing::RadialLens, 2> kLenses = {testing::RadialLens{180.0, -0.12, 0.05},
                                                        testing::RadialLens{190.0, -0.06, 0.02}};

struct AcceptanceScene {
    testing::StagedBaScene made;
    StagedBaInput input;  // perturbed, intrinsics off the lenses

    AcceptanceScene() {
        test_support::SceneOptions options = testing::stageSceneOptions(2391);
        options.cameras = 30;
        options.orbit_arc_degrees = 300.0;
        options.points_per_face = 60;
        // Close to the scene, so that it fills the wide frame out to the corners.
        options.orbit_radius = 3.0;
        options.orbit_height = 1.5;
        options.pixel_noise_sigma = 0.5;
        options.focal_px = kLenses[0].focal_px;
        made = testing::makeStagedBaScene(options);
        testing::distortKeypointsPerCamera(made, [](std::size_t c) { return kLenses[c % 2]; });
        input = made.input;
        testing::perturbReconstruction(input, 5, 0.004, 0.02);
        // Both group lists with the same ids: each group starts 3 % off its
        // focal length and without distortion.
        input.frame_calibration_groups.clear();
        input.calibration_groups.clear();
        const test_support::SceneCamera& camera = made.scene.cameras.front();
        for (int g = 0; g < 2; ++g) {
            const PinholeIntrinsicsValues start{0.97 * kLenses[g].focal_px, camera.cx, camera.cy, 0.0, 0.0};
            input.calibration_groups.push_back(PinholeCalibrationGroup{g, start, start});
            FrameCalibrationGroup frame = testing::sceneFrameGroup(camera, g);
            frame.calibration.f = start[0];
            input.frame_calibration_groups.push_back(frame);
        }
        for (const RegisteredCamera& c : input.cameras) {
            input.calibration_group_by_image[c.image_id] = c.image_id % 2;
        }
        input.bootstrap_intrinsics = input.calibration_groups.front().current;
    }
};

struct Figures {
    double max_rotation_deg = 0.0;
    double max_focal_relative = 0.0;
    double rms_px = 0.0;
};

// Rotation error against the true poses (the gauge holds seed A and the
// seed pair's distance, so the frames agree), focal error per group, and
// the reprojection RMS through each group's solved pinhole with k1, k2.
Figures measure(const AcceptanceScene& s, const StagedBaResult& result) {
    Figures figures;
    std::map<int, PinholeIntrinsicsValues> lens;
    for (const PinholeCalibrationGroup& group : result.calibration_groups) {
        lens[group.group_id] = group.current;
        figures.max_focal_relative =
            std::max(figures.max_focal_relative,
                     std::abs(group.current[0] - kLenses[group.group_id].focal_px) / kLenses[group.group_id].focal_px);
    }
    std::map<int, std::array<double, 7>> poses;
    for (const RegisteredCamera& camera : result.cameras) {
        poses[camera.image_id] = camera.pose;
        const std::array<double, 7>& truth = s.made.input.cameras[static_cast<std::size_t>(camera.image_id)].pose;
        figures.max_rotation_deg = std::max(figures.max_rotation_deg, rig_test::rotationErrorDegrees(camera.pose, truth));
    }
    std::map<std::int64_t, std::array<double, 3>> points;
    for (const TriangulatedPoint& point : result.points) {
        points[point.track_id] = point.xyz;
    }
    double sum = 0.0;
    std::size_t count = 0;
    for (const FeatureTrack& track : s.input.tracks) {
        const auto point = points.find(static_cast<std::int64_t>(track.track_id));
        if (point == points.end()) {
            continue;
        }
        for (const FeatureTrackObservation& o : track.observations) {
            const int image = static_cast<int>(o.image_index);
            const std::array<double, 7>& pose = poses.at(image);
            const PinholeIntrinsicsValues& k = lens.at(image % 2);
            const Eigen::Matrix3d r = Eigen::Quaterniond(pose[0], pose[1], pose[2], pose[3]).normalized().toRotationMatrix();
            const Eigen::Vector3d p =
                r.transpose() * (Eigen::Vector3d(point->second[0], point->second[1], point->second[2]) -
                                 Eigen::Vector3d(pose[4], pose[5], pose[6]));
            const double x = p.x() / p.z();
            const double y = p.y() / p.z();
            const double r2 = x * x + y * y;
            const double radial = 1.0 + k[3] * r2 + k[4] * r2 * r2;
            const KeypointPixel seen = *s.input.keypoints.pixel(o.image_index, o.keypoint_index);
            const double du = k[0] * radial * x + k[1] - seen[0];
            const double dv = k[0] * radial * y + k[2] - seen[1];
            sum += du * du + dv * dv;
            ++count;
        }
    }
    figures.rms_px = count > 0 ? std::sqrt(sum / static_cast<double>(2 * count)) : -1.0;
    return figures;
}

// Both group lists with the lens model known (f, k1, k2 free in each
// group, COLMAP's RADIAL): Stage 0 and the grouped stage usable, the lenses
// found, and the reprojection RMS at the noise level (0.5 px per
// coordinate). The callers' ladder (target 7) would stop at f, k1 here: its
// core8 model needs a wider radius coverage to free k2 and k3.
TEST(StagedBundleAdjustmentAcceptance, ThirtyCamerasInTwoRadialGroupsRecoverTheTruth) {
    const AcceptanceScene s;
    ASSERT_EQ(s.input.cameras.size(), 30U);
    StagedBaConfig config;
    config.canonical_mask_target = 7;
    for (int g = 0; g < 2; ++g) {
        config.explicit_group_free_masks[g] = focalK1K2IntrinsicsFreeMask();
    }
    StagedBaResult result;
    {
        testing::StreamCapture quiet(std::cerr);
        result = runStagedBA(s.input, config);
    }
    ASSERT_TRUE(result.success) << result.reason;
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.cameras.size(), 30U);
    ASSERT_EQ(result.calibration_groups.size(), 2U);
    ASSERT_EQ(result.optimized_frame_calibration_groups.size(), 2U);
    ASSERT_GE(result.stage_reports.size(), 2U);
    EXPECT_TRUE(result.stage_reports.front().solver_solution_usable);
    for (const StagedBaStageReport& stage : result.stage_reports) {
        EXPECT_FALSE(stage.rejected) << stage.description;
    }
    for (std::size_t g = 0; g < 2; ++g) {
        const PinholeCalibrationGroup& group = result.calibration_groups[g];
        EXPECT_NEAR(group.current[3], kLenses[g].k1, 0.01) << g;
        EXPECT_NEAR(group.current[4], kLenses[g].k2, 0.01) << g;
        // The frame group carries the same focal length.
        EXPECT_EQ(result.optimized_frame_calibration_groups[g].group_id, group.group_id);
        EXPECT_NEAR(result.optimized_frame_calibration_groups[g].calibration.f, group.current[0],
                    1e-9 * group.current[0]);
    }
    const Figures figures = measure(s, result);
    std::cout << "[acceptance] staged BA 30 cameras 2 groups: max_rotation_error_deg=" << figures.max_rotation_deg
              << " max_focal_error_rel=" << figures.max_focal_relative << " reprojection_rms_px=" << figures.rms_px
              << " stages=" << result.stage_reports.size() << " elapsed_ms=" << result.elapsed_ms << "\n";
    // 0.5 px at f = 180 px is 0.16 degrees; the gauge holds seed A only, so
    // the far side of the orbit carries what the chain of cameras adds up.
    EXPECT_LT(figures.max_rotation_deg, 0.3);
    EXPECT_LT(figures.max_focal_relative, 0.002);
    EXPECT_LT(figures.rms_px, 0.55);
    EXPECT_GT(figures.rms_px, 0.4);  // the noise is left, not fitted

    // The callers' own schedule on the same input: the ladder 0, 1, 7 ends
    // in a usable state with k1 freed and k2 held by the evidence gate.
    config.explicit_group_free_masks.clear();
    StagedBaResult ladder;
    {
        testing::StreamCapture quiet(std::cerr);
        ladder = runStagedBA(s.input, config);
    }
    ASSERT_TRUE(ladder.success) << ladder.reason;
    ASSERT_EQ(ladder.stage_reports.size(), 4U);
    for (const StagedBaStageReport& stage : ladder.stage_reports) {
        EXPECT_TRUE(stage.solver_solution_usable) << stage.description;
        EXPECT_FALSE(stage.rejected) << stage.description;
    }
    ASSERT_EQ(ladder.calibration_groups.size(), 2U);
    for (std::size_t g = 0; g < 2; ++g) {
        EXPECT_LT(ladder.calibration_groups[g].current[3], 0.0) << g;
        EXPECT_EQ(ladder.calibration_groups[g].current[4], 0.0) << g;
    }
    const Figures ladder_figures = measure(s, ladder);
    std::cout << "[acceptance] staged BA ladder 0,1,7: max_rotation_error_deg=" << ladder_figures.max_rotation_deg
              << " max_focal_error_rel=" << ladder_figures.max_focal_relative
              << " reprojection_rms_px=" << ladder_figures.rms_px << "\n";
    EXPECT_LT(ladder_figures.rms_px, 0.6);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
