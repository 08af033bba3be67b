#include "algorithms/mvs/cumvs/voxel_aggregation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "algorithms/mvs/point_cloud/internal/dense_spatial_map.h"
#include "algorithms/mvs/point_cloud/internal/spatial_cell.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using point_cloud::DenseSpatialMap;
using point_cloud::DepthCloudPoint;

// Points scattered over a few hundred voxels on both sides of the origin,
// with mixed camera counts, so that voxels fill in an interleaved order.
std::vector<DepthCloudPoint> scatteredCloud(std::size_t n) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-1.0F, 1.0F);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::uniform_int_distribution<std::uint32_t> cameras(1, 9);
    std::vector<DepthCloudPoint> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        DepthCloudPoint& p = points[i];
        p.position = {coordinate(random), coordinate(random), 0.1F * coordinate(random)};
        p.normal = Eigen::Vector3f(unit(random) - 0.5F, unit(random) - 0.5F, 1.0F).normalized();
        p.color = {255.0F * unit(random), 255.0F * unit(random), 255.0F * unit(random)};
        p.confidence = unit(random);
        p.radius = 1e-3F + unit(random);
        p.contributing_camera_count = cameras(random);
        p.stable_id = 1000 + i;
    }
    return points;
}

// The pass written plainly, one point at a time into a map grown step by
// step: what the queued pass must reproduce bit for bit.
DenseSpatialMap<VoxelMean> plainPass(const std::vector<DepthCloudPoint>& points, float side) {
    DenseSpatialMap<VoxelMean> voxels;
    for (const DepthCloudPoint& p : points) {
        VoxelMean& mean = voxels[point_cloud::spatialCell(p.position, side)];
        if (mean.count == 0) {
            mean.representative = p;
        }
        for (std::size_t a = 0; a < 3; ++a) {
            mean.position[a] += static_cast<double>(p.position[static_cast<Eigen::Index>(a)]);
            mean.normal[a] += static_cast<double>(p.normal[static_cast<Eigen::Index>(a)]);
            mean.color[a] += static_cast<double>(p.color[a]);
        }
        mean.confidence += static_cast<double>(p.confidence);
        mean.radius += static_cast<double>(p.radius);
        mean.count += 1;
        mean.representative.contributing_camera_count =
            std::min(mean.representative.contributing_camera_count, p.contributing_camera_count);
    }
    return voxels;
}

void expectSameVoxels(const DenseSpatialMap<VoxelMean>& expected, const DenseSpatialMap<VoxelMean>& actual) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected.entries()[i];
        const auto& a = actual.entries()[i];
        ASSERT_EQ(a.key, e.key) << i;
        EXPECT_EQ(a.value.position, e.value.position) << i;
        EXPECT_EQ(a.value.normal, e.value.normal) << i;
        EXPECT_EQ(a.value.color, e.value.color) << i;
        EXPECT_EQ(a.value.confidence, e.value.confidence) << i;
        EXPECT_EQ(a.value.radius, e.value.radius) << i;
        EXPECT_EQ(a.value.count, e.value.count) << i;
        const DepthCloudPoint& r = a.value.representative;
        const DepthCloudPoint& s = e.value.representative;
        EXPECT_EQ(r.position, s.position) << i;
        EXPECT_EQ(r.normal, s.normal) << i;
        EXPECT_EQ(r.color, s.color) << i;
        EXPECT_EQ(r.confidence, s.confidence) << i;
        EXPECT_EQ(r.radius, s.radius) << i;
        EXPECT_EQ(r.contributing_camera_count, s.contributing_camera_count) << i;
        EXPECT_EQ(r.stable_id, s.stable_id) << i;
    }
}

// Whatever the size hint (none, too small, exact, too large) and whether
// the cloud is shorter than the queue, the voxels equal the plain pass's.
TEST(VoxelAggregation, MatchesThePlainPassBitForBit) {
    constexpr float kSide = 0.1F;
    for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{17}, std::size_t{20000}}) {
        const std::vector<DepthCloudPoint> cloud = scatteredCloud(n);
        const DenseSpatialMap<VoxelMean> expected = plainPass(cloud, kSide);
        for (const std::size_t hint : {std::size_t{0}, expected.size() / 3, expected.size(), 4 * expected.size()}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " hint=" << hint);
            VoxelAggregation aggregation(kSide, hint);
            for (const DepthCloudPoint& p : cloud) {
                aggregation.add(p);
            }
            aggregation.flush();
            expectSameVoxels(expected, aggregation.voxels());
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::cumvs
