#pragma once

// Launches of the trainer programs that gather the per-splat statistics
// refinement decides on, on the frame of the trainer's dispatch (dispatch.h):
// empty launches return at once, no lock is taken, nothing waits.

#include <cstdint>

#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk {

// visibility[i] = tile_counts[i] > 0 ? 1 : 0.
void visibleFromIntersectCounts(const U32Buffer& tile_counts, F32Buffer& visibility, std::uint32_t count);
// Running maximum of gradient and radius, sum of visibility.
void refineGatherStats(const F32Buffer& gradient, const F32Buffer& visibility, const F32Buffer& radius,
                       F32Buffer& max_gradient, F32Buffer& visible_views, F32Buffer& max_radius, std::uint32_t count);
// mask[i] = values[i] > threshold && gate[i] > 0 (bytes; NaN gives 0). The
// two programs share the body: one reads the running maximum radius, the
// other the running maximum gradient, both gated by the visible-view count.
void oversizedMask(const F32Buffer& values, const F32Buffer& gate, ByteBuffer& mask, float threshold,
                   std::uint32_t count);
void aboveThresholdMask(const F32Buffer& values, const F32Buffer& gate, ByteBuffer& mask, float threshold,
                        std::uint32_t count);
// target[i] = max(target[i], source[i]).
void maximumFloatBuffer(F32Buffer& target, const F32Buffer& source, std::uint32_t count);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk
