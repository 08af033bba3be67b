// Stage 050: inclusive scan of each block of 256 elements (Hillis-Steele),
// values past the end counting 0.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/prefix_sum_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void prefix_sum_scan_kernel(const std::uint32_t* input, std::uint32_t* output,
                                                  std::uint32_t input_len) {
    extern __shared__ std::uint32_t sums[];
    const std::uint32_t t = threadIdx.x;
    const std::uint32_t i = blockIdx.x * k::kPrefixSumBlock + t;
    sums[t] = i < input_len ? input[i] : 0U;
    __syncthreads();
    for (std::uint32_t offset = 1; offset < k::kPrefixSumBlock; offset <<= 1) {
        const std::uint32_t add = t >= offset ? sums[t - offset] : 0U;
        __syncthreads();
        sums[t] += add;
        __syncthreads();
    }
    if (i < input_len) {
        output[i] = sums[t];
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void prefixSumScan(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* input, std::uint32_t* output,
                   std::uint32_t input_len) {
    prefix_sum_scan_kernel<<<grid, 256, kPrefixSumSharedBytes, stream>>>(input, output, input_len);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
