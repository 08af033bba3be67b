// Stage 040: out[i] = values[indices[i]], 0 for an index past the values.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

extern "C" __global__ void gather_u32_kernel(const std::uint32_t* values, std::size_t values_count,
                                             const std::uint32_t* indices, std::uint32_t* out, std::uint32_t n) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        const std::uint32_t j = indices[i];
        out[i] = j < values_count ? values[j] : 0U;
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void gatherU32(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* values, std::size_t values_count,
               const std::uint32_t* indices, std::uint32_t* out, std::uint32_t n) {
    gather_u32_kernel<<<grid, 256, 0, stream>>>(values, values_count, indices, out, n);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
