#pragma once

// One target pixel of the image remap: a colour image with its validity
// mask resampled from a camera's own raster into an undistorted raster of
// the same projection. The CUDA kernel runs this function unchanged; on the
// host it is the CPU reference of the Vulkan program 005_image_remap (a port
// of it). Principal points arrive reduced by 0.5, so integer pixel indices
// are pixel centres. Single precision throughout.

#include <math.h>

#include <cstdint>

#include "algorithms/mvs/cumvs/internal/kernel_interface.h"
#include "algorithms/mvs/cumvs/kernels/matching_cost.h"

namespace kestrivan::algorithms::mvs::cumvs::kernels {

using internal::RemapUniform;

CUMVS_HD int clampIndex(int i, int last) { return i < 0 ? 0 : (i > last ? last : i); }

CUMVS_HD float remapChannel(std::uint32_t packed, int shift) { return static_cast<float>((packed >> shift) & 0xFFU); }

// The packed colour of target pixel (x, y), or nothing (false): outside the
// projection's domain (Equidistant r >= pi, Equisolid r >= 2, with r the
// radius of the target's normalised coordinate), landing outside the source
// raster or off to infinity, or on a source pixel that its mask excludes
// (judged at the nearest pixel only; the interpolation neighbours' own flags
// are not consulted). Colours: 8-bit channels in bits 0-7, 8-15 and 16-23.
CUMVS_HD bool remapPixel(const RemapUniform& u, const std::uint32_t* source_rgb, const std::uint32_t* source_valid,
                         int x, int y, std::uint32_t& rgb) {
    const float xn = (static_cast<float>(x) - u.target.cx) / u.target.fx;
    const float yn = (static_cast<float>(y) - u.target.cy) / u.target.fy;
    const float r = hypotf(xn, yn);
    if ((u.source.projection == 1U && !(r < kPi)) || (u.source.projection == 2U && !(r < 2.0F))) {
        return false;
    }
    float xd = 0.0F;
    float yd = 0.0F;
    distortNormalized(u.source, xn, yn, xd, yd);
    const float sx = u.source.fx * xd + u.source.b2 * yd + u.source.cx;
    const float sy = u.source.fy * yd + u.source.cy;
    const int w = static_cast<int>(u.source_width);
    const int h = static_cast<int>(u.source_height);
    if (!isfinite(sx) || !isfinite(sy) || sx < 0.0F || sy < 0.0F || sx > static_cast<float>(w - 1) ||
        sy > static_cast<float>(h - 1)) {
        return false;
    }
    const int nx = clampIndex(static_cast<int>(floorf(sx + 0.5F)), w - 1);
    const int ny = clampIndex(static_cast<int>(floorf(sy + 0.5F)), h - 1);
    if (source_valid[ny * w + nx] == 0U) {
        return false;
    }
    const int x0 = static_cast<int>(floorf(sx));
    const int y0 = static_cast<int>(floorf(sy));
    const int x1 = x0 + 1 < w ? x0 + 1 : w - 1;
    const int y1 = y0 + 1 < h ? y0 + 1 : h - 1;
    const float a = sx - static_cast<float>(x0);
    const float b = sy - static_cast<float>(y0);
    const std::uint32_t p00 = source_rgb[y0 * w + x0];
    const std::uint32_t p10 = source_rgb[y0 * w + x1];
    const std::uint32_t p01 = source_rgb[y1 * w + x0];
    const std::uint32_t p11 = source_rgb[y1 * w + x1];
    rgb = 0U;
    for (int c = 0; c < 3; ++c) {
        const int shift = 8 * c;
        const float value = (1.0F - b) * ((1.0F - a) * remapChannel(p00, shift) + a * remapChannel(p10, shift)) +
                            b * ((1.0F - a) * remapChannel(p01, shift) + a * remapChannel(p11, shift));
        const float rounded = fminf(fmaxf(floorf(value + 0.5F), 0.0F), 255.0F);
        rgb |= static_cast<std::uint32_t>(rounded) << shift;
    }
    return true;
}

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels
