#include "algorithms/mvs/depth_maps/depth_surface_radius.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/mvs/depth_maps/depth_raster_camera.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::depth_maps {
namespace {

using Neighbors = std::array<std::optional<Eigen::Vector3f>, 8>;
using test_support::failedCondition;

Neighbors along(std::vector<float> distances) {
    Neighbors n;
    for (std::size_t i = 0; i < distances.size(); ++i) {
        n[i] = Eigen::Vector3f(distances[i], 0.0F, 0.0F);
    }
    return n;
}

TEST(DepthSurfaceRadius, HalfTheMedianNeighbourDistance) {
    const Eigen::Vector3f origin = Eigen::Vector3f::Zero();
    EXPECT_EQ(estimateDepthSurfacePointRadius(origin, along({1.0F, 3.0F}), 2), 1.0F);
    EXPECT_EQ(estimateDepthSurfacePointRadius(origin, along({1.0F, 5.0F, 2.0F}), 3), 1.0F);
    // One neighbour on the centre does not count.
    EXPECT_FALSE(estimateDepthSurfacePointRadius(origin, along({0.0F, 2.0F, 4.0F}), 3).has_value());
    Neighbors odd = along({1.0F, 2.0F, 4.0F});
    odd[5] = Eigen::Vector3f(std::nanf(""), 0.0F, 0.0F);
    odd[6] = Eigen::Vector3f(std::numeric_limits<float>::infinity(), 0.0F, 0.0F);
    EXPECT_EQ(estimateDepthSurfacePointRadius(origin, odd, 3), 1.0F);
    // All eight: the mean of the 4th and 5th smallest, halved.
    EXPECT_EQ(estimateDepthSurfacePointRadius(origin, along({8, 1, 7, 2, 6, 3, 5, 4}), 8), 2.25F);
    EXPECT_EQ(failedCondition([&] { (void)estimateDepthSurfacePointRadius(origin, odd, 0); }),
              "center.allFinite() && minimum_neighbors > 0U && minimum_neighbors <= neighbors.size()");
    EXPECT_EQ(failedCondition([&] { (void)estimateDepthSurfacePointRadius(origin, odd, 9); }),
              "center.allFinite() && minimum_neighbors > 0U && minimum_neighbors <= neighbors.size()");
    EXPECT_NE(failedCondition([&] {
                  (void)estimateDepthSurfacePointRadius(Eigen::Vector3f(std::nanf(""), 0, 0), odd, 3);
              }),
              "");
}

// Neighbouring pixels of a fronto-parallel plane at depth d through a
// frame camera of focal f lie d / f apart (diagonals sqrt(2) d / f), so
// the radius of a surface sample is half the pixel footprint.
TEST(DepthSurfaceRadius, HalfThePixelFootprintOnAPlane) {
    DepthRasterCamera camera;
    camera.width = 32;
    camera.height = 32;
    camera.fx = camera.fy = 200.0;
    camera.cx = camera.cy = 16.0;
    const DepthRasterInverse inverse(camera);
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        const auto p = inverse.point(depthPixelCenter(x, y), 4.0);
        return Eigen::Vector3f(static_cast<float>((*p)[0]), static_cast<float>((*p)[1]), static_cast<float>((*p)[2]));
    };
    Neighbors neighbours;
    int k = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx != 0 || dy != 0) {
                neighbours[static_cast<std::size_t>(k++)] = at(16 + dx, 16 + dy);
            }
        }
    }
    const auto radius = estimateDepthSurfacePointRadius(at(16, 16), neighbours, 3);
    ASSERT_TRUE(radius.has_value());
    // Four at 0.02 and four at 0.0283: the median is their mean, halved.
    EXPECT_NEAR(*radius, 0.5F * 0.5F * (0.02F + 0.02F * std::sqrt(2.0F)), 1e-6F);
}

TEST(DepthSurfaceRadius, Medians) {
    std::vector<float> one = {3.5F};
    EXPECT_EQ(conventionalMedian(&one), 3.5F);
    std::vector<float> empty;
    EXPECT_EQ(failedCondition([&] { (void)conventionalMedian(&empty); }), "values != nullptr && !values->empty()");
    EXPECT_EQ(failedCondition([] { (void)conventionalMedian(nullptr); }), "values != nullptr && !values->empty()");
    const std::vector<float> none = {0.0F, -1.0F, std::nanf("")};
    EXPECT_FALSE(finitePositiveMedian(none).has_value());
    const std::vector<float> some = {0.0F, 4.0F, std::nanf(""), 2.0F};
    EXPECT_EQ(finitePositiveMedian(some), 3.0F);
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::depth_maps
