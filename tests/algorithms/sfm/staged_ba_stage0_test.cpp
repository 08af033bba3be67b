#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/staged_ba.h"
#include "rassert_capture.h"
#include "staged_ba_stage_scene.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;
using testing::makeStagedBaScene;

StagedBaInput routingInput(int cameras) {
    StagedBaInput input;
    for (int c = 0; c < cameras; ++c) {
        input.cameras.push_back(RegisteredCamera{c, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}});
    }
    return input;
}

PinholeCalibrationGroup pinholeGroup(int id, double f = 300.0) {
    return PinholeCalibrationGroup{id, {f, 160.0, 120.0, 0.0, 0.0}, {f, 160.0, 120.0, 0.0, 0.0}};
}

TEST(PinholeGroupRouting, RoutesValidatesAndRefuses) {
    // No group: one default group 0 with the bootstrap values, unvalidated.
    StagedBaInput input = routingInput(3);
    input.bootstrap_intrinsics = {0.0, 1.0, 2.0, 0.0, 0.0};
    PinholeGroupRouting routing;
    EXPECT_EQ(normalizePinholeGroupRouting(input, routing), "");
    ASSERT_EQ(routing.groups.size(), 1U);
    EXPECT_EQ(routing.groups[0].group_id, 0);
    EXPECT_EQ(routing.groups[0].current, input.bootstrap_intrinsics);
    EXPECT_EQ(routing.group_by_image.size(), 3U);

    struct Case {
        const char* name;
        std::function<void(StagedBaInput&)> edit;
        std::string error;
        std::size_t routed_groups;
    };
    const std::vector<Case> cases = {
        {"ascending ids", [](StagedBaInput&) {}, "", 2},
        {"invalid bootstrap after a valid group",
         [](StagedBaInput& in) { in.calibration_groups[0].bootstrap[0] = 0.0; },
         "INVALID_BOOTSTRAP_PINHOLE_CALIBRATION_GROUP: group 7", 1},
        {"NaN current k1", [](StagedBaInput& in) { in.calibration_groups[1].current[3] = std::nan(""); },
         "INVALID_CURRENT_PINHOLE_CALIBRATION_GROUP: group 3", 0},
        {"missing mapping", [](StagedBaInput& in) { in.cameras[1].image_id = -4; },
         "MISSING_CALIBRATION_GROUP_MAPPING: image -4", 2},
        {"unknown group", [](StagedBaInput& in) { in.calibration_group_by_image[2] = 5; },
         "UNKNOWN_CALIBRATION_GROUP: image 2 group 5", 2},
        {"extra mapping", [](StagedBaInput& in) { in.calibration_group_by_image[9] = 3; },
         "EXTRA_CALIBRATION_GROUP_MAPPING: mapped 4 cameras 3", 2},
        {"empty group", [](StagedBaInput& in) { in.calibration_group_by_image[1] = 3; },
         "EMPTY_CALIBRATION_GROUP: group 7", 2},
    };
    for (const Case& c : cases) {
        StagedBaInput grouped = routingInput(3);
        grouped.calibration_groups = {pinholeGroup(7), pinholeGroup(3)};
        grouped.calibration_group_by_image = {{0, 3}, {1, 7}, {2, 3}};
        c.edit(grouped);
        PinholeGroupRouting routed;
        EXPECT_EQ(normalizePinholeGroupRouting(grouped, routed), c.error) << c.name;
        ASSERT_EQ(routed.groups.size(), c.routed_groups) << c.name;
        if (c.routed_groups > 0) {
            EXPECT_EQ(routed.groups[0].group_id, 3) << c.name;
        }
    }

    StagedBaInput broken = routingInput(1);
    broken.calibration_groups = {pinholeGroup(-1)};
    EXPECT_EQ(failedCondition([&] { normalizePinholeGroupRouting(broken, routing); }), "group.group_id >= 0");
    broken.calibration_groups = {pinholeGroup(2), pinholeGroup(2)};
    EXPECT_EQ(failedCondition([&] { normalizePinholeGroupRouting(broken, routing); }), "inserted.second");
}

TEST(PinholeGroupRouting, PerImageBlocksNeedEveryCalibration) {
    const std::vector<RegisteredCamera> cameras = routingInput(2).cameras;
    FrameCameraCalibrations calibrations;
    calibrations[0].f = 300.0;
    ba::BaProblem problem;
    std::unordered_map<int, ba::ParameterBlockId> blocks{{5, 5}};
    EXPECT_EQ(addPerImageMetashapeCalibrationBlocks(problem, cameras, calibrations, blocks),
              "MISSING_METASHAPE_CALIBRATION: image 1");
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(problem.manifoldCount(), 0U);
    EXPECT_EQ(problem.parameterBlockCount(), 0U);
    calibrations[1].f = 310.0;
    EXPECT_EQ(addPerImageMetashapeCalibrationBlocks(problem, cameras, calibrations, blocks), "");
    ASSERT_EQ(blocks.size(), 2U);
    const ba::ParameterBlock& second = problem.parameterBlock(blocks.at(1));
    EXPECT_TRUE(second.constant);
    EXPECT_EQ(second.name, "intr_metashape_1");
    EXPECT_EQ(second.values[0], 310.0);
    EXPECT_EQ(problem.manifolds().front().name, "intr_metashape");
}

struct Stage0Run {
    StagedBaStageReport stage;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    std::vector<PinholeCalibrationGroup> groups;
    std::vector<FrameCalibrationGroup> frame_groups;
    std::string log;

    Stage0Run(const StagedBaInput& input, const StagedBaConfig& config) {
        testing::StreamCapture capture(std::cerr);
        stage = runStage0(input, config, cameras, points, groups, frame_groups);
        log = capture.text();
    }
};

void expectConvergedNearTruth(const Stage0Run& run, const StagedBaInput& truth) {
    ASSERT_TRUE(run.stage.solver_solution_usable) << run.stage.solver_message;
    EXPECT_LT(run.stage.final_cost, run.stage.initial_cost);
    EXPECT_LT(run.stage.median_px, 0.5);
    ASSERT_EQ(run.cameras.size(), truth.cameras.size());
    EXPECT_EQ(run.cameras[0].pose, truth.cameras[0].pose);  // seed A held bit for bit
    for (std::size_t c = 0; c < run.cameras.size(); ++c) {
        EXPECT_LT(testing::centreDistance(run.cameras[c], truth.cameras[c]), 0.05) << c;
    }
}

TEST(Stage0, ConvergesThroughTheDefaultPinholeGroup) {
    const testing::StagedBaScene made = makeStagedBaScene(testing::stageSceneOptions());
    StagedBaInput input = made.input;
    input.frame_calibration_groups.clear();
    testing::perturbReconstruction(input, 3);
    const Stage0Run run(input, StagedBaConfig{});
    expectConvergedNearTruth(run, made.input);
    EXPECT_EQ(run.stage.description, "Stage 0 — poses+points, fixed intrinsics, Huber loss");
    EXPECT_EQ(run.stage.gauge, "fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)");
    EXPECT_EQ(run.stage.focal_before, input.bootstrap_intrinsics[0]);
    EXPECT_EQ(run.stage.focal, input.bootstrap_intrinsics[0]);
    EXPECT_EQ(run.stage.calibration_blocks, 1);
    EXPECT_EQ(run.stage.calibration_block_dimension, 13);
    ASSERT_EQ(run.groups.size(), 1U);
    ASSERT_EQ(run.frame_groups.size(), 1U);
    // The pinhole group becomes a 1 x 1 frame camera with absolute
    // principal point.
    EXPECT_EQ(run.frame_groups[0].calibration.width, 1);
    EXPECT_EQ(run.frame_groups[0].calibration.cx, input.bootstrap_intrinsics[1]);
    ASSERT_EQ(run.stage.calibration_groups.size(), 1U);
    const StageCalibrationGroupReport& group = run.stage.calibration_groups[0];
    EXPECT_EQ(group.cameras, 6);
    EXPECT_EQ(group.factor_observations, run.stage.active_observations + run.stage.downweighted_observations);
    EXPECT_EQ(group.free_intrinsics, "none");
    EXPECT_NE(run.log.find("[staged-ba:stage0-group] group_id=0 cameras=6 factor_observations="), std::string::npos);
    EXPECT_NE(run.log.find(" free_dimensions=none fixed_dimensions=f,principal_x,principal_y,b1,b2,k1,k2,k3,k4,p1,p2,"
                           "p3,p4\n[staged-ba:stage0] cams=6 pts="),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find(" calibration_blocks=1 calibration_block_dimension=13 cost:"), std::string::npos);
    EXPECT_NE(run.log.find(" initial_gate_rejected:0 initial_gate_px:0 "), std::string::npos);
    EXPECT_NE(run.log.find(" fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)\n"), std::string::npos);
}

// Two pinhole groups that continue two frame groups of the same ids, as the
// engine hands them over: the frame groups keep their image size and
// projection and take the pinhole values.
TEST(Stage0, PinholeGroupsContinueFrameGroupsOfTheSameId) {
    const testing::StagedBaScene made = makeStagedBaScene(testing::stageSceneOptions());
    StagedBaInput input = made.input;
    const test_support::SceneCamera& camera = made.scene.cameras.front();
    input.frame_calibration_groups = {testing::sceneFrameGroup(camera, 0), testing::sceneFrameGroup(camera, 1)};
    input.frame_calibration_groups[1].calibration.f = 1.0;  // stale: the pinhole group's current value wins
    for (const RegisteredCamera& c : input.cameras) {
        input.calibration_group_by_image[c.image_id] = c.image_id % 2;
    }
    const PinholeIntrinsicsValues truth{camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    input.calibration_groups = {PinholeCalibrationGroup{1, truth, truth}, PinholeCalibrationGroup{0, truth, truth}};
    testing::perturbReconstruction(input, 5);
    const Stage0Run run(input, StagedBaConfig{});
    EXPECT_TRUE(run.stage.warnings.empty() || run.stage.warnings.front().find("DUPLICATE") == std::string::npos)
        << run.stage.warnings.front();
    expectConvergedNearTruth(run, made.input);
    EXPECT_EQ(run.stage.calibration_blocks, 2);
    ASSERT_EQ(run.frame_groups.size(), 2U);
    for (const FrameCalibrationGroup& group : run.frame_groups) {
        EXPECT_EQ(group.calibration.width, camera.width);
        EXPECT_EQ(group.calibration.height, camera.height);
        EXPECT_EQ(group.calibration.f, camera.focal_px);
    }
    ASSERT_EQ(run.stage.calibration_groups.size(), 2U);
    EXPECT_EQ(run.stage.calibration_groups[0].cameras, 3);
    EXPECT_EQ(run.stage.calibration_groups[1].cameras, 3);
    // Two groups: the single-intrinsics fields keep their initial values.
    EXPECT_EQ(run.stage.focal_before, 0.0);
    EXPECT_EQ(run.stage.focal, 0.0);
    EXPECT_EQ(run.groups.size(), 2U);
}

TEST(Stage0, FrameCalibrationGroupsAndRefusals) {
    const testing::StagedBaScene made = makeStagedBaScene(testing::stageSceneOptions());
    StagedBaInput input = made.input;
    testing::perturbReconstruction(input, 7);
    StagedBaConfig config;
    config.intrinsics_mode = 1;
    const Stage0Run run(input, config);
    expectConvergedNearTruth(run, made.input);
    EXPECT_TRUE(run.groups.empty());
    ASSERT_EQ(run.stage.calibration_groups.size(), 1U);
    EXPECT_EQ(run.stage.calibration_groups[0].initial[0], made.scene.cameras.front().focal_px);
    EXPECT_EQ(run.frame_groups[0].calibration.width, made.scene.cameras.front().width);

    // A camera without a group ends the stage before any solve, outputs
    // untouched.
    StagedBaInput unmapped = input;
    unmapped.calibration_group_by_image.erase(4);
    const Stage0Run refused(unmapped, config);
    EXPECT_EQ(refused.stage.warnings, std::vector<std::string>{"MISSING_FRAME_CALIBRATION_GROUP_MAPPING: image 4"});
    EXPECT_FALSE(refused.stage.solver_solution_usable);
    EXPECT_TRUE(refused.cameras.empty());
    EXPECT_TRUE(refused.log.empty());

    // Pinhole routing errors end it the same way.
    StagedBaInput bad_group = input;
    bad_group.calibration_groups = {pinholeGroup(0, -1.0)};
    const Stage0Run routed(bad_group, StagedBaConfig{});
    EXPECT_EQ(routed.stage.warnings,
              std::vector<std::string>{"INVALID_BOOTSTRAP_PINHOLE_CALIBRATION_GROUP: group 0"});
    EXPECT_TRUE(routed.frame_groups.empty());
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
