// Stage 055: output[i] = i.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

extern "C" __global__ void iota_u32_kernel(std::uint32_t* output, std::uint32_t n) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        output[i] = i;
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void iotaU32(CUstream_st* stream, std::uint32_t grid, std::uint32_t* output, std::uint32_t n) {
    iota_u32_kernel<<<grid, 256, 0, stream>>>(output, n);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
