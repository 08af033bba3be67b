// Stage 030: digit histogram of each block of 1024 keys, digit-major.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void radix_sort_count_kernel(std::uint32_t n, const std::uint32_t* keys,
                                                   std::uint32_t* counts, std::uint32_t shift,
                                                   std::uint32_t num_blocks) {
    __shared__ std::uint32_t histogram[k::kRadixDigits];
    const std::uint32_t t = threadIdx.x;
    const std::uint32_t b = blockIdx.x;
    if (t < k::kRadixDigits) {
        histogram[t] = 0U;
    }
    __syncthreads();
    for (std::uint32_t r = 0; r < k::kRadixKeysPerThread; ++r) {
        const std::uint32_t i = k::radixCountKeyIndex(b, t, r);
        if (i < n) {
            atomicAdd(&histogram[k::radixDigit(keys[i], shift)], 1U);
        }
    }
    __syncthreads();
    if (t < k::kRadixDigits) {
        counts[t * num_blocks + b] = histogram[t];
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void radixSortCount(CUstream_st* stream, std::uint32_t grid, std::uint32_t n, const std::uint32_t* keys,
                    std::uint32_t* counts, std::uint32_t shift, std::uint32_t num_blocks) {
    radix_sort_count_kernel<<<grid, 256, 0, stream>>>(n, keys, counts, shift, num_blocks);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
