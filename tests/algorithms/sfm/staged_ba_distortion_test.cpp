#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/staged_ba.h"
#include "staged_ba_stage_scene.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::makeStagedBaScene;

constexpr double kTrueK1 = -0.12;
constexpr double kTrueK2 = 0.05;

struct DistortionRun {
    StagedBaStageReport stage;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    PinholeIntrinsicsValues intrinsics{};
    std::string log;
};

template <typename Stage>
DistortionRun runStage(Stage stage_fn,
                       const StagedBaInput& input,
                       const PinholeIntrinsicsValues& start,
                       const StagedBaConfig& config) {
    DistortionRun run;
    testing::StreamCapture capture(std::cerr);
    run.stage = stage_fn(config, start, input.cameras, input.points, input.tracks, input.keypoints,
                         input.observation_weights, input.seed_image_a, input.seed_image_b,
                         input.frame_camera_calibrations, run.cameras, run.points, run.intrinsics);
    run.log = capture.text();
    return run;
}

testing::StagedBaScene distortedScene() {
    testing::StagedBaScene made = makeStagedBaScene(testing::stageSceneOptions(17));
    testing::distortKeypoints(made, kTrueK1, kTrueK2);
    return made;
}

// Priors loose enough that the data decide.
StagedBaConfig loosePriors() {
    StagedBaConfig config;
    config.stage2_k1_prior_sigma = 1.0;
    config.distortion_prior_sigma = 1.0;
    return config;
}

TEST(DistortionStages, RecoverRadialDistortion) {
    const testing::StagedBaScene made = distortedScene();
    StagedBaInput input = made.input;
    testing::perturbReconstruction(input, 9, 0.002, 0.01);
    const PinholeIntrinsicsValues start = input.bootstrap_intrinsics;  // k1 = k2 = 0
    const StagedBaConfig config = loosePriors();

    // Stage 2 frees f and k1 only: cx, cy and k2 come back bit for bit.
    const DistortionRun two = runStage(&runStage2, input, start, config);
    ASSERT_TRUE(two.stage.solver_solution_usable) << two.stage.solver_message;
    EXPECT_EQ(two.stage.stage_index, 2);
    EXPECT_EQ(two.stage.description, "Stage 2 — poses+points+focal+k1, k2 pinned, PP free");
    EXPECT_EQ(two.intrinsics[1], start[1]);
    EXPECT_EQ(two.intrinsics[2], start[2]);
    EXPECT_EQ(two.intrinsics[4], start[4]);
    EXPECT_LT(two.intrinsics[3], -0.05);  // k1 moved most of the way from 0
    EXPECT_EQ(two.stage.k1, two.intrinsics[3]);
    EXPECT_EQ(two.stage.k2_before, 0.0);
    EXPECT_EQ(two.stage.gauge, "fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)");
    EXPECT_EQ(two.cameras[0].pose, input.cameras[0].pose);
    EXPECT_NE(two.log.find("[staged-ba:stage2] cams=6 pts="), std::string::npos) << two.log;
    EXPECT_NE(two.log.find(" k2:0->0 fixed_seed_cam_0"), std::string::npos) << two.log;

    // Stage 3 frees all five and lands on the lens.
    StagedBaInput after_two = input;
    after_two.cameras = two.cameras;
    after_two.points = two.points;
    const DistortionRun three = runStage(&runStage3, after_two, two.intrinsics, config);
    ASSERT_TRUE(three.stage.solver_solution_usable);
    // Focal length, k1, k2 and depth trade off a little against each other
    // under pixel noise; the lens is found to that trade-off.
    EXPECT_NEAR(three.intrinsics[3], kTrueK1, 0.015);
    EXPECT_NEAR(three.intrinsics[4], kTrueK2, 0.03);
    EXPECT_NEAR(three.intrinsics[0], start[0], 0.01 * start[0]);
    EXPECT_LT(three.stage.median_px, 0.5);
    for (std::size_t c = 0; c < three.cameras.size(); ++c) {
        EXPECT_LT(testing::centreDistance(three.cameras[c], made.input.cameras[c]), 0.1) << c << three.log;
    }
    // Every name of a stage problem item is the item's own.
    int observed = 0;
    StagedBaConfig observing = config;
    observing.solve_observer = [&observed](const ba::BaProblem& problem, const ba::BaSolveOptions& options,
                                           const ba::BaSolveResult&) {
        ++observed;
        EXPECT_EQ(options.max_iterations, 7);
        EXPECT_EQ(problem.parameterBlock(0).name, "intrinsics");
        EXPECT_EQ(problem.factors().back().name, "k2_prior");
        EXPECT_EQ(problem.factors().front().name.rfind("r_c", 0), 0U);
    };
    observing.stage4_max_iterations = 7;
    runStage(&runStage4, after_two, two.intrinsics, observing);
    EXPECT_EQ(observed, 1);
}

