#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/weighted_ba_loss.h"
#include "staged_ba_scene.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::failedCondition;
using testing::makeStagedBaScene;

const char kSeedNotFound[] = "WARN_SEED_NOT_FOUND: seed cameras not in set, falling back to local gauge";
const char kFallbackGauge[] = "FALLBACK: fixed lowest-id + max-baseline (seed not found)";

// A stage problem assembled the way every stage assembles it, with fixed
// frame calibration blocks; false when the seed precondition ends it.
struct StageRun {
    StagedBaStageReport stage;
    StageProblemFrame frame;
    ba::FrameCalibrationBlocks blocks;
    ba::BaSolveResult summary;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;

    bool build(const StagedBaInput& input, const StagedBaConfig& config) {
        checkStageBoundaryPoints(stage, input);
        if (!stageSeedPreconditionHolds(stage, input)) {
            return false;
        }
        beginStageProblem(frame, input, input.frame_calibration_groups.size());
        std::vector<std::int32_t> image_ids;
        for (const RegisteredCamera& camera : input.cameras) {
            image_ids.push_back(camera.image_id);
        }
        const std::string error = ba::addFixedFrameCalibrationGroupBlocks(
            frame.problem, input.frame_calibration_groups, image_ids, input.calibration_group_by_image, blocks);
        EXPECT_EQ(error, "");
        addStagePoseBlocks(frame, input, 1);
        addStagePointBlocks(frame, stage, input, "pt");
        for (const FrameCalibrationGroup& group : blocks.groups) {
            frame.group_report_index[group.group_id] = stage.calibration_groups.size();
            StageCalibrationGroupReport report;
            report.group_id = group.group_id;
            stage.calibration_groups.push_back(report);
        }
        const WeightedBaLoss losses(std::make_shared<ba::HuberLoss>(config.huber_delta_px));
        admitStageObservations(frame, stage, input, config, blocks, losses, "fr");
        classifyStagePoints(frame, stage, input, config);
        applyStageSeedGauge(frame, stage, input, kSeedNotFound, kFallbackGauge);
        fixStageBoundaryCameras(frame, stage, input);
        return true;
    }

    void solve(const StagedBaInput& input, const StagedBaConfig& config) {
        summary = solveStageProblem(frame.problem, makeStageSolveOptions(config, config.max_iterations), config);
        copySolveSummaryToStage(summary, stage);
        fillStageResidualStatistics(frame.problem, summary, stage);
        writeBackStageSolution(frame, summary, input, cameras, points);
    }
};

test_support::SceneOptions smallScene() {
    test_support::SceneOptions options;
    options.seed = 11;
    options.cameras = 6;
    options.points_per_face = 30;
    options.pixel_noise_sigma = 0.3;
    options.dropout = 0.1;
    return options;
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

std::array<double, 3> centre(const RegisteredCamera& camera) {
    return {camera.pose[4], camera.pose[5], camera.pose[6]};
}

TEST(StageFrame, PerturbedReconstructionConvergesUnderTheExactSeedGauge) {
    const testing::StagedBaScene truth = makeStagedBaScene(smallScene());
    StagedBaInput input = truth.input;
    std::mt19937 random(4);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t c = 1; c < input.cameras.size(); ++c) {
        std::array<double, 7>& pose = input.cameras[c].pose;
        for (int k = 1; k < 4; ++k) {
            pose[static_cast<std::size_t>(k)] += 0.01 * noise(random);
        }
        const double norm = std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
        for (int k = 0; k < 4; ++k) {
            pose[static_cast<std::size_t>(k)] /= norm;
        }
        const double baseline = std::sqrt(pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]);
        for (int k = 4; k < 7; ++k) {
            pose[static_cast<std::size_t>(k)] += 0.05 * noise(random);
        }
        if (c == 1) {
            // Seed B keeps its baseline, the scale of the reconstruction; only
            // its direction is off.
            const double moved = std::sqrt(pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]);
            for (int k = 4; k < 7; ++k) {
                pose[static_cast<std::size_t>(k)] *= baseline / moved;
            }
        }
    }
    for (TriangulatedPoint& point : input.points) {
        for (double& x : point.xyz) {
            x += 0.05 * noise(random);
        }
    }
    StagedBaConfig config;
    int observed = 0;
    config.solve_observer = [&observed](const ba::BaProblem&, const ba::BaSolveOptions& options,
                                        const ba::BaSolveResult&) {
        ++observed;
        EXPECT_EQ(options.gradient_tolerance, 1e-6);
        EXPECT_EQ(options.parameter_tolerance, 1e-8);
    };
    StageRun run;
    ASSERT_TRUE(run.build(input, config));
    EXPECT_EQ(run.stage.gauge, "fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)");
    run.solve(input, config);
    EXPECT_EQ(observed, 1);
    ASSERT_TRUE(run.stage.solver_solution_usable) << run.stage.solver_message;
    EXPECT_GT(run.stage.solver_iterations, 0);
    EXPECT_LT(run.stage.final_cost, run.stage.initial_cost);

    // Seed A is held bit for bit, seed B's baseline to rounding.
    EXPECT_EQ(run.cameras[0].pose, input.cameras[0].pose);
    const double baseline_before = distance(centre(input.cameras[1]), {0.0, 0.0, 0.0});
    EXPECT_NEAR(distance(centre(run.cameras[1]), {0.0, 0.0, 0.0}), baseline_before, 1e-12 * baseline_before);
    // The gauge leaves one optimum: the perturbed start converges to where
    // the adjustment of the true reconstruction goes, and both stay near the
    // truth (the difference is the pixel noise).
    StageRun reference;
    ASSERT_TRUE(reference.build(truth.input, config));
    reference.solve(truth.input, config);
    ASSERT_TRUE(reference.stage.solver_solution_usable);
    EXPECT_LT(reference.stage.median_px, 0.5);
    for (std::size_t c = 0; c < run.cameras.size(); ++c) {
        EXPECT_LT(distance(centre(run.cameras[c]), centre(reference.cameras[c])), 1e-3) << "camera " << c;
        EXPECT_LT(distance(centre(run.cameras[c]), centre(truth.input.cameras[c])), 0.1) << "camera " << c;
        const double dot = std::abs(run.cameras[c].pose[0] * reference.cameras[c].pose[0] +
                                    run.cameras[c].pose[1] * reference.cameras[c].pose[1] +
                                    run.cameras[c].pose[2] * reference.cameras[c].pose[2] +
                                    run.cameras[c].pose[3] * reference.cameras[c].pose[3]);
        EXPECT_GT(dot, std::cos(0.5 * 1e-4)) << "camera " << c;  // within 1e-4 rad
    }
    ASSERT_EQ(run.points.size(), truth.input.points.size());
    double worst_point = 0.0;
    for (std::size_t i = 0; i < run.points.size(); ++i) {
        if (std::find(run.stage.variable_point_track_ids.begin(), run.stage.variable_point_track_ids.end(),
                      run.points[i].track_id) != run.stage.variable_point_track_ids.end()) {
            worst_point = std::max(worst_point, distance(run.points[i].xyz, reference.points[i].xyz));
        }
    }
    EXPECT_LT(worst_point, 5e-3);

    // Report statistics: every observation admitted and active, residuals at
    // the noise level.
    std::size_t observations = 0;
    for (const FeatureTrack& track : input.tracks) {
        observations += track.observations.size();
    }
    EXPECT_EQ(run.stage.calibration_groups[0].factor_observations, static_cast<int>(observations));
    EXPECT_EQ(run.stage.active_observations, static_cast<int>(observations));
    EXPECT_EQ(run.stage.downweighted_observations, 0);
    EXPECT_GT(run.stage.median_px, 0.0);
    EXPECT_LT(run.stage.median_px, 1.0);
    EXPECT_LT(run.stage.p95_px, 2.0);
    EXPECT_GE(run.stage.p95_px, run.stage.median_px);
    EXPECT_GE(run.stage.data_cost, 0.0);
    EXPECT_EQ(run.stage.prior_cost, 0.0);
    EXPECT_EQ(run.stage.solver_threads_requested, 1);
    EXPECT_FALSE(run.stage.linear_solver_used.empty());
}

