// The refine-statistics programs against a host reference: visibility from
// tile counts, the per-view fold into running maxima and visible-view
// counts (NaN-free maxima, exact sums), the element-wise maximum, and the
// two growth masks (strictly above the threshold, seen at least once). The
// counts are not multiples of the group size, and elements past the count
// must stay untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/kernels/vk/refine_statistics_dispatch.h"
#include "trainer_vulkan_kernel_fixture.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test {
namespace {

using RefineStatisticsKernels = TrainerVulkanKernelTest;

std::vector<float> randomValues(std::mt19937& rng, std::size_t n, float low, float high) {
    std::uniform_real_distribution<float> u(low, high);
    std::vector<float> v(n);
    for (float& x : v) {
        x = u(rng);
    }
    return v;
}

TEST_F(RefineStatisticsKernels, MatchTheHostReference) {
    for (const std::uint32_t count : {1U, 255U, 257U, 700U}) {
        SCOPED_TRACE(count);
        const std::uint32_t size = count + 5U;
        std::mt19937 rng(count);
        std::vector<std::uint32_t> tiles(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            tiles[i] = (i % 3U == 0U) ? 0U : i % 7U + 1U;
        }
        auto visibility = upload(std::vector<float>(size, -1.0F));
        trainer::vk::visibleFromIntersectCounts(upload(tiles), visibility, count);
        const std::vector<float> vis = download(visibility, size);
        for (std::uint32_t i = 0; i < size; ++i) {
            EXPECT_EQ(vis[i], i < count ? (tiles[i] > 0U ? 1.0F : 0.0F) : -1.0F) << i;
        }

        const std::vector<float> gradient = randomValues(rng, size, 0.0F, 2.0F);
        const std::vector<float> radius = randomValues(rng, size, 0.0F, 30.0F);
        const std::vector<float> max_gradient = randomValues(rng, size, 0.0F, 2.0F);
        const std::vector<float> views = randomValues(rng, size, 0.0F, 5.0F);
        const std::vector<float> max_radius = randomValues(rng, size, 0.0F, 30.0F);
        auto d_max_gradient = upload(max_gradient);
        auto d_views = upload(views);
        auto d_max_radius = upload(max_radius);
        trainer::vk::refineGatherStats(upload(gradient), visibility, upload(radius), d_max_gradient, d_views,
                                       d_max_radius, count);
        const std::vector<float> g = download(d_max_gradient, size);
        const std::vector<float> v = download(d_views, size);
        const std::vector<float> r = download(d_max_radius, size);
        for (std::uint32_t i = 0; i < size; ++i) {
            const bool in = i < count;
            EXPECT_EQ(g[i], in ? std::max(gradient[i], max_gradient[i]) : max_gradient[i]) << i;
            EXPECT_EQ(v[i], in ? views[i] + vis[i] : views[i]) << i;
            EXPECT_EQ(r[i], in ? std::max(radius[i], max_radius[i]) : max_radius[i]) << i;
        }

        const std::vector<float> target = randomValues(rng, size, -1.0F, 1.0F);
        const std::vector<float> source = randomValues(rng, size, -1.0F, 1.0F);
        auto d_target = upload(target);
        trainer::vk::maximumFloatBuffer(d_target, upload(source), count);
        const std::vector<float> t = download(d_target, size);
        for (std::uint32_t i = 0; i < size; ++i) {
            EXPECT_EQ(t[i], i < count ? std::max(target[i], source[i]) : target[i]) << i;
        }
    }
}

TEST_F(RefineStatisticsKernels, GrowthMasksSelectSeenRowsStrictlyAboveTheThreshold) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // value, gate -> selected with threshold 0.5
    const std::vector<std::array<float, 3>> rows = {
        {0.6F, 1.0F, 1.0F}, {0.5F, 1.0F, 0.0F}, {0.6F, 0.0F, 0.0F}, {nan, 1.0F, 0.0F},
        {0.9F, nan, 0.0F},  {2.0F, 3.0F, 1.0F}, {0.4F, 2.0F, 0.0F}};
    std::vector<float> values, gate;
    for (const auto& r : rows) {
        values.push_back(r[0]);
        gate.push_back(r[1]);
    }
    for (const bool oversized : {true, false}) {
        SCOPED_TRACE(oversized ? "oversized" : "above threshold");
        auto mask = uploadBytes(std::vector<std::uint8_t>(rows.size() + 1U, 9U));
        const auto n = static_cast<std::uint32_t>(rows.size());
        if (oversized) {
            trainer::vk::oversizedMask(upload(values), upload(gate), mask, 0.5F, n);
        } else {
            trainer::vk::aboveThresholdMask(upload(values), upload(gate), mask, 0.5F, n);
        }
        const std::vector<std::uint8_t> got = download(mask, rows.size() + 1U);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(got[i], static_cast<std::uint8_t>(rows[i][2])) << i;
        }
        EXPECT_EQ(got[rows.size()], 9U);  // past the count
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test
