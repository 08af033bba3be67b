#pragma once

// The CUDA render kernels run on the host, block by block and thread by
// thread, through the same per-element maths headers the device units use.
// Where a kernel cooperates through shared memory the emulation keeps the
// kernel's data layout (digit-major histograms, block-local split steps,
// levels of block sums) and replaces only the barriers by sequential phases.

#include <cstdint>
#include <vector>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::test {

// One radix pass with shift over n pairs, from (keys_in, values_in) into
// (keys_out, values_out), through the five kernels' data flow.
void emulateRadixPass(std::uint32_t n, const std::vector<std::uint32_t>& keys_in,
                      const std::vector<std::uint32_t>& values_in, std::vector<std::uint32_t>& keys_out,
                      std::vector<std::uint32_t>& values_out, std::uint32_t shift);

// The driver: passes 0, 4, ... ping-ponging, result in keys/values.
void emulateRadixSortPairs(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& values,
                           std::uint32_t passes);

// Inclusive prefix sum through the block scan and up to three levels of sums.
std::vector<std::uint32_t> emulatePrefixSum(const std::vector<std::uint32_t>& input);

// A whole render of the kernel chain for a scene given as device rows.
struct EmulatedRender {
    std::uint32_t visible = 0;
    std::uint32_t intersections = 0;
    std::vector<float> rgba;   // 4 per pixel of the rendered grid
    std::vector<float> depth;  // 1 per pixel
    std::vector<std::uint32_t> tile_offsets;
    std::vector<float> projected;
};

// transforms: 10 floats per splat; sh: plain or packed rows per slot 29.
// uniforms: the camera block (slots 0-27, 32-47) as the renderer builds it.
EmulatedRender emulateRender(const kernels::RenderUniforms& camera_uniforms, const std::vector<float>& transforms,
                             const std::vector<float>& raw_opacities, const std::vector<float>& sh,
                             std::uint32_t sh_degree, bool packed, bool sort_all, const float* background,
                             float depth_threshold, float force_opaque_threshold);

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::test
