#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/staged_ba.h"
#include "rassert_capture.h"
#include "staged_ba_stage_scene.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::makeStagedBaScene;

struct ScheduleRun {
    StagedBaResult result;
    std::string log;
};

ScheduleRun runSchedule(const StagedBaInput& input, const StagedBaConfig& config) {
    ScheduleRun run;
    testing::StreamCapture capture(std::cerr);
    run.result = runStagedBA(input, config);
    run.log = capture.text();
    return run;
}

std::vector<int> stageIndices(const StagedBaResult& result) {
    std::vector<int> indices;
    for (const StagedBaStageReport& report : result.stage_reports) {
        indices.push_back(report.stage_index);
    }
    return indices;
}

testing::StagedBaScene scheduleScene() { return makeStagedBaScene(testing::stageSceneOptions(31)); }

TEST(StagedBundleAdjustment, RefusesTooSmallInputs) {
    const StagedBaInput input = scheduleScene().input;
    StagedBaInput one_camera = input;
    one_camera.cameras.resize(1);
    const ScheduleRun cameras = runSchedule(one_camera, StagedBaConfig{});
    EXPECT_EQ(cameras.result.reason, "INSUFFICIENT_CAMERAS");
    EXPECT_EQ(cameras.result.status, 2);
    EXPECT_TRUE(cameras.result.stage_reports.empty());
    EXPECT_EQ(cameras.log.rfind("[staged-ba:active-config] cameras=1 points=", 0), 0U);
    EXPECT_NE(cameras.log.find(" hard_reject_nonfinite=1 hard_reject_nonpositive_focal=1 production_default=1\n"),
              std::string::npos);
    StagedBaInput two_points = input;
    two_points.points.resize(2);
    EXPECT_EQ(runSchedule(two_points, StagedBaConfig{}).result.reason, "INSUFFICIENT_POINTS");

    // Stage 0 that cannot run fails the call with its own warning.
    StagedBaInput turned = input;
    turned.cameras[0].pose = {std::cos(0.5e-6), std::sin(0.5e-6), 0.0, 0.0, 0.0, 0.0, 0.0};
    const ScheduleRun refused = runSchedule(turned, StagedBaConfig{});
    EXPECT_EQ(refused.result.status, 6);
    EXPECT_EQ(refused.result.reason, "NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE");
    EXPECT_EQ(refused.result.stage_reports.size(), 1U);
    EXPECT_TRUE(refused.result.cameras.empty());
}

// One set of pinhole intrinsics through a distorted lens: Stage 0, the
// grouped focal stage, then Stages 2, 3 and 4, which recover the lens.
TEST(StagedBundleAdjustment, SingleIntrinsicsRunEveryStage) {
    testing::StagedBaScene made = scheduleScene();
    testing::distortKeypoints(made, -0.12, 0.05);
    StagedBaInput input = made.input;
    testing::perturbReconstruction(input, 13, 0.002, 0.01);
    StagedBaConfig config;
    config.stage2_k1_prior_sigma = 1.0;
    config.distortion_prior_sigma = 1.0;
    config.min_group_observations = 10;
    const ScheduleRun run = runSchedule(input, config);
    ASSERT_TRUE(run.result.success) << run.result.reason;
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(stageIndices(run.result), (std::vector<int>{0, 1, 2, 3, 4}));
    for (const StagedBaStageReport& report : run.result.stage_reports) {
        EXPECT_FALSE(report.rejected) << report.stage_index;
    }
    EXPECT_NEAR(run.result.intrinsics[3], -0.12, 0.01);
    EXPECT_EQ(run.result.cameras[0].pose, input.cameras[0].pose);
    EXPECT_LT(run.result.stage_reports.back().median_px, 0.5);
    EXPECT_EQ(run.log.find("STOP after canonical"), std::string::npos);
    EXPECT_GT(run.result.elapsed_ms, 0.0);
}

TEST(StagedBundleAdjustment, SkipsTheIntrinsicsStages) {
    const StagedBaInput input = scheduleScene().input;
    struct Case {
        const char* name;
        std::function<void(StagedBaConfig&)> edit;
        std::vector<int> stages;
        std::string warning;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"requested", [](StagedBaConfig& c) { c.skip_intrinsics_stages = true; }, {0}, "",
         "[staged-ba] SKIP intrinsics stages: skip_intrinsics_stages=true (intrinsics frozen at bootstrap)\n"},
        {"fallback focal", [](StagedBaConfig& c) { c.focal_from_max_dim_fallback = true; }, {0},
         "WARN_INTRINSICS_REFINEMENT_SKIPPED_FALLBACK", "SKIP intrinsics stages: focal source is max_dim_fallback"},
        {"too few observations", [](StagedBaConfig& c) { c.min_observations_for_intrinsics = 1000000; }, {0},
         "WARN_INSUFFICIENT_OBSERVATIONS_FOR_INTRINSICS=", " < threshold=1000000\n"},
        {"too few cameras for distortion", [](StagedBaConfig& c) { c.min_cameras_for_distortion = 10; }, {0, 1},
         "WARN_DISTORTION_UNOBSERVABLE=6_required=10",
         "[staged-ba] SKIP distortion stages (2-4): registered cameras=6 < threshold=10\n"},
    };
    for (const Case& c : cases) {
        StagedBaConfig config;
        c.edit(config);
        const ScheduleRun run = runSchedule(input, config);
        EXPECT_TRUE(run.result.success) << c.name;
        EXPECT_EQ(stageIndices(run.result), c.stages) << c.name;
        if (!c.warning.empty()) {
            EXPECT_EQ(run.result.stage_reports.back().warnings.back().rfind(c.warning, 0), 0U) << c.name;
        }
        EXPECT_NE(run.log.find(c.line), std::string::npos) << c.name << "\n" << run.log;
    }
}

// Calibration groups climb the ladder 0, 1, 7 and stop there; the proposal
// is built from the last grouped stage.
TEST(StagedBundleAdjustment, CalibrationGroupsClimbTheCanonicalLadder) {
    const testing::StagedBaScene made = scheduleScene();
    StagedBaInput input = made.input;
    input.calibration_groups = {PinholeCalibrationGroup{0, input.bootstrap_intrinsics, input.bootstrap_intrinsics}};
    StagedBaConfig config;
    config.canonical_mask_target = 7;
    config.min_group_observations = 10;
    const ScheduleRun run = runSchedule(input, config);
    ASSERT_TRUE(run.result.success) << run.result.reason;
    EXPECT_EQ(stageIndices(run.result), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_NE(run.result.stage_reports[1].description.find("grouped intrinsics focal"), std::string::npos);
    EXPECT_NE(run.result.stage_reports[2].description.find("grouped intrinsics focal_k1"), std::string::npos);
    EXPECT_NE(run.result.stage_reports[3].description.find("core8_f_cx_cy_k1_k2_k3_p1_p2"), std::string::npos);
    EXPECT_NE(run.log.find("[staged-ba] grouped-intrinsics: group_count=1 canonical_mask_runner=enabled target=7\n"),
              std::string::npos);
    EXPECT_NE(run.log.find("[staged-ba] STOP after canonical grouped intrinsics stage=3\n"), std::string::npos);
    ASSERT_EQ(run.result.calibration_proposal.groups.size(), 1U);
    EXPECT_EQ(run.result.optimized_frame_calibration_groups.size(), 1U);
    EXPECT_EQ(run.result.optimized_frame_calibration_groups[0].calibration.width, made.scene.cameras[0].width);
}

// Explicit masks after a focal-only continuation stage with its own budget;
// the two mask maps must match.
TEST(StagedBundleAdjustment, ExplicitMasksAfterAFocalContinuation) {
    StagedBaInput input = scheduleScene().input;
    input.calibration_groups = {PinholeCalibrationGroup{0, input.bootstrap_intrinsics, input.bootstrap_intrinsics}};
    StagedBaConfig config;
    config.min_group_observations = 10;
    config.explicit_group_free_masks = {{0, focalK1K2IntrinsicsFreeMask()}};
    config.focal_only_before_explicit_masks = true;
    config.focal_continuation_max_iterations = 5;
    const ScheduleRun run = runSchedule(input, config);
    ASSERT_TRUE(run.result.success) << run.result.reason;
    EXPECT_EQ(stageIndices(run.result), (std::vector<int>{0, 1, 2}));
    EXPECT_NE(run.log.find("[staged-ba] focal-continuation-budget stage=1 selected=5 requested=5 "
                           "ordinary_intrinsics=100 inherited=0 scope=existing_focal_continuation_only seed=2391\n"),
              std::string::npos);
    // The scene's observations reach too little of the image circle to
    // free k1 and k2: the group stays frozen in the explicit-mask stage.
    const StageCalibrationGroupReport& group = run.result.stage_reports[2].calibration_groups[0];
    EXPECT_EQ(group.status, "frozen_insufficient_evidence");
    ASSERT_FALSE(group.notes.empty());
    EXPECT_EQ(group.notes[0].rfind("GROUPED_INTRINSICS_FROZEN target=heterogeneous_selected_masks cameras=6 ", 0), 0U);
    EXPECT_EQ(run.result.stage_reports[1].calibration_groups[0].status, "optimized");
    EXPECT_NE(run.log.find("STOP after canonical grouped intrinsics stage=2\n"), std::string::npos);

    config.explicit_focal_only_group_free_masks = {{0, focalOnlyIntrinsicsFreeMask()},
                                                   {1, focalOnlyIntrinsicsFreeMask()}};
    EXPECT_EQ(testing::failedCondition([&] { runSchedule(input, config); }),
              "config.explicit_focal_only_group_free_masks.empty() || "
              "config.explicit_focal_only_group_free_masks.size()== config.explicit_group_free_masks.size()");
    config.focal_continuation_max_iterations = -1;
    EXPECT_EQ(testing::failedCondition([&] { runSchedule(input, config); }),
              "config.focal_continuation_max_iterations >= 0");
}

// Stages 2 to 4 are judged on everything they return: an unusable solve,
// and a runaway that includes non-finite values anywhere in the
// intrinsics or the cost and a focal length that is not positive.
TEST(StagedBundleAdjustment, GuardedStageVerdicts) {
    const StagedBaConfig config;
    StagedBaStageReport sound;
    sound.solver_solution_usable = true;
    sound.initial_cost = 10.0;
    sound.final_cost = 5.0;
    sound.focal = 1000.0;
    const PinholeIntrinsicsValues intrinsics{1000.0, 320.0, 240.0, 0.0, 0.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(StagedBaStageReport&, PinholeIntrinsicsValues&)> edit;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"sound", [](auto&, auto&) {}, ""},
        {"unusable", [](auto& r, auto&) { r.solver_solution_usable = false; }, "REJECTED_SOLVER_SOLUTION_UNUSABLE"},
        {"NaN focal", [&](auto& r, auto& i) { r.focal = i[0] = nan; }, "REJECTED_INTRINSICS_RUNAWAY"},
        {"NaN k1", [&](auto& r, auto& i) { r.k1 = i[3] = nan; }, "REJECTED_INTRINSICS_RUNAWAY"},
        {"NaN cost", [&](auto& r, auto&) { r.final_cost = nan; }, "REJECTED_INTRINSICS_RUNAWAY"},
        {"zero focal", [](auto& r, auto& i) { r.focal = i[0] = 0.0; }, "REJECTED_INTRINSICS_RUNAWAY"},
        {"NaN principal point", [&](auto&, auto& i) { i[1] = nan; }, "REJECTED_INTRINSICS_RUNAWAY"},
        {"infinite cy", [](auto&, auto& i) { i[2] = std::numeric_limits<double>::infinity(); },
         "REJECTED_INTRINSICS_RUNAWAY"},
        {"focal drift", [](auto& r, auto&) { r.focal = 1301.0; }, "REJECTED_INTRINSICS_RUNAWAY"},
    };
    for (const Case& c : cases) {
        StagedBaStageReport report = sound;
        PinholeIntrinsicsValues out = intrinsics;
        c.edit(report, out);
        EXPECT_EQ(distortionStageRejection(report, out, 1000.0, config), c.verdict) << c.name;
    }
}

TEST(StagedBundleAdjustment, ThreeSigmaRefit) {
    const testing::StagedBaScene made = scheduleScene();
    StagedBaInput input = made.input;
    // A few gross outliers among the keypoints.
    int shifted = 0;
    for (std::size_t t = 0; t < input.tracks.size(); t += 7) {
        const FeatureTrackObservation& o = input.tracks[t].observations.back();
        KeypointPixel pixel = *input.keypoints.pixel(o.image_index, o.keypoint_index);
        pixel[0] += 9.0;
        input.keypoints.insert(o.image_index, o.keypoint_index, pixel);
        ++shifted;
    }
    StagedBaConfig config;
    config.skip_intrinsics_stages = true;
    config.post_ba_three_sigma_refit = true;
    const ScheduleRun run = runSchedule(input, config);
    ASSERT_TRUE(run.result.success) << run.result.reason;
    const PostBaThreeSigmaSummary& summary = run.result.post_three_sigma;
    EXPECT_TRUE(summary.requested);
    EXPECT_TRUE(summary.accepted);
    EXPECT_EQ(summary.verdict, "THREE_SIGMA_REFIT_ACCEPTED");
    EXPECT_GE(summary.removed, shifted * 3 / 4);
    EXPECT_GT(summary.refit_ms, 0.0);
    EXPECT_DOUBLE_EQ(run.result.elapsed_ms, summary.refit_ms + summary.first_pass_ms);
    // The refit ran the schedule once more on the filtered tracks.
    EXPECT_EQ(stageIndices(run.result), std::vector<int>{0});
    EXPECT_NE(run.log.find("[staged-ba:post-three-sigma] summary statistic=median_plus_scaled_mad multiplier=3 "),
              std::string::npos);
    EXPECT_NE(run.log.find("[staged-ba:post-three-sigma] camera image_id=0 samples="), std::string::npos);
    ASSERT_EQ(run.result.calibration_proposal.groups.size(), 1U);

    // Nothing measurable, nothing removed: the first pass stands.
    StagedBaInput unmapped = input;
    unmapped.calibration_group_by_image.clear();
    const ScheduleRun plain = runSchedule(unmapped, config);
    ASSERT_TRUE(plain.result.success);
    EXPECT_EQ(plain.result.post_three_sigma.verdict, "NO_THREE_SIGMA_OUTLIERS");
    EXPECT_EQ(plain.result.post_three_sigma.refit_ms, 0.0);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
