#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "base/rassert/rassert.h"
#include "base/selection/selection_grid.h"

namespace kestrivan::algorithms {
namespace {

using base::rassert::RuntimeAssertError;

SiftKeypoint keypointAt(float x, float y, float scale = 1.0F, float response = 1.0F) {
    SiftKeypoint keypoint;
    keypoint.x = x;
    keypoint.y = y;
    keypoint.scale = scale;
    keypoint.response = response;
    return keypoint;
}

// Centre of cell (column, row) of the 23 x 23 grid of a 1000 x 1000 image.
SiftKeypoint inCell(int column, int row, float scale = 1.0F, float response = 1.0F) {
    const float cell = 1000.0F / 23.0F;
    return keypointAt((static_cast<float>(column) + 0.5F) * cell, (static_cast<float>(row) + 0.5F) * cell, scale,
                      response);
}

std::vector<std::size_t> iota(std::size_t n) {
    std::vector<std::size_t> v(n);
    std::iota(v.begin(), v.end(), std::size_t{0});
    return v;
}

TEST(SelectionGrid, ShapeFollowsTheAspectRatio) {
    const struct {
        double width;
        double height;
        std::int32_t columns;
        std::int32_t rows;
    } cases[] = {
        {1000, 1000, 23, 23}, {4000, 3000, 26, 20}, {3000, 4000, 20, 26}, {1920, 1080, 30, 18},
        {500, 1000, 16, 32},  {4000, 1000, 45, 12}, {1, 1001, 1, 512},    {1, 400, 1, 512},
    };
    for (const auto& c : cases) {
        const base::selection::SelectionGridShape shape = base::selection::selectionGridShape(c.width, c.height);
        EXPECT_EQ(shape.columns, c.columns) << c.width << "x" << c.height;
        EXPECT_EQ(shape.rows, c.rows) << c.width << "x" << c.height;
    }
}

TEST(SpatialKeypointSelection, NoCutKeepsAscendingOrderAfterMembershipCheck) {
    const std::vector<SiftKeypoint> keypoints = {keypointAt(1, 1), keypointAt(2, 2), keypointAt(3, 3)};
    const std::vector<std::uint8_t> membership = {0, 1, 0};
    for (const std::int32_t limit : {0, -4, 3, 100}) {
        EXPECT_EQ(selectSpatiallyBalancedKeypointIndices(keypoints, 10, 10, limit, membership), iota(3)) << limit;
    }
    // Even keypoints outside the image pass when nothing is cut.
    const std::vector<SiftKeypoint> outside = {keypointAt(50, 50)};
    EXPECT_EQ(selectSpatiallyBalancedKeypointIndices(outside, 10, 10, 5, {}), iota(1));

    const std::vector<std::uint8_t> short_membership = {0, 1};
    const std::vector<std::uint8_t> bad_value = {0, 2, 0};
    EXPECT_THROW(selectSpatiallyBalancedKeypointIndices(keypoints, 10, 10, 0, short_membership), RuntimeAssertError);
    EXPECT_THROW(selectSpatiallyBalancedKeypointIndices(keypoints, 10, 10, 0, bad_value), RuntimeAssertError);
    EXPECT_THROW(selectSpatiallyBalancedKeypointIndices(keypoints, 0, 10, 0, {}), RuntimeAssertError);
}

TEST(SpatialKeypointSelection, PriorityGroupIsServedFirst) {
    std::vector<SiftKeypoint> keypoints;
    for (int i = 0; i < 10; ++i) {
        keypoints.push_back(keypointAt(10.0F + 90.0F * static_cast<float>(i), 500.0F));
    }
    const std::vector<std::uint8_t> membership = {0, 0, 1, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<std::size_t> selected = selectSpatiallyBalancedKeypointIndices(keypoints, 1000, 1000, 5, membership);
    ASSERT_EQ(selected.size(), 5U);
    EXPECT_EQ(selected[0], 2U);
    EXPECT_EQ(selected[1], 5U);
    EXPECT_EQ(selected[2], 9U);
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(membership[selected[i]], 0U);
    }
    EXPECT_NE(selected[3], selected[4]);

    // More priority keypoints than the limit: only priority keypoints.
    const std::vector<std::uint8_t> many = {1, 1, 1, 0, 1, 1, 1, 0, 0, 0};
    for (const std::size_t index : selectSpatiallyBalancedKeypointIndices(keypoints, 1000, 1000, 4, many)) {
        EXPECT_EQ(many[index], 1U);
    }
}

TEST(SpatialKeypointSelection, SparseCellsKeepEverythingDenseCellsAreThinned) {
    std::vector<SiftKeypoint> keypoints;
    // Cell 0 holds 50 keypoints of scales 1 .. 50.
    for (int i = 0; i < 50; ++i) {
        keypoints.push_back(keypointAt(1.0F + 0.5F * static_cast<float>(i), 1.0F, 1.0F + static_cast<float>(i)));
    }
    // 100 other cells with one keypoint each.
    for (int cell = 1; cell <= 100; ++cell) {
        keypoints.push_back(inCell(cell % 23, cell / 23));
    }
    const std::vector<std::size_t> selected = selectSpatiallyBalancedKeypointIndices(keypoints, 1000, 1000, 120, {});
    ASSERT_EQ(selected.size(), 120U);
    std::vector<int> kept(keypoints.size(), 0);
    for (const std::size_t index : selected) {
        ++kept[index];
    }
    for (std::size_t i = 50; i < keypoints.size(); ++i) {
        EXPECT_EQ(kept[i], 1) << i;
    }
    // The dense cell keeps its 20 largest scales, emitted largest first.
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(kept[i], i >= 30 ? 1 : 0) << i;
    }
    EXPECT_EQ(selected[0], 49U);
    EXPECT_EQ(selected[19], 30U);
}

TEST(SpatialKeypointSelection, TiesRankByResponseThenIndex) {
    // Four keypoints in one cell; keep 3 of them.
    const std::vector<SiftKeypoint> keypoints = {keypointAt(1, 1, 2.0F, 0.5F), keypointAt(2, 1, 2.0F, -0.9F),
                                                 keypointAt(3, 1, 2.0F, 0.5F), keypointAt(4, 1, 3.0F, 0.1F)};
    EXPECT_EQ(selectSpatialRows(keypoints, iota(4), 3, 1000, 1000), (std::vector<std::size_t>{3, 1, 0}));
}

TEST(SpatialKeypointSelection, OddGridRowsAreWalkedRightToLeft) {
    // Cells 0, 22 (row 0) and 23, 45 (row 1) of the 23 x 23 grid, plus a
    // fifth keypoint so that a cut happens.
    const std::vector<SiftKeypoint> keypoints = {inCell(0, 1), inCell(22, 1), inCell(0, 0), inCell(22, 0),
                                                 inCell(10, 10, 0.5F)};
    const std::vector<std::size_t> rows = {0, 1, 2, 3};
    EXPECT_EQ(selectSpatialRows(keypoints, rows, 4, 1000, 1000), (std::vector<std::size_t>{2, 3, 1, 0}));
    EXPECT_EQ(selectSpatiallyBalancedKeypointIndices(keypoints, 1000, 1000, 4, {}),
              (std::vector<std::size_t>{2, 3, 1, 0}));
}

TEST(SpatialKeypointSelection, KeypointOutsideTheImageFailsWhenItsGroupIsCut) {
    const std::vector<SiftKeypoint> keypoints = {keypointAt(1000.0F, 5.0F), keypointAt(5.0F, 5.0F)};
    EXPECT_THROW(selectSpatiallyBalancedKeypointIndices(keypoints, 1000, 1000, 1, {}), RuntimeAssertError);
    const std::vector<SiftKeypoint> nan_scale = {keypointAt(1.0F, 5.0F, std::nanf("")), keypointAt(5.0F, 5.0F)};
    EXPECT_THROW(selectSpatiallyBalancedKeypointIndices(nan_scale, 1000, 1000, 1, {}), RuntimeAssertError);
    // The same keypoint in a priority group that fits is taken as it is.
    const std::vector<std::uint8_t> membership = {1, 0};
    EXPECT_EQ(selectSpatiallyBalancedKeypointIndices(keypoints, 1000, 1000, 1, membership),
              (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace kestrivan::algorithms
