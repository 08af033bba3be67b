#include "algorithms/sfm/calibration_group_scout_run_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "algorithms/sfm/rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

TEST(CalibrationGroupScoutRunConfig, Core8ThreadsAndRunConfigurationFollowTheBudget) {
    const std::vector<std::pair<std::int32_t, std::int32_t>> threads = {{1, 1}, {16, 16}, {17, 16}, {64, 16}};
    for (const auto& [budget, expected] : threads) {
        EXPECT_EQ(productionCalibrationScoutCore8SolverThreads(budget), expected) << budget;
    }
    EXPECT_EQ(testing::failedCondition([] { productionCalibrationScoutCore8SolverThreads(0); }),
              "total_thread_budget >= 1");

    for (const auto& [budget, solver] : std::vector<std::pair<std::int32_t, std::int32_t>>{{32, 16}, {1, 1}}) {
        const IncrementalSfmConfig config = makeCalibrationScoutRunConfig(budget);
        EXPECT_EQ(config.total_thread_budget, budget);
        EXPECT_EQ(config.solver_threads, solver);
        EXPECT_EQ(config.track_id_layout, FeatureTrackIdLayout::OrderedOriginalIds);
        // Everything else is the standard profile's.
        IncrementalSfmConfig profile = makeStandaloneQualityIncrementalSfmExecutionProfile(budget).config;
        EXPECT_EQ(config.final_ba_flag, profile.final_ba_flag);
        EXPECT_EQ(config.required_intrinsics, profile.required_intrinsics);
        EXPECT_EQ(config.target_projections_per_camera, profile.target_projections_per_camera);
    }
    EXPECT_EQ(testing::failedCondition([] { makeCalibrationScoutRunConfig(0); }), "total_thread_budget >= 1");
}

TEST(CalibrationGroupScoutRunConfig, RefinementReplacesOneGroupOrNothing) {
    SfmCalibrationState state;
    for (std::int32_t id : {3, 7}) {
        SfmCalibrationGroup group;
        group.group_id = id;
        group.calibration.projection = CentralCameraProjection::Equidistant;
        group.calibration.width = 640;
        group.calibration.height = 480;
        group.calibration.f = 200.0 + id;
        state.groups.push_back(group);
    }
    state.group_by_image = {{0, 3}, {1, 7}};
    MetashapeFrameCalibration refined = state.groups[1].calibration;
    refined.f = 181.5;
    refined.k1 = -0.02;
    refined.cx = 321.0;

    SfmCalibrationState applied = state;
    applyCalibrationGroupScoutRefinement(&applied, 7, refined);
    EXPECT_EQ(applied.groups[1].calibration.f, 181.5);
    EXPECT_EQ(applied.groups[1].calibration.k1, -0.02);
    EXPECT_EQ(applied.groups[1].calibration.cx, 321.0);
    EXPECT_EQ(applied.groups[0].calibration.f, 203.0);
    EXPECT_EQ(applied.group_by_image, state.group_by_image);

    struct Case {
        const char* name;
        std::int32_t group;
        MetashapeFrameCalibration calibration;
    };
    MetashapeFrameCalibration other_projection = refined;
    other_projection.projection = CentralCameraProjection::Equisolid;
    MetashapeFrameCalibration other_size = refined;
    other_size.height = 481;
    const std::vector<Case> refused = {
        {"other projection", 7, other_projection},
        {"other size", 7, other_size},
        {"unknown group", 5, refined},
        {"negative group", -1, refined},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        SfmCalibrationState copy = state;
        EXPECT_FALSE(testing::failedCondition([&] {
                         applyCalibrationGroupScoutRefinement(&copy, c.group, c.calibration);
                     }).empty());
        EXPECT_EQ(copy.groups[1].calibration.f, 207.0);
    }
    EXPECT_EQ(testing::failedCondition([&] { applyCalibrationGroupScoutRefinement(nullptr, 7, refined); }),
              "calibration_state != nullptr && group_id >= 0");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
