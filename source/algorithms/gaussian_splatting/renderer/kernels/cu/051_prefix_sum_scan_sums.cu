// Stage 051: one level of block sums: element j scans the last element of
// block j - 1 of the level below (0 for j = 0) within its own block of 256.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/prefix_sum_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void prefix_sum_scan_sums_kernel(const std::uint32_t* input, std::uint32_t input_len,
                                                       std::uint32_t* output, std::uint32_t output_len) {
    extern __shared__ std::uint32_t sums[];
    const std::uint32_t t = threadIdx.x;
    const std::uint32_t j = blockIdx.x * k::kPrefixSumBlock + t;
    sums[t] = j < output_len ? k::prefixSumLevelInput(input, input_len, j) : 0U;
    __syncthreads();
    for (std::uint32_t offset = 1; offset < k::kPrefixSumBlock; offset <<= 1) {
        const std::uint32_t add = t >= offset ? sums[t - offset] : 0U;
        __syncthreads();
        sums[t] += add;
        __syncthreads();
    }
    if (j < output_len) {
        output[j] = sums[t];
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void prefixSumScanSums(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* input,
                       std::uint32_t input_len, std::uint32_t* output, std::uint32_t output_len) {
    prefix_sum_scan_sums_kernel<<<grid, 256, kPrefixSumSharedBytes, stream>>>(input, input_len, output,
                                                                              output_len);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
