#include "algorithms/gaussian_splatting/renderer/gaussian_splat_rgb8_metrics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

std::size_t rgb8MetricGroupCount(std::size_t pixels) {
    RASSERT(pixels <= std::numeric_limits<std::size_t>::max() - (kRgb8MetricPixelsPerGroup - 1U), pixels);
    return (pixels + kRgb8MetricPixelsPerGroup - 1U) / kRgb8MetricPixelsPerGroup;
}

GaussianSplatRgb8Metrics finalizeRgb8MetricPartials(std::span<const std::uint32_t> partials, std::size_t groups) {
    RASSERT(groups > 0U && groups <= std::numeric_limits<std::size_t>::max() / kRgb8MetricPartialLanes, groups);
    RASSERT(partials.size() == groups * kRgb8MetricPartialLanes, partials.size(), groups);
    std::array<std::uint64_t, kRgb8MetricPartialLanes> sums{};
    for (std::size_t group = 0; group < groups; ++group) {
        for (std::size_t lane = 0; lane < kRgb8MetricPartialLanes; ++lane) {
            sums[lane] += partials[group * kRgb8MetricPartialLanes + lane];
        }
    }
    RASSERT(sums[0] >= 1U, groups);

    GaussianSplatRgb8Metrics metrics;
    metrics.pixels = sums[0];
    const auto n = static_cast<double>(sums[0]);
    const double mse = static_cast<double>(sums[1]) / (n * 3.0 * 65025.0);
    metrics.psnr = mse == 0.0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(1.0 / mse);

    constexpr double kC1 = 1e-4; // (0.01 x 1)^2
    constexpr double kC2 = 9e-4; // (0.03 x 1)^2
    double ssim_sum = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
        const double mu_x = static_cast<double>(sums[2 + c]) / (255.0 * n);
        const double mu_y = static_cast<double>(sums[5 + c]) / (255.0 * n);
        const double sigma_x2 = static_cast<double>(sums[8 + c]) / (65025.0 * n) - mu_x * mu_x;
        const double sigma_y2 = static_cast<double>(sums[11 + c]) / (65025.0 * n) - mu_y * mu_y;
        const double sigma_xy = static_cast<double>(sums[14 + c]) / (65025.0 * n) - mu_x * mu_y;
        // Rounding can leave a constant channel's variance a hair below 0.
        ssim_sum += (2.0 * mu_x * mu_y + kC1) * (2.0 * sigma_xy + kC2) /
                    ((mu_x * mu_x + mu_y * mu_y + kC1) * (std::max(sigma_x2, 0.0) + std::max(sigma_y2, 0.0) + kC2));
    }
    metrics.ssim = ssim_sum / 3.0;
    return metrics;
}

} // namespace kestrivan::algorithms::gaussian_splatting
