// The cut of sparse points to a budget of initial splats: no cut, Poisson
// thinning and the index stride, their hashes, checks and cancellation.

#include "algorithms/gaussian_splatting/gaussian_splat_initialization_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

bool fails(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError&) {
        return true;
    }
    return false;
}

std::vector<GaussianSplatSparsePoint> cloud(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
    std::vector<GaussianSplatSparsePoint> points(count);
    for (std::size_t i = 0; i < count; ++i) {
        points[i].position = Eigen::Vector3f(unit(rng), unit(rng), 0.25F * unit(rng));
        points[i].linear_rgb = Eigen::Vector3f(0.1F * static_cast<float>(i % 10), 0.5F, 0.25F);
        points[i].has_color = i % 2 == 0;
    }
    return points;
}

TEST(SparseInitializationSimplification, PointsWithinTheBudgetComeBackUnchanged) {
    const std::vector<GaussianSplatSparsePoint> points = cloud(12, 1);
    const auto result = simplifyGaussianSplatSparseInitialization(points, 12, 7, {});
    EXPECT_FALSE(result.simplified);
    EXPECT_EQ(result.initial_spacing, 0.0F);
    EXPECT_EQ(result.attempts, 0U);
    EXPECT_EQ(result.retained_stable_id_ordered_hash, 0U);
    ASSERT_EQ(result.points.size(), 12U);
    EXPECT_EQ(result.points[5].position, points[5].position);
    EXPECT_TRUE(fails([&] { simplifyGaussianSplatSparseInitialization(points, 2, 7, {}); }));
    EXPECT_FALSE(fails([&] { simplifyGaussianSplatSparseInitialization(points, 3, 7, {}); }));
    EXPECT_TRUE(fails([&] { simplifyGaussianSplatSparseInitialization({}, 3, 7, {}); }));
}

TEST(SparseInitializationSimplification, ThinningKeepsInputPointsInInputOrderDeterministically) {
    const std::vector<GaussianSplatSparsePoint> points = cloud(3000, 2);
    const auto a = simplifyGaussianSplatSparseInitialization(points, 500, 11, {});
    const auto b = simplifyGaussianSplatSparseInitialization(points, 500, 11, {});
    EXPECT_TRUE(a.simplified);
    EXPECT_GT(a.initial_spacing, 0.0F);
    EXPECT_GT(a.attempts, 0U);
    ASSERT_FALSE(a.points.empty());
    EXPECT_LE(a.points.size(), 500U);
    EXPECT_EQ(a.retained_stable_id_ordered_hash, b.retained_stable_id_ordered_hash);
    ASSERT_EQ(a.points.size(), b.points.size());
    // Every kept point is an input point, copied whole, rows ascending.
    std::size_t previous_row = 0;
    for (std::size_t k = 0; k < a.points.size(); ++k) {
        EXPECT_EQ(a.points[k].position, b.points[k].position);
        std::size_t row = points.size();
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (points[i].position == a.points[k].position) {
                row = i;
                break;
            }
        }
        ASSERT_LT(row, points.size());
        EXPECT_EQ(a.points[k].has_color, points[row].has_color);
        EXPECT_EQ(a.points[k].linear_rgb, points[row].linear_rgb);
        if (k > 0) {
            EXPECT_GT(row, previous_row);
        }
        previous_row = row;
    }
}

TEST(SparseInitializationSimplification, DegenerateBoxesTakeTheIndexStride) {
    std::vector<GaussianSplatSparsePoint> same(10);
    for (std::size_t i = 0; i < same.size(); ++i) {
        same[i].position = Eigen::Vector3f(1.0F, 2.0F, 3.0F);
        same[i].linear_rgb = Eigen::Vector3f::Constant(static_cast<float>(i));
    }
    const auto result = simplifyGaussianSplatSparseInitialization(same, 4, 7, {});
    EXPECT_TRUE(result.simplified);
    EXPECT_EQ(result.initial_spacing, 0.0F);
    ASSERT_EQ(result.points.size(), 4U);
    const std::vector<std::uint64_t> rows{0, 2, 5, 7};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(result.points[k].linear_rgb.x(), static_cast<float>(rows[k]));
    }
    EXPECT_EQ(result.retained_stable_id_ordered_hash, orderedIdHash(result.points, rows));
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (const std::uint64_t row : rows) {
        hash = (hash ^ row) * 0x100000001b3ULL;
    }
    EXPECT_EQ(result.retained_stable_id_ordered_hash, hash);

    // A diagonal beyond the float range.
    std::vector<GaussianSplatSparsePoint> huge = cloud(6, 3);
    huge[0].position.x() = -3e38F;
    huge[1].position.x() = 3e38F;
    huge[2].position.y() = 3e38F;
    EXPECT_EQ(simplifyGaussianSplatSparseInitialization(huge, 3, 7, {}).initial_spacing, 0.0F);
    EXPECT_TRUE(fails([&] { orderedIdHash(result.points, {0, 2}); }));
}

TEST(SparseInitializationSimplification, NonFiniteValuesFailOnlyWhenACutIsNeeded) {
    std::vector<GaussianSplatSparsePoint> points = cloud(8, 4);
    points[3].linear_rgb.y() = std::numeric_limits<float>::quiet_NaN();
    points[3].has_color = false;
    EXPECT_FALSE(fails([&] { simplifyGaussianSplatSparseInitialization(points, 8, 7, {}); }));
    EXPECT_TRUE(fails([&] { simplifyGaussianSplatSparseInitialization(points, 4, 7, {}); }));
}

TEST(SparseInitializationSimplification, CancellationLeavesNoPoints) {
    const std::vector<GaussianSplatSparsePoint> points = cloud(100, 5);
    const auto first = simplifyGaussianSplatSparseInitialization(points, 10, 7, [] { return true; });
    EXPECT_TRUE(first.canceled);
    EXPECT_FALSE(first.simplified);
    EXPECT_TRUE(first.points.empty());
    // Canceled during the thinning: still no points.
    int calls = 0;
    const auto later = simplifyGaussianSplatSparseInitialization(points, 10, 7, [&] { return ++calls > 3; });
    EXPECT_TRUE(later.canceled);
    EXPECT_TRUE(later.points.empty());
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting
