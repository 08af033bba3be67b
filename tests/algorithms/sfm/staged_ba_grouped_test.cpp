#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/staged_ba.h"
#include "staged_ba_stage_scene.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::makeStagedBaScene;

// The working state after Stage 0 of a reconstruction with one calibration
// group whose focal length starts 3 % short of the lens.
struct GroupedState {
    StagedBaInput input;
    double true_focal = 0.0;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    std::vector<PinholeCalibrationGroup> groups;
    std::vector<FrameCalibrationGroup> frame_groups;
    PinholeIntrinsicsValues intrinsics{};
    int counter = 1;
    StagedBaResult result;

    GroupedState() {
        const testing::StagedBaScene made = makeStagedBaScene(testing::stageSceneOptions(23));
        input = made.input;
        const test_support::SceneCamera& camera = made.scene.cameras.front();
        true_focal = camera.focal_px;
        const PinholeIntrinsicsValues start{0.97 * camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
        input.bootstrap_intrinsics = start;
        input.calibration_groups = {PinholeCalibrationGroup{0, start, start}};
        testing::StreamCapture quiet(std::cerr);
        const StagedBaStageReport stage0 = runStage0(input, StagedBaConfig{}, cameras, points, groups, frame_groups);
        EXPECT_TRUE(stage0.solver_solution_usable) << (stage0.warnings.empty() ? "" : stage0.warnings.front());
        if (!groups.empty()) {
            intrinsics = groups.front().current;
        }
    }

    GroupedIntrinsicsStageContext context(const StagedBaConfig& config) {
        return GroupedIntrinsicsStageContext{cameras, points, groups, frame_groups, intrinsics,
                                             input,   config, counter, result};
    }
};

StagedBaConfig enoughEvidence() {
    StagedBaConfig config;
    config.min_group_observations = 10;
    return config;
}

void expectSameFrameGroups(const std::vector<FrameCalibrationGroup>& a, const std::vector<FrameCalibrationGroup>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].group_id, b[i].group_id);
        EXPECT_EQ(a[i].calibration.projection, b[i].calibration.projection);
        EXPECT_EQ(a[i].calibration.width, b[i].calibration.width);
        EXPECT_EQ(a[i].calibration.height, b[i].calibration.height);
        EXPECT_EQ(frameIntrinsicsValues(a[i].calibration), frameIntrinsicsValues(b[i].calibration));
        EXPECT_EQ(a[i].free_mask, b[i].free_mask);
    }
}

TEST(GroupedIntrinsicsStage, AcceptedFocalStageMovesTheGroupOnly) {
    GroupedState state;
    ASSERT_EQ(state.groups.size(), 1U);
    const StagedBaConfig config = enoughEvidence();
    GroupedIntrinsicsStageContext context = state.context(config);
    const PinholeIntrinsicsValues single = state.intrinsics;
    testing::StreamCapture capture(std::cerr);
    ASSERT_TRUE(runGroupedIntrinsicsStage(context, 0, {}, false));
    const StagedBaStageReport& stage = state.result.stage_reports.back();
    EXPECT_EQ(stage.stage_index, 1);
    EXPECT_EQ(state.counter, 2);
    EXPECT_EQ(stage.description, "Stage 1 — canonical grouped intrinsics focal");
    ASSERT_EQ(stage.calibration_groups.size(), 1U);
    EXPECT_EQ(stage.calibration_groups[0].status, "optimized");
    EXPECT_EQ(stage.calibration_groups[0].free_intrinsics, "f");
    // The focal length found the lens; the group, its frame calibration and
    // the report carry it, the single intrinsics do not.
    EXPECT_NEAR(state.groups[0].current[0], state.true_focal, 0.005 * state.true_focal);
    EXPECT_EQ(state.frame_groups[0].calibration.f, state.groups[0].current[0]);
    EXPECT_EQ(stage.focal, state.groups[0].current[0]);
    EXPECT_EQ(state.intrinsics, single);
    EXPECT_TRUE(state.frame_groups[0].free_mask[0]);
    EXPECT_FALSE(state.frame_groups[0].free_mask[5]);
    ASSERT_EQ(state.result.grouped_stage_snapshots.size(), 1U);
    EXPECT_EQ(state.result.grouped_stage_snapshots[0].target, 0);
    EXPECT_EQ(state.result.grouped_stage_snapshots[0].name, stage.description);
    EXPECT_NE(capture.text().find("[staged-ba:stage1] cams=6 "), std::string::npos);
    EXPECT_NE(capture.text().find(" free_mask=focal cost:"), std::string::npos);
    EXPECT_NE(capture.text().find(" groups=1 [g0:optimized f="), std::string::npos);
}

