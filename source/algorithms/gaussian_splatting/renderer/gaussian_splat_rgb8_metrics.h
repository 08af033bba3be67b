#pragma once

// PSNR and a global SSIM of a render against an 8-bit target, finalised on
// the host from integer partial sums that a device pass writes per group of
// pixels (17 words per 4096 pixels travel back instead of the images).

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrivan::algorithms::gaussian_splatting {

struct GaussianSplatRgb8Metrics {
    std::uint64_t pixels = 0;
    double psnr = 0.0; // decibels; +infinity for identical images
    double ssim = 0.0;
};

inline constexpr std::size_t kRgb8MetricPixelsPerGroup = 4096;
// Per group, over its pixels, with rendered values x and target values y as
// 8-bit numbers (a float v enters as floor(min(255, max(0, 255 v + 0.5)))):
//   0 pixel count, 1 sum of (x - y)^2 over the three channels,
//   2..4 sum x, 5..7 sum y, 8..10 sum x^2, 11..13 sum y^2, 14..16 sum x y
// (per channel red, green, blue). 4096 pixels keep every lane below 2^32.
inline constexpr std::size_t kRgb8MetricPartialLanes = 17;

// ceil(pixels / 4096); 0 for 0 pixels.
std::size_t rgb8MetricGroupCount(std::size_t pixels);

// Adds the groups lane by lane and finalises: MSE over the three channels
// gives the PSNR against peak 1, and per channel the SSIM of the whole image
// (one window) with C1 = 1e-4 and C2 = 9e-4, averaged over the channels.
GaussianSplatRgb8Metrics finalizeRgb8MetricPartials(std::span<const std::uint32_t> partials, std::size_t groups);

} // namespace kestrivan::algorithms::gaussian_splatting