TEST(StageFrame, SeedPreconditionAndFallbackGauge) {
    StagedBaInput input = makeStagedBaScene(smallScene()).input;
    StagedBaConfig config;
    // Seed A turned by 1e-6 rad: the exact gauge would hold it off the
    // reference frame, so the stage ends before building anything.
    StagedBaInput turned = input;
    turned.cameras[0].pose = {std::cos(0.5e-6), std::sin(0.5e-6), 0.0, 0.0, 0.0, 0.0, 0.0};
    StageRun refused;
    EXPECT_FALSE(refused.build(turned, config));
    EXPECT_EQ(refused.stage.warnings, std::vector<std::string>{"NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE"});
    EXPECT_EQ(refused.frame.problem.parameterBlockCount(), 0U);

    // Seed B missing: the first camera and the farthest pair are fixed
    // instead, not seed A in particular.
    StagedBaInput missing = input;
    missing.seed_image_a = 3;
    missing.seed_image_b = 99;
    StageRun fallback;
    ASSERT_TRUE(fallback.build(missing, config));
    EXPECT_EQ(fallback.stage.gauge, kFallbackGauge);
    EXPECT_EQ(fallback.stage.warnings.back(), kSeedNotFound);
    double best = -1.0;
    std::size_t far_i = 0;
    std::size_t far_j = 0;
    for (std::size_t i = 0; i < input.cameras.size(); ++i) {
        for (std::size_t j = i + 1; j < input.cameras.size(); ++j) {
            const double d = distance(centre(input.cameras[i]), centre(input.cameras[j]));
            if (d > best) {
                best = d;
                far_i = i;
                far_j = j;
            }
        }
    }
    for (std::size_t c = 0; c < input.cameras.size(); ++c) {
        const bool fixed = c == 0 || c == far_i || c == far_j;
        EXPECT_EQ(fallback.frame.problem.parameterBlock(fallback.frame.cameras[c].pose_block).constant, fixed) << c;
    }

    // All cameras at one place: only the first one is fixed.
    StagedBaInput together = missing;
    for (RegisteredCamera& camera : together.cameras) {
        camera.pose[4] = camera.pose[5] = camera.pose[6] = 0.0;
    }
    StageRun single;
    ASSERT_TRUE(single.build(together, config));
    for (std::size_t c = 0; c < together.cameras.size(); ++c) {
        EXPECT_EQ(single.frame.problem.parameterBlock(single.frame.cameras[c].pose_block).constant, c == 0) << c;
    }

    // Boundary cameras are held and named in the gauge; an unknown one is a
    // broken precondition.
    StagedBaInput boundary = input;
    boundary.fixed_boundary_camera_ids = {4, 5};
    StageRun held;
    ASSERT_TRUE(held.build(boundary, config));
    EXPECT_EQ(held.stage.gauge,
              "fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1) + fixed_boundary_cameras=2");
    EXPECT_TRUE(held.frame.problem.parameterBlock(held.frame.cameras[4].pose_block).constant);
    EXPECT_FALSE(held.frame.problem.parameterBlock(held.frame.cameras[3].pose_block).constant);
    boundary.fixed_boundary_camera_ids = {42};
    EXPECT_EQ(failedCondition([&] { StageRun run; run.build(boundary, config); }), "camera != cam_pb.end()");
}