// A failing gate rolls the whole stage back: cameras, points, groups, frame
// groups and the single intrinsics come back bit for bit; the stage index is
// used up and its report kept.
TEST(GroupedIntrinsicsStage, RollbackRestoresEverythingBitForBit) {
    GroupedState state;
    ASSERT_EQ(state.groups.size(), 1U);
    StagedBaConfig config = enoughEvidence();
    config.accept_unbounded_calibration = false;
    config.max_group_focal_relative_change = 1e-6;
    const std::vector<RegisteredCamera> cameras = state.cameras;
    const std::vector<TriangulatedPoint> points = state.points;
    const std::vector<PinholeCalibrationGroup> groups = state.groups;
    const std::vector<FrameCalibrationGroup> frame_groups = state.frame_groups;
    const PinholeIntrinsicsValues intrinsics = state.intrinsics;
    GroupedIntrinsicsStageContext context = state.context(config);
    testing::StreamCapture capture(std::cerr);
    EXPECT_FALSE(runGroupedIntrinsicsStage(context, 0, {}, false));

    ASSERT_EQ(state.cameras.size(), cameras.size());
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        EXPECT_EQ(state.cameras[c].pose, cameras[c].pose) << c;
    }
    ASSERT_EQ(state.points.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(state.points[i].xyz, points[i].xyz) << i;
    }
    ASSERT_EQ(state.groups.size(), 1U);
    EXPECT_EQ(state.groups[0].current, groups[0].current);
    EXPECT_EQ(state.groups[0].bootstrap, groups[0].bootstrap);
    expectSameFrameGroups(state.frame_groups, frame_groups);
    EXPECT_EQ(state.intrinsics, intrinsics);

    EXPECT_EQ(state.counter, 2);
    EXPECT_TRUE(state.result.grouped_stage_snapshots.empty());
    ASSERT_EQ(state.result.stage_reports.size(), 1U);
    const StagedBaStageReport& stage = state.result.stage_reports[0];
    EXPECT_TRUE(stage.rejected);
    EXPECT_EQ(stage.calibration_groups[0].status, "rollback_required");
    EXPECT_EQ(stage.warnings.back(), "REJECTED_GROUP_CALIBRATION_BOUND_TARGET=0");
    EXPECT_EQ(stage.warnings[stage.warnings.size() - 2], "GROUP_0_focal_rollback_required");
    EXPECT_EQ(stage.focal, intrinsics[0]);
    const std::string log = capture.text();
    EXPECT_NE(log.find("[staged-ba:calibration-gate] CALIBRATION_BOUND_REJECT stage_index=1 target=focal group_id=0 "),
              std::string::npos);
    EXPECT_NE(log.find(" REJECTED fixed_seed_cam_0"), std::string::npos);
    EXPECT_NE(log.find("[staged-ba] REJECT grouped stage=1 reason=GROUP_CALIBRATION_BOUND_TARGET=0 "
                       "restored_complete_pre_stage_state\n"),
              std::string::npos);
}

TEST(GroupedIntrinsicsStage, StopsBeforeSolvingWithoutAMask) {
    GroupedState state;
    ASSERT_EQ(state.groups.size(), 1U);
    const StagedBaConfig config = enoughEvidence();
    GroupedIntrinsicsStageContext context = state.context(config);
    testing::StreamCapture capture(std::cerr);
    EXPECT_FALSE(runGroupedIntrinsicsStage(context, 8, {{5, allIntrinsicsFreeMask()}}, false));
    const StagedBaStageReport& stage = state.result.stage_reports.back();
    EXPECT_EQ(stage.description, "Stage 1 — canonical grouped intrinsics heterogeneous_selected_masks");
    EXPECT_EQ(stage.warnings, (std::vector<std::string>{"MISSING_EXPLICIT_FREE_MASK_FOR_GROUP=0",
                                                        "REJECTED_SOLVER_SOLUTION_UNUSABLE"}));
    // No summary line, only the rejection.
    EXPECT_EQ(capture.text().find("[staged-ba:stage1]"), std::string::npos);
    EXPECT_NE(capture.text().find("reason=SOLVER_SOLUTION_UNUSABLE"), std::string::npos);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
