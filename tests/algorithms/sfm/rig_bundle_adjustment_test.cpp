// Whole rig adjustments on a synthetic two-camera rig: convergence from a
// perturbed state under the baseline prior gauge, result codes with the
// input kept, track scope and control selection, stale points, and the
// RESULT line.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/rig_bundle_adjustment.h"
#include "rig_test_poses.h"
#include "stream_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using rig_test::centreError;
using rig_test::expectRuntimeCheck;
using rig_test::poseOf;
using rig_test::rotationErrorDegrees;

std::array<double, 4> turn(double degrees, std::array<double, 3> axis) {
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double half = 0.5 * degrees * 3.141592653589793 / 180.0;
    return {std::cos(half), std::sin(half) * axis[0] / n, std::sin(half) * axis[1] / n, std::sin(half) * axis[2] / n};
}

std::array<double, 7> perturbed(const std::array<double, 7>& pose, double degrees, std::array<double, 3> axis,
                                std::array<double, 3> shift) {
    const std::array<double, 4> q = normalizedQuaternion(
        rigBaQuaternionProduct(turn(degrees, axis), {pose[0], pose[1], pose[2], pose[3]}));
    return {q[0], q[1], q[2], q[3], pose[4] + shift[0], pose[5] + shift[1], pose[6] + shift[2]};
}

// Captures of a two-camera rig (images 2k and 2k + 1, roles 0 and 1), in
// the frame of capture 0's reference camera; five with noise-free pixels
// unless asked otherwise.
struct RigScene {
    test_support::SyntheticScene scene;
    RigModel model;
    std::vector<RigCalibrationState> states;
    std::vector<RegisteredCamera> truth_cameras;
    std::vector<TriangulatedPoint> truth_points;
    std::vector<FeatureTrack> tracks;
    KeypointMap keypoints;
    SfmDataset dataset;
    SfmCalibrationState calibrations;
    RigBaKeypointEvidence evidence;
    std::array<double, 7> true_role{};
    int captures = 5;

    explicit RigScene(int capture_count = 5, double pixel_noise_px = 0.0) : captures(capture_count) {
        test_support::SceneOptions options;
        options.seed = 7;
        options.cameras = captures;
        options.orbit_arc_degrees = 10.0 * captures;
        options.points_per_face = 25;
        options.boxes = 1;
        options.pixel_noise_sigma = 0.0;
        options.dropout = 0.0;
        options.outlier_fraction = 0.0;
        scene = test_support::sceneInCameraFrame(test_support::makeSyntheticScene(options), 0);
        test_support::SceneRigOptions rig_options;
        rig_options.roles.resize(2);
        rig_options.roles[1].rotation = test_support::axisAngleRotation({0.0, 1.0, 0.0}, 8.0);
        rig_options.roles[1].centre = {0.4, 0.02, -0.05};
        const test_support::SceneRigCaptures rig = test_support::makeSyntheticRigCaptures(scene, rig_options);
        true_role = poseOf(rig_options.roles[1]);

        RigDefinition definition;
        definition.rig_id = 3;
        definition.reference_role_id = 0;
        definition.roles.resize(2);
        definition.roles[1].role_id = 1;
        model.rigs.push_back(definition);
        RigCalibrationState state;
        state.rig_id = 3;
        state.activated = true;
        state.roles.resize(2);
        state.roles[1].role_id = 1;
        state.roles[1].pose = true_role;
        states.push_back(state);

        SfmCalibrationGroup group;
        group.group_id = 0;
        group.calibration.width = options.image_width;
        group.calibration.height = options.image_height;
        group.calibration.f = options.focal_px;
        group.calibration.cx = rig.cameras[0][0].cx;
        group.calibration.cy = rig.cameras[0][0].cy;
        calibrations.groups.push_back(group);

        std::vector<const test_support::SceneCamera*> scene_cameras;
        for (int k = 0; k < captures; ++k) {
            RigCapture capture;
            capture.rig_id = 3;
            capture.capture_id = 10 + k;
            for (int r = 0; r < 2; ++r) {
                const int image = 2 * k + r;
                capture.images.push_back({image, r});
                truth_cameras.push_back({image, poseOf(rig.cameras[k][r])});
                calibrations.group_by_image[image] = 0;
                scene_cameras.push_back(&rig.cameras[k][r]);
            }
            model.captures.push_back(capture);
        }
        // The true capture 0 reference camera is the origin.
        truth_cameras[0].pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

        std::vector<std::uint64_t> next_keypoint(scene_cameras.size(), 0);
        std::mt19937 random(2391);
        std::normal_distribution<double> noise(0.0, pixel_noise_px > 0.0 ? pixel_noise_px : 1.0);
        for (std::size_t p = 0; p < scene.points.size(); ++p) {
            FeatureTrack track;
            track.track_id = tracks.size();
            for (std::size_t c = 0; c < scene_cameras.size(); ++c) {
                const auto pixel = test_support::projectToPixel(*scene_cameras[c], scene.points[p].position);
                if (!pixel || (*pixel)[0] < 0.0 || (*pixel)[1] < 0.0 || (*pixel)[0] >= options.image_width ||
                    (*pixel)[1] >= options.image_height) {
                    continue;
                }
                std::array<double, 2> seen = *pixel;
                if (pixel_noise_px > 0.0) {
                    seen[0] += noise(random);
                    seen[1] += noise(random);
                }
                keypoints.insert(c, next_keypoint[c], {seen[0], seen[1]});
                track.observations.push_back({c, next_keypoint[c]++});
            }
            if (track.observations.size() < 3) {
                continue;
            }
            TriangulatedPoint point;
            point.track_id = static_cast<std::int32_t>(track.track_id);
            const test_support::Vec3& x = scene.points[p].position;
            point.xyz = {x.x, x.y, x.z};
            truth_points.push_back(point);
            tracks.push_back(std::move(track));
        }
        dataset.keypoints = &keypoints;
    }

    // Captures 2.. turned and shifted (by 2 to 4 steps, in turn), capture 1
    // only turned (the gauge baseline keeps the true scale), role 1 and the
    // points moved; member cameras are the compositions of the perturbed
    // capture and role poses.
    struct State {
        std::vector<RegisteredCamera> cameras;
        std::vector<TriangulatedPoint> points;
        std::vector<RigCalibrationState> states;
    };
    State perturbedState() const {
        State s;
        s.states = states;
        s.states[0].roles[1].pose = perturbed(true_role, 0.6, {1.0, 0.3, 0.0}, {0.02, -0.01, 0.015});
        for (int k = 0; k < captures; ++k) {
            std::array<double, 7> capture = truth_cameras[2 * k].pose;
            if (k == 1) {
                capture = perturbed(capture, 0.4, {0.0, 1.0, 0.2}, {0.0, 0.0, 0.0});
            } else if (k > 1) {
                const double m = 2 + (k - 2) % 3;
                capture = perturbed(capture, 0.5 * m, {0.2, 1.0, -0.3}, {0.03 * m, -0.02, 0.01 * m});
            }
            s.cameras.push_back({2 * k, capture});
            s.cameras.push_back({2 * k + 1, composePose(capture, s.states[0].roles[1].pose)});
        }
        s.points = truth_points;
        for (std::size_t i = 0; i < s.points.size(); ++i) {
            s.points[i].xyz[i % 3] += (i % 2 == 0 ? 0.02 : -0.015);
        }
        return s;
    }
};

RigBundleAdjustmentConfig baseConfig() {
    RigBundleAdjustmentConfig config;
    config.max_iterations = 100;
    config.solver_threads = 1;
    config.huber_delta_px = 4.0;
    config.target_projections_per_camera = 0;
    config.control_ranking = static_cast<std::uint32_t>(BaControlTrackRanking::TrackLength);
    return config;
}

struct RigRun {
    RigBundleAdjustmentResult result;
    std::string out;
};

RigRun run(const RigScene& scene,
        const std::vector<RegisteredCamera>& cameras,
        const std::vector<TriangulatedPoint>& points,
        const std::vector<RigCalibrationState>& states,
        const RigBundleAdjustmentConfig& config,
        const SfmCalibrationState* calibrations = nullptr) {
    const testing::StreamCapture capture(std::cout);
    RigRun r{runRigBundleAdjustment(scene.model, states, cameras, points, scene.tracks, scene.dataset, scene.evidence,
                                    calibrations ? *calibrations : scene.calibrations, 0, 2, config),
             std::string()};
    r.out = capture.text();
    return r;
}

const RigScene& sharedScene() {
    static const RigScene scene;
    return scene;
}

TEST(RigBundleAdjustment, PerturbedRigConvergesUnderTheBaselinePriorGauge) {
    const RigScene& scene = sharedScene();
    ASSERT_GT(scene.truth_points.size(), 60U);
    const RigScene::State start = scene.perturbedState();
    const RigRun r = run(scene, start.cameras, start.points, start.states, baseConfig());
    const RigBundleAdjustmentReport& report = r.result.report;
    ASSERT_TRUE(r.result.applied) << report.reason;
    EXPECT_EQ(report.reason, "RIG_BA_APPLIED");
    EXPECT_EQ(report.active_rigs, 1);
    EXPECT_EQ(report.active_captures, 5);
    EXPECT_EQ(report.constrained_cameras, 10);
    EXPECT_EQ(report.independent_cameras, 0);
    EXPECT_EQ(report.variable_world_poses, 5);
    EXPECT_EQ(report.variable_role_extrinsics, 1);  // the anchor role stays
    EXPECT_EQ(report.fixed_role_extrinsics, 1);
    EXPECT_EQ(report.fixed_calibration_groups, 1);
    EXPECT_EQ(report.calibration_max_abs_change, 0.0);
    EXPECT_LT(report.cost_after, report.cost_before);
    EXPECT_LT(report.final_p95_reprojection_px, 1e-4);
    EXPECT_NEAR(report.gauge_baseline_after, report.gauge_baseline_before, 1e-6 * report.gauge_baseline_before);
    EXPECT_TRUE(report.seed_gauge_canonicalized);
    EXPECT_EQ(report.moved_cameras, 9);  // all but the seed
    EXPECT_EQ(report.stale_points_detected, 0);
    for (std::size_t i = 0; i < scene.truth_cameras.size(); ++i) {
        EXPECT_LT(centreError(r.result.cameras[i].pose, scene.truth_cameras[i].pose), 1e-5) << i;
        EXPECT_LT(rotationErrorDegrees(r.result.cameras[i].pose, scene.truth_cameras[i].pose), 1e-4) << i;
    }
    EXPECT_EQ(r.result.cameras[0].pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    EXPECT_LT(centreError(r.result.rig_states[0].roles[1].pose, scene.true_role), 1e-5);
    EXPECT_TRUE(r.result.rig_states[0].roles[1].engine_flag);   // was free
    EXPECT_FALSE(r.result.rig_states[0].roles[0].engine_flag);  // anchor, constant
    for (std::size_t i = 0; i < scene.truth_points.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(r.result.points[i].xyz[k], scene.truth_points[i].xyz[k], 1e-4) << i;
        }
    }
    // One selection line and one RESULT line with the fixed policies.
    EXPECT_NE(r.out.find("[rig-ba] CONTROL_SELECTION enabled=0 target_projections_per_camera=0 eligible_tracks="),
              std::string::npos);
    EXPECT_NE(r.out.find("[rig-ba] RESULT applied=1 active_rigs=1 active_captures=5 constrained_cameras=10"),
              std::string::npos);
    EXPECT_NE(r.out.find(" cost_gate_policy=diagnostic_only_trust_successful_ba calibration_range_gate_policy="
                         "diagnostic_only_trust_successful_ba points="),
              std::string::npos);
    EXPECT_NE(r.out.find(" bounded_track_lifecycle=reconcile_every_complete_ba "), std::string::npos);
    EXPECT_NE(r.out.find(" solver_backend=ceres"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" committed_points=" + std::to_string(scene.truth_points.size()) + " "), std::string::npos);
    EXPECT_EQ(r.out.find("COST_NOT_PRESERVED"), std::string::npos);
}

// Fifteen captures (30 cameras) with 0.5 px noise: the rig converges to the
// truth within what the noise allows, and the residuals are the noise.
TEST(RigBundleAdjustment, ThirtyNoisyCamerasConverge) {
    const RigScene scene(15, 0.5);
    const RigScene::State start = scene.perturbedState();
    const RigRun r = run(scene, start.cameras, start.points, start.states, baseConfig());
    const RigBundleAdjustmentReport& report = r.result.report;
    ASSERT_TRUE(r.result.applied) << report.reason;
    EXPECT_EQ(report.active_captures, 15);
    EXPECT_EQ(report.constrained_cameras, 30);
    EXPECT_LT(report.cost_after, report.cost_before);
    double rotation = 0.0;
    double centre = 0.0;
    for (std::size_t i = 0; i < scene.truth_cameras.size(); ++i) {
        rotation = std::max(rotation, rotationErrorDegrees(r.result.cameras[i].pose, scene.truth_cameras[i].pose));
        centre = std::max(centre, centreError(r.result.cameras[i].pose, scene.truth_cameras[i].pose));
    }
    const double role = centreError(r.result.rig_states[0].roles[1].pose, scene.true_role);
    std::cout << "[acceptance] rig BA 15 captures x 2 cameras: max_rotation_error_deg=" << rotation
              << " max_centre_error=" << centre << " role_offset_error=" << role
              << " p95_reprojection_px=" << report.final_p95_reprojection_px << "\n";
    // Noise-limited: the gauge holds capture 0 and the baseline to capture 1,
    // the chain of captures around the orbit adds up the rest.
    EXPECT_LT(rotation, 0.3);
    EXPECT_LT(centre, 0.05);
    EXPECT_LT(role, 0.01);
    // 0.5 px per coordinate: the 95th percentile of the 2-D error is about
    // 0.5 * sqrt(-2 ln 0.05) = 1.22 px.
    EXPECT_LT(report.final_p95_reprojection_px, 1.5);
}

TEST(RigBundleAdjustment, LocalScopeFreesOnlyTheVariableCaptureAndRolesCanStayFixed) {
    const RigScene& scene = sharedScene();
    const RigScene::State start = scene.perturbedState();
    RigBundleAdjustmentConfig config = baseConfig();
    config.variable_image_ids = {5};  // capture 2, role 1
    config.optimize_role_extrinsics = false;
    const RigRun r = run(scene, start.cameras, start.points, start.states, config);
    const RigBundleAdjustmentReport& report = r.result.report;
    ASSERT_TRUE(r.result.applied) << report.reason;
    EXPECT_EQ(report.requested_variable_images, 1);
    EXPECT_EQ(report.variable_world_poses, 1);
    EXPECT_EQ(report.fixed_world_poses, 4);
    EXPECT_EQ(report.variable_role_extrinsics, 0);
    EXPECT_EQ(report.fixed_role_extrinsics, 2);
    EXPECT_EQ(r.result.rig_states[0].roles[1].pose, start.states[0].roles[1].pose);
    EXPECT_FALSE(r.result.rig_states[0].roles[1].engine_flag);
    // Only the two cameras of capture 2 move relative to the seed.
    EXPECT_EQ(report.moved_cameras, 2);
    EXPECT_NE(r.out.find(" requested_variable_images=1 variable_world_poses=1 fixed_world_poses=4"
                         " optimize_role_extrinsics=0 variable_role_extrinsics=0"),
              std::string::npos);
}

TEST(RigBundleAdjustment, FreeFocalIsRefinedAndReportedAsChange) {
    const RigScene& scene = sharedScene();
    const RigScene::State start = scene.perturbedState();
    SfmCalibrationState calibrations = scene.calibrations;
    calibrations.groups[0].free_mask = focalOnlyIntrinsicsFreeMask();
    calibrations.groups[0].calibration.f += 3.0;
    const RigRun r = run(scene, start.cameras, start.points, start.states, baseConfig(), &calibrations);
    ASSERT_TRUE(r.result.applied) << r.result.report.reason;
    EXPECT_EQ(r.result.report.variable_calibration_groups, 1);
    EXPECT_NEAR(r.result.calibrations.groups[0].calibration.f, scene.calibrations.groups[0].calibration.f, 1e-3);
    EXPECT_NEAR(r.result.report.calibration_max_abs_change, 3.0, 1e-3);
    EXPECT_EQ(r.result.calibrations.groups[0].calibration.cx, calibrations.groups[0].calibration.cx);
    // Under the fixed-values policy the same state keeps its focal and mask.
    RigBundleAdjustmentConfig fixed = baseConfig();
    fixed.calibration_policy = 1;
    const RigRun kept = run(scene, start.cameras, start.points, start.states, fixed, &calibrations);
    ASSERT_TRUE(kept.result.applied) << kept.result.report.reason;
    EXPECT_EQ(kept.result.report.calibration_policy, "fix_values_preserve_accepted_masks");
    EXPECT_EQ(kept.result.report.variable_calibration_groups, 0);
    EXPECT_EQ(kept.result.calibrations.groups[0].calibration.f, calibrations.groups[0].calibration.f);
    EXPECT_EQ(kept.result.calibrations.groups[0].free_mask, focalOnlyIntrinsicsFreeMask());
}

TEST(RigBundleAdjustment, BlocksThatNoResidualReadsKeepTheirValues) {
    // A role that no capture uses and a camera outside every rig that sees
    // no point: the back end leaves both blocks out of its solve, and the
    // write-back takes their values as they were.
    RigScene scene = sharedScene();
    scene.model.rigs[0].roles.push_back(RigRoleDefinition{});
    scene.model.rigs[0].roles.back().role_id = 2;
    RigScene::State start = scene.perturbedState();
    start.states[0].roles.push_back(RigRoleExtrinsics{});
    start.states[0].roles.back().role_id = 2;
    start.states[0].roles.back().pose = {1.0, 0.0, 0.0, 0.0, 0.1, 0.2, 0.3};
    start.cameras.push_back({20, {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0}});
    SfmCalibrationState calibrations = scene.calibrations;
    calibrations.group_by_image[20] = 0;
    scene.keypoints.insert(20, 0, {1.0, 1.0});
    scene.dataset.keypoints = &scene.keypoints;
    const RigRun r = run(scene, start.cameras, start.points, start.states, baseConfig(), &calibrations);
    ASSERT_TRUE(r.result.applied) << r.result.report.reason;
    EXPECT_EQ(r.result.report.independent_cameras, 1);
    EXPECT_EQ(r.result.rig_states[0].roles[2].pose, start.states[0].roles[2].pose);
    EXPECT_LT(centreError(r.result.cameras.back().pose, start.cameras.back().pose), 1e-12);
}

TEST(RigBundleAdjustment, FocalBeyondTwiceItsStartIsAcceptedWithARangeWarning) {
    // Starting from 145 px the free focal returns to the true 300 px: more
    // than twice the value before, which is only a diagnostic.
    const RigScene& scene = sharedScene();
    const RigScene::State start = scene.perturbedState();
    SfmCalibrationState calibrations = scene.calibrations;
    calibrations.groups[0].free_mask = focalOnlyIntrinsicsFreeMask();
    calibrations.groups[0].calibration.f = 145.0;
    const RigRun r = run(scene, start.cameras, start.points, start.states, baseConfig(), &calibrations);
    ASSERT_TRUE(r.result.applied) << r.result.report.reason;
    EXPECT_NEAR(r.result.calibrations.groups[0].calibration.f, 300.0, 1e-3);
    EXPECT_EQ(r.result.report.calibration_range_warning_groups, 1);
    EXPECT_NE(r.out.find("[rig-ba] CALIBRATION_RANGE_WARNING trigger= group_id=0 before_f=145 candidate_f=300"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" focal_range_warning=1 principal_range_warning=0 affinity_range_warning=0"
                         " radial_range_warning=0 tangential_range_warning=0 focal_ratio_min=0.5 focal_ratio_max=2"
                         " principal_dimension_multiplier_max=3 affinity_abs_max=5 radial_abs_max=50"
                         " tangential_abs_max=10 action=accept_if_remaining_integrity_gates_pass"
                         " range_gate_policy=diagnostic_only_trust_successful_ba\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(" calibration_range_warning_groups=1 "), std::string::npos);
}

TEST(RigBundleAdjustment, GaugeBaselineFollowsTheSeedsOrTheFarthestPose) {
    const RigScene& scene = sharedScene();
    const auto centreDistance = [](const std::array<double, 7>& a, const std::array<double, 7>& b) {
        return std::sqrt((a[4] - b[4]) * (a[4] - b[4]) + (a[5] - b[5]) * (a[5] - b[5]) + (a[6] - b[6]) * (a[6] - b[6]));
    };
    const RigScene::State start = scene.perturbedState();
    // Seed B in seed A's capture: the next world pose in image order, capture 1.
    testing::StreamCapture quiet(std::cout);
    const RigBundleAdjustmentResult same_capture =
        runRigBundleAdjustment(scene.model, start.states, start.cameras, start.points, scene.tracks, scene.dataset,
                               scene.evidence, scene.calibrations, 0, 1, baseConfig());
    EXPECT_DOUBLE_EQ(same_capture.report.gauge_baseline_before,
                     centreDistance(start.cameras[0].pose, start.cameras[2].pose));
    // Capture 1 at seed A's centre: the farthest capture takes its place.
    RigScene::State coincident = start;
    coincident.cameras[2].pose[4] = coincident.cameras[2].pose[5] = coincident.cameras[2].pose[6] = 0.0;
    const RigBundleAdjustmentResult farthest =
        runRigBundleAdjustment(scene.model, coincident.states, coincident.cameras, coincident.points, scene.tracks,
                               scene.dataset, scene.evidence, scene.calibrations, 0, 2, baseConfig());
    double expected = 0.0;
    for (int k = 2; k < 5; ++k) {
        expected = std::max(expected, centreDistance(start.cameras[0].pose, start.cameras[2 * k].pose));
    }
    EXPECT_DOUBLE_EQ(farthest.report.gauge_baseline_before, expected);
}

TEST(RigBundleAdjustment, CaptureWithoutItsAnchorCameraIsPlacedFromAnotherRole) {
    // Capture 2 lost its reference camera (image 4): it is placed from its
    // role 1 camera and still converges to the truth.
    const RigScene& scene = sharedScene();
    RigScene::State start = scene.perturbedState();
    start.cameras.erase(start.cameras.begin() + 4);
    const RigRun r = run(scene, start.cameras, start.points, start.states, baseConfig());
    ASSERT_TRUE(r.result.applied) << r.result.report.reason;
    EXPECT_EQ(r.result.report.constrained_cameras, 9);
    EXPECT_EQ(r.result.report.active_captures, 5);
    ASSERT_EQ(r.result.cameras[4].image_id, 5);
    EXPECT_LT(centreError(r.result.cameras[4].pose, scene.truth_cameras[5].pose), 1e-5);
    EXPECT_LT(rotationErrorDegrees(r.result.cameras[4].pose, scene.truth_cameras[5].pose), 1e-4);
}

void expectUntouched(const RigRun& r, const RigScene::State& start, const SfmCalibrationState& calibrations) {
    EXPECT_FALSE(r.result.applied);
    EXPECT_FALSE(r.result.report.applied);
    EXPECT_TRUE(r.result.report.attempted);
    ASSERT_EQ(r.result.cameras.size(), start.cameras.size());
    for (std::size_t i = 0; i < start.cameras.size(); ++i) {
        EXPECT_EQ(r.result.cameras[i].pose, start.cameras[i].pose);
    }
    ASSERT_EQ(r.result.points.size(), start.points.size());
    for (std::size_t i = 0; i < start.points.size(); ++i) {
        EXPECT_EQ(r.result.points[i].xyz, start.points[i].xyz);
    }
    EXPECT_EQ(r.result.calibrations.groups.size(), calibrations.groups.size());
    EXPECT_EQ(r.result.rig_states[0].roles[1].pose, start.states[0].roles[1].pose);
    EXPECT_EQ(r.result.report.final_median_reprojection_px, -1.0);
    EXPECT_EQ(r.out.find("[rig-ba] RESULT"), std::string::npos);
}

TEST(RigBundleAdjustment, EarlyResultCodesKeepTheInput) {
    const RigScene& scene = sharedScene();
    struct Case {
        const char* name;
        void (*edit)(RigBundleAdjustmentConfig&, RigScene::State&, SfmCalibrationState&, RigModel&);
        const char* code;
        bool reaches_selection;
    };
    const Case cases[] = {
        {"lifecycle 1",
         [](RigBundleAdjustmentConfig& c, RigScene::State&, SfmCalibrationState&, RigModel&) {
             c.bounded_track_lifecycle = BoundedTrackLifecycle::RestoreAfterFinalAlignment;
         },
         "INVALID_RIG_BA_CONFIGURATION", false},
        {"lifecycle 2",
         [](RigBundleAdjustmentConfig& c, RigScene::State&, SfmCalibrationState&, RigModel&) {
             c.bounded_track_lifecycle = BoundedTrackLifecycle::SelectedOnly;
         },
         "INVALID_RIG_BA_CONFIGURATION", false},
        {"nan gate",
         [](RigBundleAdjustmentConfig& c, RigScene::State&, SfmCalibrationState&, RigModel&) {
             c.initial_gate_px = std::numeric_limits<double>::quiet_NaN();
         },
         "INVALID_RIG_BA_CONFIGURATION", false},
        {"policy 2",
         [](RigBundleAdjustmentConfig& c, RigScene::State&, SfmCalibrationState&, RigModel&) { c.calibration_policy = 2; },
         "INVALID_RIG_BA_CONFIGURATION", false},
        {"policy -1",
         [](RigBundleAdjustmentConfig& c, RigScene::State&, SfmCalibrationState&, RigModel&) { c.calibration_policy = -1; },
         "INVALID_RIG_BA_CONFIGURATION", false},
        {"one camera",
         [](RigBundleAdjustmentConfig&, RigScene::State& s, SfmCalibrationState&, RigModel&) { s.cameras.resize(1); },
         "INSUFFICIENT_RIG_BA_GEOMETRY", false},
        {"no seed camera",
         [](RigBundleAdjustmentConfig&, RigScene::State& s, SfmCalibrationState&, RigModel&) {
             s.cameras.erase(s.cameras.begin());
         },
         "RIG_BA_MISSING_CANONICAL_SEED_CAMERA", false},
        {"duplicate group",
         [](RigBundleAdjustmentConfig&, RigScene::State&, SfmCalibrationState& cal, RigModel&) {
             cal.groups.push_back(cal.groups[0]);
         },
         "DUPLICATE_RIG_BA_CALIBRATION_GROUP", false},
        {"image in two captures",
         [](RigBundleAdjustmentConfig&, RigScene::State&, SfmCalibrationState&, RigModel& m) {
             m.captures[1].images.push_back({0, 0});
         },
         "DUPLICATE_ACTIVE_RIG_IMAGE_ASSIGNMENT", false},
        {"rig not activated",
         [](RigBundleAdjustmentConfig&, RigScene::State& s, SfmCalibrationState&, RigModel&) {
             s.states[0].activated = false;
         },
         "NO_ACTIVE_RIG_CAPTURES", false},
        {"role without definition",
         [](RigBundleAdjustmentConfig&, RigScene::State&, SfmCalibrationState&, RigModel& m) { m.rigs[0].roles.pop_back(); },
         "ACTIVE_RIG_ROLE_DEFINITION_MISSING", true},
        {"rig without definition",
         [](RigBundleAdjustmentConfig&, RigScene::State&, SfmCalibrationState&, RigModel& m) { m.rigs[0].rig_id = 4; },
         "ACTIVE_RIG_DEFINITION_MISSING", true},
        {"calibration routing",
         [](RigBundleAdjustmentConfig&, RigScene::State&, SfmCalibrationState& cal, RigModel&) {
             cal.groups[0].calibration.f = -1.0;
         },
         "RIG_BA_CALIBRATION_ROUTING_FAILED:INVALID_FRAME_CALIBRATION_GROUP: group 0", true},
        {"all poses at one centre",
         [](RigBundleAdjustmentConfig&, RigScene::State& s, SfmCalibrationState&, RigModel&) {
             for (RegisteredCamera& camera : s.cameras) {
                 camera.pose[4] = camera.pose[5] = camera.pose[6] = 0.0;
             }
         },
         "RIG_BA_DEGENERATE_GAUGE_BASELINE", true},
        {"every observation gated",
         [](RigBundleAdjustmentConfig& c, RigScene::State& s, SfmCalibrationState&, RigModel&) {
             c.initial_gate_px = 1e-9;
             (void)s;
         },
         "RIG_BA_NO_ACTIVE_OBSERVATIONS", true},
    };
    for (const Case& c : cases) {
        RigBundleAdjustmentConfig config = baseConfig();
        RigScene::State start = scene.perturbedState();
        SfmCalibrationState calibrations = scene.calibrations;
        RigModel model = scene.model;
        c.edit(config, start, calibrations, model);
        const testing::StreamCapture capture(std::cout);
        RigRun r{runRigBundleAdjustment(model, start.states, start.cameras, start.points, scene.tracks, scene.dataset,
                                        scene.evidence, calibrations, 0, 2, config),
                 std::string()};
        r.out = capture.text();
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.result.report.reason, c.code);
        expectUntouched(r, start, calibrations);
        EXPECT_EQ(r.result.report.cost_before, -1.0);
        EXPECT_TRUE(r.result.report.trigger.empty());
        EXPECT_EQ(r.out.find("[rig-ba] CONTROL_SELECTION") != std::string::npos, c.reaches_selection);
    }
}

TEST(RigBundleAdjustment, BrokenVariableImageListsFailRuntimeChecks) {
    const RigScene& scene = sharedScene();
    const RigScene::State start = scene.perturbedState();
    const std::string sorted_check =
        "std::is_sorted(config.variable_image_ids.begin(), config.variable_image_ids.end()) && "
        "std::adjacent_find(config.variable_image_ids.begin(), config.variable_image_ids.end()) == "
        "config.variable_image_ids.end()";
    for (const std::vector<std::int32_t>& ids : {std::vector<std::int32_t>{3, 3}, std::vector<std::int32_t>{5, 2}}) {
        RigBundleAdjustmentConfig config = baseConfig();
        config.variable_image_ids = ids;
        expectRuntimeCheck([&] { run(scene, start.cameras, start.points, start.states, config); }, sorted_check);
    }
    RigBundleAdjustmentConfig config = baseConfig();
    config.variable_image_ids = {40};
    expectRuntimeCheck([&] { run(scene, start.cameras, start.points, start.states, config); },
                       "camera_by_image.contains(image_id)");
}

TEST(RigBundleAdjustment, LocalScopeWithoutPointTracksEndsBeforeSelection) {
    const RigScene& scene = sharedScene();
    RigScene::State start = scene.perturbedState();
    // Camera 9 sees nothing: drop it from every track.
    RigScene local = scene;
    for (FeatureTrack& track : local.tracks) {
        for (FeatureTrackObservation& observation : track.observations) {
            if (observation.image_index == 9) {
                observation.image_index = 1ULL << 31;  // names no camera
            }
        }
    }
    local.dataset.keypoints = &local.keypoints;
    RigBundleAdjustmentConfig config = baseConfig();
    config.variable_image_ids = {9};
    const RigRun r = run(local, start.cameras, start.points, start.states, config);
    EXPECT_EQ(r.result.report.reason, "RIG_BA_LOCAL_SCOPE_HAS_NO_POINT_TRACKS");
    EXPECT_EQ(r.out, "");
}

TEST(RigBundleAdjustment, ControlSelectionStalePointsAndTheWideLifecycle) {
    const RigScene& scene = sharedScene();
    const RigScene::State start = scene.perturbedState();
    RigBundleAdjustmentConfig config = baseConfig();
    config.target_projections_per_camera = 12;
    const RigRun r = run(scene, start.cameras, start.points, start.states, config);
    const RigBundleAdjustmentReport& report = r.result.report;
    ASSERT_TRUE(r.result.applied) << report.reason;
    EXPECT_TRUE(report.control_selection_applied);
    EXPECT_LT(report.control_selection_selected_tracks, report.control_selection_eligible_tracks);
    EXPECT_TRUE(report.control_selection_selected_track_ids.empty());
    EXPECT_EQ(report.solver_points, report.control_selection_selected_tracks);
    EXPECT_NE(r.out.find("[rig-ba] CONTROL_SELECTION enabled=1 target_projections_per_camera=12 target_grid_cells=100"
                         " first_pass_fraction=0.5 ranking=track_length seed=2391 "),
              std::string::npos);
    // Every unselected point sees moved cameras without residuals: stale,
    // and noise-free views re-triangulate it at its true place.
    const int unselected = report.control_selection_eligible_tracks - report.control_selection_selected_tracks;
    EXPECT_EQ(report.stale_points_detected, unselected);
    EXPECT_EQ(report.stale_points_retriangulated, unselected);
    EXPECT_EQ(report.stale_points_removed, 0);
    EXPECT_TRUE(std::is_sorted(report.stale_retriangulated_track_ids.begin(), report.stale_retriangulated_track_ids.end()));
    ASSERT_EQ(r.result.points.size(), scene.truth_points.size());
    for (std::size_t i = 0; i < scene.truth_points.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(r.result.points[i].xyz[k], scene.truth_points[i].xyz[k], 1e-3) << i;
        }
    }

    // The wide insertion lifecycle carries the unselected points through in
    // the seed frame, deferred rather than stale.
    config.bounded_track_lifecycle = BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment;
    const RigRun wide = run(scene, start.cameras, start.points, start.states, config);
    ASSERT_TRUE(wide.result.applied) << wide.result.report.reason;
    EXPECT_EQ(wide.result.report.lifecycle_deferred_unselected_points, unselected);
    EXPECT_EQ(wide.result.report.stale_points_detected, 0);
    const std::vector<std::int32_t>& ids = wide.result.report.control_selection_selected_track_ids;
    EXPECT_EQ(static_cast<int>(ids.size()), report.control_selection_selected_tracks);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (std::size_t i = 0; i < start.points.size(); ++i) {
        if (!std::binary_search(ids.begin(), ids.end(), start.points[i].track_id)) {
            // The seed camera is already the origin: positions are the input's.
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(wide.result.points[i].xyz[k], start.points[i].xyz[k], 1e-12) << i;
            }
        }
    }
    EXPECT_NE(wide.out.find(" bounded_track_lifecycle=wide_insertion_restore_after_final_alignment "
                            "lifecycle_deferred_unselected_points=" + std::to_string(unselected)),
              std::string::npos);
}

