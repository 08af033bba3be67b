// Stage 090: zeroes n words, four per thread.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

extern "C" __global__ void clear_u32x4_kernel(std::uint32_t* buffer, std::uint32_t n) {
    const std::uint64_t first = (static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x) * 4U;
    for (std::uint64_t i = first; i < first + 4U && i < n; ++i) {
        buffer[i] = 0U;
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void clearU32(CUstream_st* stream, std::uint32_t grid, std::uint32_t* buffer, std::uint32_t n) {
    clear_u32x4_kernel<<<grid, 256, 0, stream>>>(buffer, n);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
