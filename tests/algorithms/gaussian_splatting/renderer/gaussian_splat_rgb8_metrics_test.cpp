#include "algorithms/gaussian_splatting/renderer/gaussian_splat_rgb8_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

using test_support::failedCondition;

// What the device pass computes: 17 sums per group of 4096 pixels.
std::vector<std::uint32_t> partialSums(const std::vector<std::uint8_t>& rendered, const std::vector<std::uint8_t>& target,
                                       std::size_t target_channels) {
    const std::size_t pixels = rendered.size() / 3;
    const std::size_t groups = rgb8MetricGroupCount(pixels);
    std::vector<std::uint32_t> partials(groups * kRgb8MetricPartialLanes, 0);
    for (std::size_t p = 0; p < pixels; ++p) {
        std::uint32_t* lanes = partials.data() + (p / kRgb8MetricPixelsPerGroup) * kRgb8MetricPartialLanes;
        lanes[0] += 1;
        for (std::size_t c = 0; c < 3; ++c) {
            const std::uint32_t x = rendered[p * 3 + c];
            const std::uint32_t y = target[p * target_channels + c];
            lanes[1] += (x - y) * (x - y);
            lanes[2 + c] += x;
            lanes[5 + c] += y;
            lanes[8 + c] += x * x;
            lanes[11 + c] += y * y;
            lanes[14 + c] += x * y;
        }
    }
    return partials;
}

std::uint8_t quantise(float v) {
    return static_cast<std::uint8_t>(std::min(255.0F, std::max(0.0F, 255.0F * v + 0.5F)));
}

// PSNR and per-channel global SSIM straight from the pixels, in two passes.
GaussianSplatRgb8Metrics directReference(const std::vector<std::uint8_t>& rendered,
                                         const std::vector<std::uint8_t>& target, std::size_t target_channels) {
    const std::size_t pixels = rendered.size() / 3;
    double squared = 0.0;
    double ssim = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
        double mean_x = 0.0, mean_y = 0.0;
        for (std::size_t p = 0; p < pixels; ++p) {
            const double x = rendered[p * 3 + c] / 255.0;
            const double y = target[p * target_channels + c] / 255.0;
            mean_x += x;
            mean_y += y;
            squared += (x - y) * (x - y);
        }
        mean_x /= static_cast<double>(pixels);
        mean_y /= static_cast<double>(pixels);
        double var_x = 0.0, var_y = 0.0, cov = 0.0;
        for (std::size_t p = 0; p < pixels; ++p) {
            const double x = rendered[p * 3 + c] / 255.0 - mean_x;
            const double y = target[p * target_channels + c] / 255.0 - mean_y;
            var_x += x * x;
            var_y += y * y;
            cov += x * y;
        }
        var_x /= static_cast<double>(pixels);
        var_y /= static_cast<double>(pixels);
        cov /= static_cast<double>(pixels);
        ssim += (2 * mean_x * mean_y + 1e-4) * (2 * cov + 9e-4) /
                ((mean_x * mean_x + mean_y * mean_y + 1e-4) * (var_x + var_y + 9e-4));
    }
    const double mse = squared / (3.0 * static_cast<double>(pixels));
    return {pixels, mse == 0.0 ? std::numeric_limits<double>::infinity() : -10.0 * std::log10(mse), ssim / 3.0};
}

TEST(GaussianSplatRgb8Metrics, MatchesDirectReference) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> unit(-0.05F, 1.05F);
    std::normal_distribution<float> noise(0.0F, 0.04F);
    // 70 x 65 = 4550 pixels: two groups, the second partly filled.
    for (const std::size_t target_channels : {3U, 4U}) {
        SCOPED_TRACE(target_channels);
        const std::size_t pixels = 70 * 65;
        std::vector<float> rendered_float(pixels * 3);
        std::vector<std::uint8_t> target(pixels * target_channels);
        for (std::size_t p = 0; p < pixels; ++p) {
            for (std::size_t c = 0; c < 3; ++c) {
                const float truth = unit(rng);
                target[p * target_channels + c] = quantise(truth);
                rendered_float[p * 3 + c] = truth + noise(rng);
            }
            if (target_channels == 4) {
                target[p * 4 + 3] = 17;
            }
        }
        std::vector<std::uint8_t> rendered(pixels * 3);
        std::transform(rendered_float.begin(), rendered_float.end(), rendered.begin(), quantise);
        const auto partials = partialSums(rendered, target, target_channels);
        ASSERT_EQ(partials.size(), 2U * 17U);
        const GaussianSplatRgb8Metrics metrics = finalizeRgb8MetricPartials(partials, 2);
        const GaussianSplatRgb8Metrics expected = directReference(rendered, target, target_channels);
        EXPECT_EQ(metrics.pixels, pixels);
        EXPECT_NEAR(metrics.psnr, expected.psnr, 1e-9);
        EXPECT_NEAR(metrics.ssim, expected.ssim, 1e-9);
        EXPECT_GT(metrics.psnr, 20.0);
        EXPECT_LT(metrics.ssim, 1.0);

        const GaussianSplatRgb8Metrics same = finalizeRgb8MetricPartials(partialSums(rendered, rendered, 3), 2);
        EXPECT_EQ(same.psnr, std::numeric_limits<double>::infinity());
        EXPECT_DOUBLE_EQ(same.ssim, 1.0);
    }
    // A constant image against itself: zero variances, SSIM exactly 1.
    const std::vector<std::uint8_t> grey(9 * 3, 128);
    const auto constant = finalizeRgb8MetricPartials(partialSums(grey, grey, 3), 1);
    EXPECT_EQ(constant.ssim, 1.0);
    EXPECT_EQ(constant.pixels, 9U);
}

TEST(GaussianSplatRgb8Metrics, GroupsAndChecks) {
    EXPECT_EQ(rgb8MetricGroupCount(0), 0U);
    EXPECT_EQ(rgb8MetricGroupCount(1), 1U);
    EXPECT_EQ(rgb8MetricGroupCount(4096), 1U);
    EXPECT_EQ(rgb8MetricGroupCount(4097), 2U);
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(rgb8MetricGroupCount(max - 4095U), max / 4096U);
    EXPECT_FALSE(failedCondition([&] { rgb8MetricGroupCount(max - 4094U); }).empty());

    std::vector<std::uint32_t> partials(2 * 17, 0);
    partials[0] = 1;
    EXPECT_EQ(failedCondition([&] { finalizeRgb8MetricPartials(std::span(partials).first(33), 2); }),
              "partials.size() == groups * kRgb8MetricPartialLanes");
    EXPECT_EQ(failedCondition([&] { finalizeRgb8MetricPartials(partials, 1); }),
              "partials.size() == groups * kRgb8MetricPartialLanes");
    EXPECT_FALSE(failedCondition([&] { finalizeRgb8MetricPartials({}, 0); }).empty());
    EXPECT_FALSE(failedCondition([&] { finalizeRgb8MetricPartials(partials, max / 17U + 1U); }).empty());
    partials[0] = 0;
    EXPECT_EQ(failedCondition([&] { finalizeRgb8MetricPartials(partials, 2); }), "sums[0] >= 1U");
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting
