#pragma once

// Per-pixel and per-intersection maths of the last stages: the tile ranges
// of the sorted intersections, the Morton placement of a tile's 256 threads,
// front-to-back compositing of one projected record, and the output forms.

#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_host_device.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

// One thread per pixel of a 16 x 16 tile; records are staged in batches of as many.
inline constexpr std::uint32_t kRasterThreads = 256;
inline constexpr float kMaximumBlendAlpha = 0.999F;
inline constexpr float kMinimumBlendAlpha = 1.0F / 255.0F;
inline constexpr float kFinishedTransmittance = 1e-4F;
// Depth of a pixel that never became opaque enough; values above 1e29 mean
// "not set yet" while compositing.
inline constexpr float kUnsetDepth = 1e30F;
inline constexpr float kUnsetDepthLimit = 1e29F;

// The tile-range writes of sorted intersection i (get_tile_offsets_kernel):
// the run of a tile is [offsets[2 tile], offsets[2 tile + 1]). Filler ids
// (>= tile_count) never write.
KESTRIVAN_SPLAT_HD void tileOffsetsAt(const std::uint32_t* sorted_tile_ids, std::uint32_t* offsets, std::uint32_t i,
                                      std::uint32_t n, std::uint32_t tile_count) {
    const std::uint32_t id = sorted_tile_ids[i];
    if (i == n - 1U && id < tile_count) {
        offsets[2U * id + 1U] = n;
    }
    if (i == 0U) {
        if (id < tile_count) {
            offsets[2U * id] = 0U;
        }
        return;
    }
    const std::uint32_t previous = sorted_tile_ids[i - 1U];
    if (previous != id) {
        if (previous < tile_count) {
            offsets[2U * previous + 1U] = i;
        }
        if (id < tile_count) {
            offsets[2U * id] = i;
        }
    }
}

// Thread t of a tile block covers pixel (lx, ly) of the tile: the even bits
// of t form lx, the odd bits ly, so a warp covers an 8 x 4 patch.
KESTRIVAN_SPLAT_HD std::uint32_t mortonLocalX(std::uint32_t t) {
    return (t & 1U) | ((t >> 1) & 2U) | ((t >> 2) & 4U) | ((t >> 3) & 8U);
}

KESTRIVAN_SPLAT_HD std::uint32_t mortonLocalY(std::uint32_t t) {
    return ((t >> 1) & 1U) | ((t >> 2) & 2U) | ((t >> 3) & 4U) | ((t >> 4) & 8U);
}

// Compositing state of one pixel.
struct PixelBlend {
    float transmittance;
    float colour[3];
    float depth;
    bool finished;
};

KESTRIVAN_SPLAT_HD PixelBlend startPixelBlend() {
    PixelBlend s{};
    s.transmittance = 1.0F;
    s.colour[0] = 0.0F;
    s.colour[1] = 0.0F;
    s.colour[2] = 0.0F;
    s.depth = kUnsetDepth;
    s.finished = false;
    return s;
}

// One record at sample (sx, sy) in camera-image pixels. has_depth: the
// record's depth is known and the depth output is wanted; the depth is that
// of the first splat that lifts the accumulated opacity to the threshold,
// including a splat that also finishes the pixel. The splat that would bring
// T to 1e-4 or below is not composited.
KESTRIVAN_SPLAT_HD void blendRecord(PixelBlend& s, const float* record, float sx, float sy, bool has_depth,
                                    float record_depth, float depth_threshold) {
    const float ex = sx - record[0];
    const float ey = sy - record[1];
    const float sigma = 0.5F * record[2] * ex * ex + 0.5F * record[4] * ey * ey + record[3] * ex * ey;
    const float a = fminf(kMaximumBlendAlpha, record[5] * expf(-sigma));
    if (sigma < 0.0F || !(a >= kMinimumBlendAlpha)) {
        return;
    }
    const float next = s.transmittance * (1.0F - a);
    if (has_depth && 1.0F - next >= depth_threshold && s.depth > kUnsetDepthLimit) {
        s.depth = record_depth;
    }
    if (next <= kFinishedTransmittance) {
        s.finished = true;
        return;
    }
    const float weight = s.transmittance * a;
    for (int c = 0; c < 3; ++c) {
        s.colour[c] += weight * fmaxf(record[6 + c], 0.0F);
    }
    s.transmittance = next;
}

// Final colour (sum + T background) and alpha 1 - T.
KESTRIVAN_SPLAT_HD void finishPixel(const PixelBlend& s, const float* background, float* rgba) {
    for (int c = 0; c < 3; ++c) {
        rgba[c] = s.colour[c] + s.transmittance * background[c];
    }
    rgba[3] = 1.0F - s.transmittance;
}

KESTRIVAN_SPLAT_HD std::uint32_t packChannel(float v) {
    return static_cast<std::uint32_t>(clampFloat(v * 255.0F + 0.5F, 0.0F, 255.0F));
}

// Red in the low byte, then green, blue, alpha.
KESTRIVAN_SPLAT_HD std::uint32_t packRgba8(const float* rgba) {
    return packChannel(rgba[0]) | (packChannel(rgba[1]) << 8) | (packChannel(rgba[2]) << 16) |
           (packChannel(rgba[3]) << 24);
}

KESTRIVAN_SPLAT_HD float finishedDepth(const PixelBlend& s) {
    return s.depth < kUnsetDepthLimit ? s.depth : kUnsetDepth;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
