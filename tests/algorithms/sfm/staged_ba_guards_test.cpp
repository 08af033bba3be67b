#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/staged_ba.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::failedCondition;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(IntrinsicsRunaway, Table) {
    struct Case {
        const char* name;
        double reference;
        double focal;
        double k1;
        double k2;
        double initial_cost;
        double final_cost;
        bool fallback;
        bool runaway;
    };
    const Case cases[] = {
        {"quiet stage", 1000.0, 1010.0, 0.01, -0.001, 10.0, 5.0, false, false},
        {"k1 beyond the limit", 1000.0, 1000.0, 0.51, 0.0, 10.0, 5.0, false, true},
        {"k2 beyond the limit", 1000.0, 1000.0, 0.0, -0.51, 10.0, 5.0, false, true},
        {"k1 at the limit", 1000.0, 1000.0, 0.5, 0.0, 10.0, 5.0, false, false},
        {"relative drift 0.299", 1000.0, 1299.0, 0.0, 0.0, 10.0, 5.0, false, false},
        {"relative drift 0.301", 1000.0, 1301.0, 0.0, 0.0, 10.0, 5.0, false, true},
        {"fallback limit 0.6", 1000.0, 1500.0, 0.0, 0.0, 10.0, 5.0, true, false},
        {"fallback limit exceeded", 1000.0, 1700.0, 0.0, 0.0, 10.0, 5.0, true, true},
        {"reference not above 1: absolute drift", 0.5, 0.9, 0.0, 0.0, 10.0, 5.0, false, true},
        {"hundredfold cost growth", 1000.0, 1000.0, 0.0, 0.0, 1.0, 100.5, false, true},
        {"initial cost 0 never grows", 1000.0, 1000.0, 0.0, 0.0, 0.0, 1e9, false, false},
        // Non-finite or non-positive results slip through every "greater
        // than" limit; they must still count as runaway.
        {"NaN focal", 1000.0, kNaN, 0.0, 0.0, 10.0, 5.0, false, true},
        {"NaN k1", 1000.0, 1000.0, kNaN, 0.0, 10.0, 5.0, false, true},
        {"infinite k2", 1000.0, 1000.0, 0.0, kInf, 10.0, 5.0, false, true},
        {"NaN final cost", 1000.0, 1000.0, 0.0, 0.0, 10.0, kNaN, false, true},
        {"NaN initial cost", 1000.0, 1000.0, 0.0, 0.0, kNaN, 5.0, false, true},
        {"zero focal within a wide fallback", 0.5, 0.0, 0.0, 0.0, 10.0, 5.0, true, true},
        {"negative focal", 0.2, -0.05, 0.0, 0.0, 10.0, 5.0, false, true},
    };
    for (const Case& c : cases) {
        StagedBaStageReport stage;
        stage.focal = c.focal;
        stage.k1 = c.k1;
        stage.k2 = c.k2;
        stage.initial_cost = c.initial_cost;
        stage.final_cost = c.final_cost;
        StagedBaConfig config;
        config.focal_from_max_dim_fallback = c.fallback;
        EXPECT_EQ(intrinsicsRunawayDetected(stage, c.reference, config), c.runaway) << c.name;
    }
}

FrameCalibrationGroup group(int id, double f, bool free_focal) {
    FrameCalibrationGroup g;
    g.group_id = id;
    g.calibration.width = 640;
    g.calibration.height = 480;
    g.calibration.f = f;
    g.calibration.cx = 320.0;
    g.calibration.cy = 240.0;
    g.free_mask[0] = free_focal;
    return g;
}

TEST(CalibrationProposal, CanonicalStateFromGroupsReportsAndCameras) {
    StagedBaInput input;
    input.calibration_group_by_image = {{4, 7}, {2, 3}, {9, 7}};
    const std::vector<FrameCalibrationGroup> before{group(3, 500.0, false), group(7, 800.0, false)};
    // After: group 7 moved its free focal, group 3 stayed fixed.
    const std::vector<FrameCalibrationGroup> after{group(7, 810.0, true), group(3, 500.0, false)};
    const std::vector<RegisteredCamera> cameras{{9, {}}, {2, {}}, {4, {}}};
    StagedBaStageReport last;
    StageCalibrationGroupReport seven;
    seven.group_id = 7;
    seven.selected = true;
    seven.status = "optimized";
    last.calibration_groups.push_back(seven);
    const CalibrationProposalState state =
        buildCanonicalCalibrationProposalState(input, before, after, cameras, {StagedBaStageReport{}, last});
    ASSERT_EQ(state.groups.size(), 2U);
    EXPECT_EQ(state.groups[0].group_id, 3);
    EXPECT_FALSE(state.groups[0].eligible);
    EXPECT_EQ(state.groups[0].decision, "fixed");
    EXPECT_EQ(state.groups[1].group_id, 7);
    EXPECT_TRUE(state.groups[1].eligible);
    EXPECT_EQ(state.groups[1].decision, "optimized");
    EXPECT_EQ(state.groups[1].before.f, 800.0);
    EXPECT_EQ(state.groups[1].candidate.f, 810.0);
    ASSERT_EQ(state.cameras.size(), 3U);
    EXPECT_EQ(state.cameras[0].image_id, 2);
    EXPECT_EQ(state.cameras[0].group_id, 3);
    EXPECT_EQ(state.cameras[2].image_id, 9);
    EXPECT_EQ(state.cameras[2].group_id, 7);
}

TEST(CalibrationProposal, UnmappedCamerasJoinTheOnlyGroupAndBrokenInputsFailChecks) {
    StagedBaInput input;  // no mapping at all
    const std::vector<RegisteredCamera> cameras{{1, {}}, {0, {}}};
    const CalibrationProposalState one =
        buildCanonicalCalibrationProposalState(input, {group(5, 500.0, false)}, {group(5, 500.0, false)}, cameras, {});
    ASSERT_EQ(one.cameras.size(), 2U);
    EXPECT_EQ(one.cameras[0].group_id, 5);
    EXPECT_EQ(one.groups[0].decision, "fixed");

    const std::vector<FrameCalibrationGroup> two{group(5, 500.0, false), group(6, 500.0, false)};
    EXPECT_EQ(failedCondition([&] { buildCanonicalCalibrationProposalState(input, two, two, cameras, {}); }),
              "assignment!=input.calibration_group_by_image.end() || one_group_compatibility");
    EXPECT_EQ(failedCondition([&] {
                  buildCanonicalCalibrationProposalState(input, {group(5, 500.0, false), group(5, 500.0, false)},
                                                         {group(5, 500.0, false)}, cameras, {});
              }),
              "inserted.second");
    EXPECT_EQ(failedCondition([&] {
                  buildCanonicalCalibrationProposalState(input, {group(5, 500.0, false)}, {group(6, 500.0, false)},
                                                         cameras, {});
              }),
              "before!=before_by_group.end()");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
