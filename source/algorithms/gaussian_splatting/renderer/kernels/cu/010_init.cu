// Stage 010: per-render counters and per-splat outputs cleared; in sort-all
// mode every splat starts as its own id at the culled depth. Also the copy of
// depth bit patterns that the depth sort uses as keys.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_projection_math.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

// total_tiles_hit holds the running total and, in its second word, the flag
// that the total wrapped past 32 bits.
extern "C" __global__ void init_kernel(std::uint32_t* global_from_compact_gid, float* depths,
                                       std::uint32_t* num_visible, std::uint32_t* num_tiles_hit,
                                       std::uint32_t* total_tiles_hit, float* normalized_radius, std::uint32_t n,
                                       std::uint32_t sort_all) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i == 0U) {
        num_visible[0] = 0U;
        total_tiles_hit[0] = 0U;
        total_tiles_hit[1] = 0U;
    }
    if (i >= n) {
        return;
    }
    num_tiles_hit[i] = 0U;
    normalized_radius[i] = 0.0F;
    if (sort_all != 0U) {
        global_from_compact_gid[i] = i;
        depths[i] = k::kCulledSortDepth;
    }
}

extern "C" __global__ void float_bits_to_u32_kernel(const float* input, std::uint32_t* output, std::uint32_t n) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        output[i] = __float_as_uint(input[i]);
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void init(CUstream_st* stream, std::uint32_t grid, std::uint32_t* global_from_compact_gid, float* depths,
          std::uint32_t* num_visible, std::uint32_t* num_tiles_hit, std::uint32_t* total_tiles_hit,
          float* normalized_radius, std::uint32_t n, std::uint32_t sort_all) {
    init_kernel<<<grid, 256, 0, stream>>>(global_from_compact_gid, depths, num_visible, num_tiles_hit,
                                          total_tiles_hit, normalized_radius, n, sort_all);
}

void floatBitsToU32(CUstream_st* stream, std::uint32_t grid, const float* input, std::uint32_t* output,
                    std::uint32_t n) {
    float_bits_to_u32_kernel<<<grid, 256, 0, stream>>>(input, output, n);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
