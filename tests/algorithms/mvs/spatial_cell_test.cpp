#include "algorithms/mvs/point_cloud/internal/spatial_cell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "algorithms/mvs/point_cloud/depth_cloud_point.h"
#include "algorithms/mvs/point_cloud/internal/dense_spatial_map.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::point_cloud {
namespace {

using test_support::failedCondition;

TEST(SpatialCell, FloorsTowardMinusInfinity) {
    struct Case {
        Eigen::Vector3f point;
        float side;
        SpatialCell cell;
    };
    const Case cases[] = {
        {{0.5F, -0.5F, 2.0F}, 1.0F, {0, -1, 2}},
        {{0.5F, -0.5F, 2.0F}, 0.5F, {1, -1, 4}},
        {{-0.25F, 0.0F, -0.0F}, 1.0F, {-1, 0, 0}},
        {{3.0F, 2.999F, -3.0F}, 1.5F, {2, 1, -2}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(spatialCell(test.point, test.side), test.cell) << test.point.transpose() << " " << test.side;
    }
}

TEST(SpatialCell, RejectsBadInput) {
    const char* kInput = "point.allFinite() && std::isfinite(side) && side > 0.0F";
    const Eigen::Vector3f origin = Eigen::Vector3f::Zero();
    EXPECT_EQ(failedCondition([&] { (void)spatialCell(origin, 0.0F); }), kInput);
    EXPECT_EQ(failedCondition([&] { (void)spatialCell(origin, -1.0F); }), kInput);
    EXPECT_EQ(failedCondition([&] { (void)spatialCell(origin, std::nanf("")); }), kInput);
    EXPECT_EQ(failedCondition([&] { (void)spatialCell({std::nanf(""), 0.0F, 0.0F}, 1.0F); }), kInput);
    EXPECT_EQ(failedCondition([&] { (void)spatialCell({1e30F, 0.0F, 0.0F}, 1e-30F); }),
              "std::isfinite(scaled) && scaled > static_cast<double>( std::numeric_limits<std::int64_t>::min()) && "
              "scaled < static_cast<double>( std::numeric_limits<std::int64_t>::max())");
}

TEST(SpatialCell, HashFoldsWholeWords) {
    EXPECT_EQ(spatialCellHash({0, 0, 0}), 0xa944454f3a925281ULL);
    EXPECT_EQ(spatialCellHash({1, -1, 2}), 0x5f61cdb0ca52c59bULL);
}

TEST(DenseSpatialMap, KeepsFirstInsertionOrderAndGrowsAtHalfLoad) {
    DenseSpatialMap<int> map;
    EXPECT_EQ(map.slotCount(), 0U);
    map[{5, 5, 5}] = 7;
    EXPECT_EQ(map.slotCount(), 16U);
    EXPECT_EQ((map[{5, 5, 5}]), 7);
    EXPECT_EQ(map.size(), 1U);
    for (std::int64_t i = 1; i < 8; ++i) {
        map[{-i, i * 1000, 3}] = static_cast<int>(i);
    }
    EXPECT_EQ(map.size(), 8U);
    EXPECT_EQ(map.slotCount(), 16U);
    // With 8 entries in 16 slots even a lookup of a present cell grows.
    EXPECT_EQ((map[{5, 5, 5}]), 7);
    EXPECT_EQ(map.slotCount(), 32U);
    for (std::int64_t i = 0; i < 1000; ++i) {
        map[{i % 17, -i, i / 3}] += 1;
    }
    std::vector<SpatialCell> order;
    for (const auto& entry : map) {
        order.push_back(entry.key);
    }
    ASSERT_EQ(order.size(), 1008U);
    EXPECT_EQ(order[0], (SpatialCell{5, 5, 5}));
    EXPECT_EQ(order[1], (SpatialCell{-1, 1000, 3}));
    EXPECT_EQ(order[8], (SpatialCell{0, 0, 0}));
    EXPECT_EQ(order[1007], (SpatialCell{999 % 17, -999, 333}));
    EXPECT_LE(map.size() * 2, map.slotCount());
    EXPECT_EQ(map.entries()[9].value, 1);
}

// A reserved table takes that many cells without growing, and reserving
// over present entries keeps them, their order and their values.
TEST(DenseSpatialMap, ReserveSizesOnceAndKeepsEntries) {
    DenseSpatialMap<int> map;
    map[{1, 2, 3}] = 4;
    map[{-1, -2, -3}] = 5;
    map.reserve(100);
    EXPECT_EQ(map.slotCount(), 256U);
    EXPECT_EQ((map[{1, 2, 3}]), 4);
    EXPECT_EQ((map[{-1, -2, -3}]), 5);
    for (std::int64_t i = 0; i < 98; ++i) {
        map[{i, i, -i - 10}] = static_cast<int>(i);
    }
    EXPECT_EQ(map.size(), 100U);
    EXPECT_EQ(map.slotCount(), 256U);
    EXPECT_EQ(map.entries()[0].key, (SpatialCell{1, 2, 3}));
    EXPECT_EQ(map.entries()[1].key, (SpatialCell{-1, -2, -3}));
    EXPECT_EQ(map.entries()[99].value, 97);
    // A smaller reservation never shrinks the table.
    map.reserve(10);
    EXPECT_EQ(map.slotCount(), 256U);
    EXPECT_EQ((map[{97, 97, -107}]), 97);
}

TEST(DepthCloudPoint, DefaultIsAPlaceholder) {
    const DepthCloudPoint point{};
    EXPECT_EQ(point.position, Eigen::Vector3f::Zero());
    EXPECT_EQ(point.normal, Eigen::Vector3f::UnitZ());
    EXPECT_EQ(point.radius, 0.0F);
    EXPECT_EQ(point.contributing_camera_count, 0U);
    EXPECT_EQ(point.stable_id, 0U);
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::point_cloud
