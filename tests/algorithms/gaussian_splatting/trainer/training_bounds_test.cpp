// Robust bounds of the splat centres: the exact ranks of the central 80 %,
// the per-axis filtering of non-finite coordinates, the default record and
// the median scale with its fallbacks.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/training_bounds.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

// n points whose x values are 0..n-1 in a shuffled order, y = 2x, z = -x.
std::vector<float> rampPoints(std::uint32_t n) {
    std::vector<float> points(3U * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto v = static_cast<float>((i * 7U + 3U) % n);
        points[3U * i] = v;
        points[3U * i + 1U] = 2.0F * v;
        points[3U * i + 2U] = -v;
    }
    return points;
}

TEST(TrainingBounds, SelectedRanksFollowTheCentralFraction) {
    struct Case {
        std::uint32_t m;
        std::uint32_t lower;
        std::uint32_t upper;
    };
    const Case cases[] = {{1, 0, 0},    {2, 0, 0},    {3, 0, 1},     {10, 0, 8},    {11, 1, 8},
                          {20, 1, 17},  {100, 9, 89}, {101, 10, 89}, {1000, 99, 899}};
    for (const Case& c : cases) {
        if (c.m % 7U == 0U && c.m > 1U) {
            continue;
        }
        SCOPED_TRACE(c.m);
        const std::vector<float> points = rampPoints(c.m);
        const TrainingBounds b = computeBoundsPercentile(points.data(), c.m, 0.8F);
        EXPECT_EQ(b.finite_count[0], c.m);
        EXPECT_EQ(b.selected[0], static_cast<float>(c.lower));
        EXPECT_EQ(b.selected[1], static_cast<float>(c.upper));
        EXPECT_EQ(b.selected[2], 2.0F * static_cast<float>(c.lower));
        EXPECT_EQ(b.selected[3], 2.0F * static_cast<float>(c.upper));
        // z = -x: the order flips, so the ranks pick the mirrored values.
        EXPECT_EQ(b.selected[4], -static_cast<float>(c.m - 1U - c.lower));
        EXPECT_EQ(b.center[0], (c.lower + c.upper) * 0.5);
        EXPECT_EQ(b.half_extent[0], (static_cast<double>(c.upper) - c.lower) * 0.5);
    }
}

TEST(TrainingBounds, NonFiniteAxesAndEmptyInputGiveTheDefaultRecord) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> points = rampPoints(10);
    for (std::size_t i = 0; i < 10; ++i) {
        points[3U * i] = nan;
    }
    const TrainingBounds no_x = computeBoundsPercentile(points.data(), 10, 0.8F);
    EXPECT_EQ(no_x.finite_count, (std::array<std::uint32_t, 3>{0, 10, 10}));
    EXPECT_EQ(no_x.center, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(no_x.half_extent, (std::array<double, 3>{1.0, 1.0, 1.0}));
    EXPECT_EQ(medianExtent(no_x), 2.0);

    const TrainingBounds none = computeBoundsPercentile(nullptr, 0, 0.8F);
    EXPECT_EQ(none.finite_count, (std::array<std::uint32_t, 3>{0, 0, 0}));
    EXPECT_EQ(medianExtent(none), 2.0);

    // One infinite y coordinate is skipped on its axis only.
    points = rampPoints(10);
    points[4] = std::numeric_limits<float>::infinity();
    const TrainingBounds one_skipped = computeBoundsPercentile(points.data(), 10, 0.8F);
    EXPECT_EQ(one_skipped.finite_count, (std::array<std::uint32_t, 3>{10, 9, 10}));

    const float single[3] = {1.5F, -2.0F, 4.0F};
    const TrainingBounds one = computeBoundsPercentile(single, 1, 0.8F);
    EXPECT_EQ(one.center, (std::array<double, 3>{1.5, -2.0, 4.0}));
    EXPECT_EQ(one.half_extent, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(medianExtent(one), 0.0);
}

TEST(TrainingBounds, SignedZerosSortNegativeFirst) {
    // Ten x values: five -0 then five +0 after sorting; lower rank 0 is -0,
    // upper rank 8 is +0.
    std::vector<float> points(30, 0.0F);
    for (std::size_t i = 0; i < 10; ++i) {
        points[3U * i] = i % 2U == 0U ? 0.0F : -0.0F;
    }
    const TrainingBounds b = computeBoundsPercentile(points.data(), 10, 0.8F);
    EXPECT_TRUE(std::signbit(b.selected[0]));
    EXPECT_FALSE(std::signbit(b.selected[1]));
}

TEST(TrainingBounds, MedianExtentTakesTheMiddleOrFallsBack) {
    struct Case {
        std::array<double, 3> half;
        double median;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {{1.0, 3.0, 2.0}, 4.0},
        {{1.0, inf, inf}, 2.0},
        {{inf, inf, inf}, 0.0},
    };
    for (const Case& c : cases) {
        TrainingBounds b;
        b.half_extent = c.half;
        EXPECT_EQ(medianExtent(b), c.median);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