TEST(StageFrame, AdmissionAndPointClasses) {
    const testing::StagedBaScene made = makeStagedBaScene(smallScene());
    StagedBaInput input = made.input;
    ASSERT_GE(input.points.size(), 6U);
    // Point 0 moved behind camera 0 (depth -1 along its optical axis +z),
    // and behind whichever of its other views look the same way.
    input.points[0].xyz = {0.0, 0.0, -1.0};
    // Track 1 held out, track 2 a boundary point, track 3 keeps one
    // observation with a keypoint, track 4 sees only images without a pose.
    input.partition_excluded_track_ids.insert(input.points[1].track_id);
    input.fixed_boundary_point_track_ids.insert(input.points[2].track_id);
    FeatureTrack* track3 = nullptr;
    FeatureTrack* track4 = nullptr;
    for (FeatureTrack& track : input.tracks) {
        if (static_cast<int>(track.track_id) == input.points[3].track_id) {
            track3 = &track;
        }
        if (static_cast<int>(track.track_id) == input.points[4].track_id) {
            track4 = &track;
        }
    }
    ASSERT_NE(track3, nullptr);
    ASSERT_NE(track4, nullptr);
    track3->observations.resize(1);
    for (FeatureTrackObservation& observation : track4->observations) {
        observation.image_index = 77;
    }
    // A fiducial weight on one observation of point 5.
    const FeatureTrack* track5 = nullptr;
    for (const FeatureTrack& track : input.tracks) {
        if (static_cast<int>(track.track_id) == input.points[5].track_id) {
            track5 = &track;
        }
    }
    ASSERT_NE(track5, nullptr);
    const FeatureTrackObservation weighted = track5->observations.front();
    input.observation_weights[static_cast<int>(weighted.image_index)][weighted.keypoint_index] = 40.0 / 8;

    StagedBaConfig config;
    StageRun run;
    ASSERT_TRUE(run.build(input, config));
    const StagedBaStageReport& stage = run.stage;
    EXPECT_EQ(stage.partition_excluded_tracks, 1);
    EXPECT_EQ(stage.num_requested_fixed_boundary_points, 1);
    EXPECT_EQ(stage.num_fixed_boundary_points, 1);
    EXPECT_EQ(stage.fixed_points_single, 1);
    // Point 0 lost its camera-0 view; point 4 has none.
    EXPECT_GE(stage.fixed_points_zero, 1);
    // Every view of point 0 from a camera that now has it behind.
    int behind = 0;
    for (const FeatureTrack& track : input.tracks) {
        if (static_cast<int>(track.track_id) != input.points[0].track_id) {
            continue;
        }
        for (const FeatureTrackObservation& observation : track.observations) {
            const BaPoseBlock block = registeredCameraToBaPose(input.cameras[observation.image_index], 1);
            const auto& r = block.depth_row;
            behind += r[0] * 0.0 + r[1] * 0.0 + r[2] * -1.0 + r[3] <= 1e-10 ? 1 : 0;
        }
    }
    ASSERT_GE(behind, 1);
    EXPECT_EQ(run.frame.behind_camera_skipped, behind);
    EXPECT_EQ(stage.warnings[0], "UNDERCONSTRAINED_POINTS_FIXED_ZERO=" + std::to_string(stage.fixed_points_zero) +
                                     "_SINGLE=1");
    EXPECT_EQ(stage.warnings[1], "BEHIND_CAMERA_SKIPPED=" + std::to_string(behind));
    EXPECT_EQ(run.frame.points.size(), input.points.size() - 1);
    for (const StagePointEntry& entry : run.frame.points) {
        const bool variable = std::find(stage.variable_point_track_ids.begin(), stage.variable_point_track_ids.end(),
                                        entry.track_id) != stage.variable_point_track_ids.end();
        EXPECT_EQ(run.frame.problem.parameterBlock(entry.point_block).constant, !variable) << entry.track_id;
    }
    int scaled = 0;
    for (const ba::FactorEntry& factor : run.frame.problem.factors()) {
        EXPECT_EQ(factor.name, "fr");
        scaled += dynamic_cast<const ba::ScaledLoss*>(factor.loss.get()) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(scaled, 1);

    // The same point behind a fisheye camera is kept.
    StagedBaInput fisheye = input;
    fisheye.frame_calibration_groups[0].calibration.projection = CentralCameraProjection::Equidistant;
    StageRun wide;
    ASSERT_TRUE(wide.build(fisheye, config));
    EXPECT_EQ(wide.frame.behind_camera_skipped, 0);
    EXPECT_EQ(wide.frame.observations, run.frame.observations + behind);
}

TEST(StageFrame, InitialGateAdmitsResidualsUpToTheGate) {
    StagedBaInput input = makeStagedBaScene(smallScene()).input;
    // One keypoint pushed 30 px off its point.
    const FeatureTrackObservation moved = input.tracks.front().observations.front();
    KeypointPixel pixel = *input.keypoints.pixel(moved.image_index, moved.keypoint_index);
    pixel[0] += 30.0;
    input.keypoints.insert(moved.image_index, moved.keypoint_index, pixel);
    StagedBaConfig config;
    StageRun open;
    ASSERT_TRUE(open.build(input, config));
    EXPECT_EQ(open.stage.initial_gate_rejected, 0);
    config.initial_reprojection_gate_px = 20.0;
    StageRun gated;
    ASSERT_TRUE(gated.build(input, config));
    EXPECT_EQ(gated.stage.initial_gate_rejected, 1);
    EXPECT_EQ(gated.frame.observations, open.frame.observations - 1);
    EXPECT_EQ(gated.stage.warnings.back(), "INITIAL_REPROJECTION_GATE_REJECTED=1_THRESHOLD_PX=20.000000");
}

TEST(StageFrame, ResidualStatisticsAndWriteBack) {
    // Ten reprojections with residual norms 1 .. 10 px: median is value 5
    // (0-based), p95 value 9.
    StagedBaInput input;
    input.cameras.push_back(RegisteredCamera{0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}});
    input.cameras.push_back(RegisteredCamera{1, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0}});
    input.calibration_group_by_image = {{0, 0}, {1, 0}};
    FrameCalibrationGroup group;
    group.calibration.width = 100;
    group.calibration.height = 100;
    group.calibration.f = 100.0;
    group.calibration.cx = 50.0;
    group.calibration.cy = 50.0;
    input.frame_calibration_groups.push_back(group);
    for (int i = 0; i < 10; ++i) {
        TriangulatedPoint point;
        point.track_id = i;
        point.xyz = {0.01 * i, 0.0, 1.0};
        input.points.push_back(point);
        FeatureTrack track;
        track.track_id = static_cast<std::uint64_t>(i);
        track.observations.push_back(FeatureTrackObservation{0, static_cast<std::uint64_t>(i)});
        input.tracks.push_back(track);
        input.keypoints.insert(0, static_cast<std::uint64_t>(i), KeypointPixel{50.0 + i + (i + 1.0), 50.0});
    }
    StageRun run;
    ASSERT_TRUE(run.build(input, StagedBaConfig{}));
    ba::BaSolveResult summary;
    for (const ba::ParameterBlock& block : run.frame.problem.parameterBlocks()) {
        summary.solved_values.push_back(block.values);
    }
    fillStageResidualStatistics(run.frame.problem, summary, run.stage);
    EXPECT_NEAR(run.stage.median_px, 6.0, 1e-9);
    EXPECT_NEAR(run.stage.p95_px, 10.0, 1e-9);

    // Write-back: the camera block's pose, points dehomogenised, a point at
    // infinity written unscaled, entries without a full block untouched.
    summary.solved_values[run.frame.cameras[1].pose_block] = {2.0, 0.0, 0.0, 0.0, 3.0, 4.0, 5.0};
    summary.solved_values[run.frame.points[0].point_block] = {1.0, 2.0, 3.0, 0.5};
    summary.solved_values[run.frame.points[1].point_block] = {1.0, 2.0, 3.0, 0.0};
    summary.solved_values[run.frame.points[2].point_block] = {};
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    writeBackStageSolution(run.frame, summary, input, cameras, points);
    EXPECT_EQ(cameras[1].pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 3.0, 4.0, 5.0}));
    EXPECT_EQ(points[0].xyz, (std::array<double, 3>{2.0, 4.0, 6.0}));
    EXPECT_EQ(points[1].xyz, (std::array<double, 3>{1.0, 2.0, 3.0}));
    EXPECT_EQ(points[2].xyz, input.points[2].xyz);
}

