// Stage 052: folds a level of sums back: element i gets element i / 256 of
// the level above added.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/prefix_sum_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void prefix_sum_add_scanned_sums_kernel(const std::uint32_t* sums, std::uint32_t* output,
                                                              std::uint32_t output_len) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < output_len) {
        output[i] += sums[i / k::kPrefixSumBlock];
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void prefixSumAddScannedSums(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* sums,
                             std::uint32_t* output, std::uint32_t output_len) {
    prefix_sum_add_scanned_sums_kernel<<<grid, 256, 0, stream>>>(sums, output, output_len);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