TEST(RigBundleAdjustment, GatedStalePointIsRetainedOrRemoved) {
    // One point's view in a moving camera is 40 px off: the gate drops it,
    // so that camera's motion leaves the point stale, and the strict
    // re-triangulation refuses the track.
    RigScene scene = sharedScene();
    const std::size_t victim = 3;
    FeatureTrack& track = scene.tracks[victim];
    const FeatureTrackObservation* moving = nullptr;
    for (const FeatureTrackObservation& observation : track.observations) {
        if (observation.image_index >= 4) {
            moving = &observation;
            break;
        }
    }
    ASSERT_NE(moving, nullptr);
    const KeypointPixel pixel = *scene.keypoints.pixel(moving->image_index, moving->keypoint_index);
    scene.keypoints.insert(moving->image_index, moving->keypoint_index, {pixel[0] + 40.0, pixel[1]});
    scene.dataset.keypoints = &scene.keypoints;
    const RigScene::State start = scene.perturbedState();
    const std::int32_t victim_id = scene.truth_points[victim].track_id;

    RigBundleAdjustmentConfig config = baseConfig();
    config.initial_gate_px = 30.0;
    config.retain_stale_points = true;
    const RigRun kept = run(scene, start.cameras, start.points, start.states, config);
    ASSERT_TRUE(kept.result.applied) << kept.result.report.reason;
    EXPECT_GE(kept.result.report.initial_gate_rejected, 1);
    EXPECT_EQ(kept.result.report.stale_points_detected, 1);
    EXPECT_EQ(kept.result.report.stale_retained_track_ids, std::vector<std::int32_t>{victim_id});
    // Retained at its input position (the input is already in the seed frame).
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(kept.result.points[victim].xyz[k], start.points[victim].xyz[k], 1e-12);
    }

    config.retain_stale_points = false;
    const RigRun removed = run(scene, start.cameras, start.points, start.states, config);
    ASSERT_TRUE(removed.result.applied) << removed.result.report.reason;
    EXPECT_EQ(removed.result.report.stale_removed_track_ids, std::vector<std::int32_t>{victim_id});
    EXPECT_EQ(removed.result.points.size(), start.points.size() - 1);
    EXPECT_TRUE(std::none_of(removed.result.points.begin(), removed.result.points.end(),
                             [victim_id](const TriangulatedPoint& p) { return p.track_id == victim_id; }));
    EXPECT_NE(removed.out.find(" stale_points_detected=1 stale_points_retriangulated=0 stale_points_retained=0"
                               " stale_points_removed=1 committed_points=" +
                               std::to_string(start.points.size() - 1) + " "),
              std::string::npos);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm

namespace kestrivan::algorithms::sfm {
namespace {

TEST(RigBaControlImages, KeypointTablesBecomeControlKeypointsWithTheirEvidence) {
    std::vector<RegisteredCamera> cameras{{2, {}}, {1, {}}};
    SfmCalibrationState calibrations;
    calibrations.groups.resize(2);
    calibrations.groups[0].group_id = 4;
    calibrations.groups[0].calibration.width = 640;
    calibrations.groups[0].calibration.height = 480;
    calibrations.groups[1].group_id = 9;
    calibrations.groups[1].calibration.width = 320;
    calibrations.groups[1].calibration.height = 200;
    calibrations.group_by_image = {{2, 9}, {1, 4}};
    KeypointMap keypoints;
    keypoints.map[2][0] = {10.0, 20.0};
    keypoints.map[2][5] = {30.0, 40.0};
    keypoints.dense_coordinates.resize(2);
    keypoints.dense_coordinates[1] = {{1.0, 2.0}};
    RigBaKeypointEvidence evidence;
    evidence.attributes.resize(3);
    evidence.attributes[2].resize(6);
    evidence.attributes[2][5] = {3.5, 0.25, true, false};  // response absent here
    evidence.fallback_responses[2][5] = 0.75;
    evidence.fallback_scales[1][0] = 2.0;

    const std::vector<BaControlImage> images = buildRigBaControlImages(cameras, calibrations, keypoints, evidence);
    ASSERT_EQ(images.size(), 2U);
    EXPECT_EQ(images[0].image_index, 2);
    EXPECT_EQ(images[0].calibration_group, 9);
    EXPECT_EQ(images[0].width, 320);
    EXPECT_EQ(images[0].height, 200);
    ASSERT_EQ(images[0].keypoints.size(), 6U);
    for (int k = 1; k < 5; ++k) {
        EXPECT_FALSE(images[0].keypoints[k].valid) << k;
        EXPECT_EQ(images[0].keypoints[k].x, 0.0) << k;
    }
    EXPECT_TRUE(images[0].keypoints[0].valid);
    EXPECT_TRUE(std::isnan(images[0].keypoints[0].scale));
    EXPECT_TRUE(std::isnan(images[0].keypoints[0].response));
    EXPECT_EQ(images[0].keypoints[5].x, 30.0);
    EXPECT_EQ(images[0].keypoints[5].scale, 3.5);
    EXPECT_EQ(images[0].keypoints[5].response, 0.75);
    EXPECT_EQ(images[0].keypoints[5].virtual_image_index, -1);
    ASSERT_EQ(images[1].keypoints.size(), 1U);
    EXPECT_EQ(images[1].calibration_group, 4);
    EXPECT_EQ(images[1].keypoints[0].y, 2.0);
    EXPECT_EQ(images[1].keypoints[0].scale, 2.0);

    // A camera without a keypoint table breaks the caller's invariant.
    cameras.push_back({3, {}});
    calibrations.group_by_image[3] = 4;
    rig_test::expectRuntimeCheck([&] { buildRigBaControlImages(cameras, calibrations, keypoints, evidence); },
                                 "coordinates != keypoints.map.end() || has_dense");
}

TEST(RigBaNames, LifecycleAndCalibrationPolicyNames) {
    EXPECT_STREQ(toString(BoundedTrackLifecycle::ReconcileEveryCompleteBa), "reconcile_every_complete_ba");
    EXPECT_STREQ(toString(BoundedTrackLifecycle::RestoreAfterFinalAlignment), "restore_after_final_alignment");
    EXPECT_STREQ(toString(BoundedTrackLifecycle::SelectedOnly), "selected_only");
    EXPECT_STREQ(toString(BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment),
                 "wide_insertion_restore_after_final_alignment");
    EXPECT_STREQ(toString(static_cast<BoundedTrackLifecycle>(7)), "unknown");
    EXPECT_STREQ(rigBaCalibrationPolicyName(0), "optimize_accepted_free_masks");
    EXPECT_STREQ(rigBaCalibrationPolicyName(1), "fix_values_preserve_accepted_masks");
    EXPECT_STREQ(rigBaCalibrationPolicyName(-1), "invalid");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