TEST(StageFrame, CapacityReservationAndProjection) {
    std::vector<FeatureTrack> tracks(3);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        tracks[i].track_id = i;
        tracks[i].observations.resize(i + 2);
    }
    EXPECT_EQ(estimateStagedBaFactorCapacity(tracks, {}), 9U);
    EXPECT_EQ(estimateStagedBaFactorCapacity(tracks, {1}), 6U);
    tracks[2].track_id = 1ULL << 31;
    EXPECT_NE(failedCondition([&] { estimateStagedBaFactorCapacity(tracks, {}); }), "");

    // Frame projection with absolute principal point and every term.
    std::array<double, 13> k{200.0, 320.0, 240.0, 1.0, 0.5, 0.1, 0.01, 0.001, 0.0001, 0.002, 0.003, 0.1, 0.2};
    const std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, -2.0};
    double u = 0.0;
    double v = 0.0;
    ASSERT_TRUE(projectEuclideanPointFrameCamera(pose, {0.4, -0.2, 0.0}, k, u, v));
    const double x = 0.2;
    const double y = -0.1;
    const double r2 = x * x + y * y;
    const double radial = 1 + 0.1 * r2 + 0.01 * r2 * r2 + 0.001 * r2 * r2 * r2 + 0.0001 * r2 * r2 * r2 * r2;
    const double g = 1 + 0.1 * r2 + 0.2 * r2 * r2;
    const double xd = x * radial + (0.002 * (r2 + 2 * x * x) + 2 * 0.003 * x * y) * g;
    const double yd = y * radial + (0.003 * (r2 + 2 * y * y) + 2 * 0.002 * x * y) * g;
    EXPECT_NEAR(u, xd * 201.0 + 0.5 * yd + 320.0, 1e-9);
    EXPECT_NEAR(v, yd * 200.0 + 240.0, 1e-9);
    EXPECT_FALSE(projectEuclideanPointFrameCamera(pose, {0.0, 0.0, -3.0}, k, u, v));
    const std::array<double, 7> zero{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    EXPECT_FALSE(projectEuclideanPointFrameCamera(zero, {0.0, 0.0, 1.0}, k, u, v));
    // A fisheye sees beside and behind its image plane.
    EXPECT_TRUE(projectEuclideanPointWithProjection(1, pose, {5.0, 0.0, -2.5}, k, u, v));
    EXPECT_FALSE(projectEuclideanPointWithProjection(7, pose, {0.0, 0.0, 1.0}, k, u, v));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
