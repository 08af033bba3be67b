#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/ba_problem.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using ImageGroups = std::unordered_map<std::int32_t, std::int32_t>;

SfmCalibrationGroup group(std::int32_t id, IntrinsicsFreeMask mask = focalK1IntrinsicsFreeMask()) {
    SfmCalibrationGroup g;
    g.group_id = id;
    g.calibration.width = 640;
    g.calibration.height = 480;
    g.calibration.f = 500.0 + id;
    g.calibration.cx = 1.5;
    g.calibration.k1 = -0.1;
    g.calibration.p4 = 0.01;
    g.free_mask = mask;
    return g;
}

TEST(FrameCalibrationBlocks, OneBlockPerGroupInAscendingIdOrder) {
    BaProblem problem;
    // A block added before keeps its id; the group blocks follow it.
    const double pose[7] = {1, 0, 0, 0, 0, 0, 0};
    problem.addParameterBlock(ParameterBlockType::PoseSE3, kNoManifold, pose, 7, false, "pose");
    FrameCalibrationBlocks blocks;
    const std::string error = addFrameCalibrationGroupBlocks(
        problem, {group(7), group(3, fixedIntrinsicsFreeMask())}, {10, 11, 12}, ImageGroups{{10, 7}, {11, 3}, {12, 7}},
        blocks);
    ASSERT_EQ(error, "");
    ASSERT_EQ(blocks.groups.size(), 2U);
    EXPECT_EQ(blocks.groups[0].group_id, 3);
    EXPECT_EQ(blocks.groups[1].group_id, 7);
    EXPECT_EQ(blocks.block_by_group, (std::unordered_map<std::int32_t, ParameterBlockId>{{3, 1}, {7, 2}}));
    EXPECT_EQ(blocks.group_by_image, (ImageGroups{{10, 7}, {11, 3}, {12, 7}}));

    const ParameterBlock& fixed = problem.parameterBlock(1);
    EXPECT_EQ(fixed.name, "frame_calibration_group_3");
    EXPECT_EQ(fixed.type, ParameterBlockType::IntrinsicsMetashapeFrame);
    EXPECT_TRUE(fixed.constant);
    EXPECT_EQ(fixed.values, (std::vector<double>{503.0, 1.5, 0, 0, 0, -0.1, 0, 0, 0, 0, 0, 0, 0.01}));
    EXPECT_EQ(problem.manifolds()[static_cast<std::size_t>(fixed.manifold)].name, "canonical_frame_calibration_group_3");
    EXPECT_EQ(problem.manifold(fixed.manifold).describe(), "Euclidean<13>");

    const ParameterBlock& free = problem.parameterBlock(2);
    EXPECT_EQ(free.name, "frame_calibration_group_7");
    EXPECT_FALSE(free.constant);
    const Manifold& manifold = problem.manifold(free.manifold);
    EXPECT_EQ(problem.manifolds()[static_cast<std::size_t>(free.manifold)].name, "canonical_frame_calibration_group_7");
    EXPECT_EQ(manifold.describe(), "FreezeSubset<Euclidean<13>>");
    ASSERT_EQ(manifold.LocalSize(), 2);
    // Only f and k1 move.
    std::vector<double> moved(13);
    const double delta[2] = {2.0, 0.5};
    manifold.Plus(free.values.data(), delta, moved.data());
    std::vector<double> expected = free.values;
    expected[0] += 2.0;
    expected[5] += 0.5;
    EXPECT_EQ(moved, expected);
    EXPECT_EQ(validateBaProblem(problem), "");

    EXPECT_EQ(findCalibrationGroupForImage(blocks, 11)->group_id, 3);
    EXPECT_EQ(calibrationBlockForImage(blocks, 12), 2);
    EXPECT_EQ(findCalibrationGroupForImage(blocks, 13), nullptr);
    EXPECT_EQ(calibrationBlockForImage(blocks, 13), std::nullopt);
}

TEST(FrameCalibrationBlocks, FixedVariantMakesEveryBlockConstant) {
    BaProblem problem;
    FrameCalibrationBlocks blocks;
    ASSERT_EQ(addFixedFrameCalibrationGroupBlocks(problem, {group(1, allIntrinsicsFreeMask()), group(2)}, {5, 6},
                                                  ImageGroups{{5, 1}, {6, 2}}, blocks),
              "");
    ASSERT_EQ(problem.parameterBlockCount(), 2U);
    for (const ParameterBlock& block : problem.parameterBlocks()) {
        EXPECT_TRUE(block.constant);
        EXPECT_EQ(problem.manifold(block.manifold).describe(), "Euclidean<13>");
    }
    // The recorded groups are the fixed copies.
    EXPECT_TRUE(allIntrinsicsFixed(blocks.groups[0].free_mask));
}

TEST(FrameCalibrationBlocks, RefusalsLeaveTheProblemAndOutputEmpty) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SfmCalibrationGroup narrow = group(4);
    narrow.calibration.width = 0;
    SfmCalibrationGroup flat = group(4);
    flat.calibration.height = 0;
    SfmCalibrationGroup no_focal = group(4);
    no_focal.calibration.f = 0.0;
    SfmCalibrationGroup nan_focal = group(4);
    nan_focal.calibration.f = nan;
    SfmCalibrationGroup nan_term = group(4);
    nan_term.calibration.p3 = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        std::vector<SfmCalibrationGroup> groups;
        std::vector<std::int32_t> images;
        ImageGroups mapping;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no_groups", {}, {1}, {{1, 4}}, "NO_FRAME_CALIBRATION_GROUPS"},
        {"no_images", {group(4)}, {}, {}, "NO_ACTIVE_CALIBRATION_CAMERAS"},
        {"negative_group", {group(4), group(-2)}, {1}, {{1, 4}}, "INVALID_FRAME_CALIBRATION_GROUP_ID"},
        {"width", {narrow}, {1}, {{1, 4}}, "INVALID_FRAME_CALIBRATION_GROUP: group 4"},
        {"height", {flat}, {1}, {{1, 4}}, "INVALID_FRAME_CALIBRATION_GROUP: group 4"},
        {"focal_zero", {no_focal}, {1}, {{1, 4}}, "INVALID_FRAME_CALIBRATION_GROUP: group 4"},
        {"focal_nan", {nan_focal}, {1}, {{1, 4}}, "INVALID_FRAME_CALIBRATION_GROUP: group 4"},
        {"term_infinite", {nan_term}, {1}, {{1, 4}}, "INVALID_FRAME_CALIBRATION_GROUP: group 4"},
        {"duplicate_group", {group(4), group(4)}, {1}, {{1, 4}}, "DUPLICATE_FRAME_CALIBRATION_GROUP: group 4"},
        {"negative_image", {group(4)}, {1, -1}, {{1, 4}}, "INVALID_ACTIVE_CALIBRATION_CAMERA_ID"},
        {"duplicate_image", {group(4)}, {4, 4}, {{4, 4}}, "DUPLICATE_ACTIVE_CALIBRATION_CAMERA: image 4"},
        {"unmapped_image", {group(4)}, {1, 2}, {{1, 4}}, "MISSING_FRAME_CALIBRATION_GROUP_MAPPING: image 2"},
        {"unknown_group", {group(4)}, {1}, {{1, 9}}, "UNKNOWN_FRAME_CALIBRATION_GROUP: image 1 group 9"},
        {"extra_mapping", {group(4)}, {1}, {{1, 4}, {2, 4}}, "EXTRA_FRAME_CALIBRATION_GROUP_MAPPING"},
        {"empty_group", {group(8), group(4), group(6)}, {1}, {{1, 4}},
         "EMPTY_ACTIVE_FRAME_CALIBRATION_GROUP: group 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BaProblem problem;
        FrameCalibrationBlocks blocks;
        blocks.group_by_image[99] = 1;  // stale content of a previous call
        EXPECT_EQ(addFrameCalibrationGroupBlocks(problem, c.groups, c.images, c.mapping, blocks), c.error);
        EXPECT_TRUE(blocks.groups.empty() && blocks.group_by_image.empty() && blocks.block_by_group.empty());
        EXPECT_EQ(problem.parameterBlockCount(), 0U);
        EXPECT_EQ(problem.manifoldCount(), 0U);
    }
}

TEST(IntrinsicsFreeMasks, NamedMasksAndOperations) {
    struct Case {
        const char* label;
        IntrinsicsFreeMask mask;
        std::vector<int> free;
    };
    const std::vector<Case> cases{
        {"fixed", fixedIntrinsicsFreeMask(), {}},
        {"focal", focalOnlyIntrinsicsFreeMask(), {0}},
        {"focal_k1", focalK1IntrinsicsFreeMask(), {0, 5}},
        {"focal_k1_k2", focalK1K2IntrinsicsFreeMask(), {0, 5, 6}},
        {"principal_affine", focalK1PrincipalAffineIntrinsicsFreeMask(), {0, 1, 2, 3, 4, 5}},
        {"high_radial", focalK1HighRadialIntrinsicsFreeMask(), {0, 5, 7, 8}},
        {"tangential_low", focalK1TangentialLowIntrinsicsFreeMask(), {0, 5, 9, 10}},
        {"tangential", focalK1TangentialIntrinsicsFreeMask(), {0, 5, 9, 10, 11, 12}},
        {"default", defaultIntrinsicsFreeMask(), {0, 1, 2, 5, 6, 7, 9, 10}},
        {"all", allIntrinsicsFreeMask(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(freeIntrinsicIndices(c.mask), c.free);
        EXPECT_EQ(allIntrinsicsFixed(c.mask), c.free.empty());
    }
    IntrinsicsFreeMask merged = focalOnlyIntrinsicsFreeMask();
    mergeIntrinsicsFreeMasks(merged, focalK1K2IntrinsicsFreeMask());
    EXPECT_EQ(freeIntrinsicIndices(merged), (std::vector<int>{0, 5, 6}));
    mergeIntrinsicsFreeMasks(merged, fixedIntrinsicsFreeMask());
    EXPECT_EQ(merged, focalK1K2IntrinsicsFreeMask());
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