TEST(DistortionStages, StageFourFlagsItsResult) {
    const testing::StagedBaScene made = distortedScene();
    StagedBaConfig config = loosePriors();
    config.stage4_warn_max_abs_distortion = 0.0;  // any k1 at all
    config.stage4_warn_max_p95_px = 0.0;
    config.stage4_max_iterations = 1;
    const DistortionRun four = runStage(&runStage4, made.input, made.input.bootstrap_intrinsics, config);
    ASSERT_TRUE(four.stage.solver_solution_usable);
    EXPECT_EQ(four.stage.warnings, (std::vector<std::string>{"WARN_DISTORTION_RUNAWAY", "WARN_HIGH_REPROJECTION_TAIL",
                                                             "WARN_BA_TERMINATED_EARLY"}));
    EXPECT_NE(four.log.find(" warns:3 fixed_seed_cam_0"), std::string::npos) << four.log;
    EXPECT_EQ(four.log.find(" k1:"), std::string::npos);
}

TEST(DistortionStages, EarlyEndsAndFallbackGauge) {
    const testing::StagedBaScene made = distortedScene();
    const StagedBaConfig config;
    // Seed A off the reference pose: nothing is built, written or logged.
    StagedBaInput turned = made.input;
    turned.cameras[0].pose = {std::cos(0.5e-6), std::sin(0.5e-6), 0.0, 0.0, 0.0, 0.0, 0.0};
    const DistortionRun refused = runStage(&runStage3, turned, turned.bootstrap_intrinsics, config);
    EXPECT_EQ(refused.stage.warnings, std::vector<std::string>{"NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE"});
    EXPECT_TRUE(refused.cameras.empty());
    EXPECT_EQ(refused.log, "");

    // Per-image calibrations missing for an image.
    StagedBaConfig per_image = config;
    per_image.intrinsics_mode = 1;
    const DistortionRun missing = runStage(&runStage2, made.input, made.input.bootstrap_intrinsics, per_image);
    EXPECT_EQ(missing.stage.warnings, std::vector<std::string>{"MISSING_METASHAPE_CALIBRATION: image 0"});
    EXPECT_FALSE(missing.stage.solver_solution_usable);
    EXPECT_EQ(missing.log, "");

    // Seeds not among the cameras.
    StagedBaInput unseeded = made.input;
    unseeded.seed_image_a = 40;
    const DistortionRun two = runStage(&runStage2, unseeded, unseeded.bootstrap_intrinsics, config);
    EXPECT_EQ(two.stage.warnings.front(), "WARN_SEED_NOT_FOUND: falling back to local gauge");
    EXPECT_EQ(two.stage.gauge, "FALLBACK: fixed lowest-id + max-baseline");
    const DistortionRun three = runStage(&runStage3, unseeded, unseeded.bootstrap_intrinsics, config);
    EXPECT_EQ(three.stage.warnings.front(), "WARN_SEED_NOT_FOUND");
    EXPECT_EQ(three.stage.gauge, "FALLBACK");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
