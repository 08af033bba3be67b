// Stage 031: sums of each digit's counts over groups of 1024 blocks.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void radix_sort_reduce_kernel(std::uint32_t num_blocks, const std::uint32_t* counts,
                                                    std::uint32_t* reduced, std::uint32_t groups) {
    __shared__ std::uint32_t partial[k::kRadixThreads];
    const std::uint32_t t = threadIdx.x;
    const std::uint32_t g = blockIdx.x;
    const std::uint32_t d = g / groups;
    const std::uint32_t j = g % groups;
    std::uint32_t sum = 0U;
    for (std::uint32_t r = 0; r < k::kRadixKeysPerThread; ++r) {
        const std::uint32_t block = j * k::kRadixKeysPerBlock + t + k::kRadixThreads * r;
        if (block < num_blocks) {
            sum += counts[d * num_blocks + block];
        }
    }
    partial[t] = sum;
    __syncthreads();
    for (std::uint32_t half = k::kRadixThreads / 2U; half > 0U; half >>= 1) {
        if (t < half) {
            partial[t] += partial[t + half];
        }
        __syncthreads();
    }
    if (t == 0U) {
        reduced[g] = partial[0];
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void radixSortReduce(CUstream_st* stream, std::uint32_t grid, std::uint32_t num_blocks,
                     const std::uint32_t* counts, std::uint32_t* reduced, std::uint32_t groups) {
    radix_sort_reduce_kernel<<<grid, 256, 0, stream>>>(num_blocks, counts, reduced, groups);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
