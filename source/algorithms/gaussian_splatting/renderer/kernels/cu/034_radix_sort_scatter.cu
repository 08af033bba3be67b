// Stage 034: each block moves its 1024 pairs to their output positions in
// four batches of 256. A batch is sorted stably by digit inside the block
// (two 2-bit split steps with four 8-bit counters per scanned word), then
// each pair goes to its digit's start plus its rank within the digit.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_block_scan.cuh"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void radix_sort_scatter_kernel(std::uint32_t n, const std::uint32_t* keys_in,
                                                     const std::uint32_t* values_in, const std::uint32_t* counts,
                                                     std::uint32_t* keys_out, std::uint32_t* values_out,
                                                     std::uint32_t shift, std::uint32_t num_blocks) {
    extern __shared__ std::uint32_t shared[];
    std::uint32_t* s_keys = shared;
    std::uint32_t* s_values = s_keys + k::kRadixThreads;
    std::uint32_t* s_starts = s_values + k::kRadixThreads;
    std::uint32_t* s_batch_counts = s_starts + k::kRadixDigits;
    std::uint32_t* s_batch_smaller = s_batch_counts + k::kRadixDigits;
    std::uint32_t* s_warp_totals = s_batch_smaller + k::kRadixDigits;
    std::uint32_t* s_total = s_warp_totals + 8;

    const std::uint32_t t = threadIdx.x;
    const std::uint32_t b = blockIdx.x;
    if (t < k::kRadixDigits) {
        s_starts[t] = counts[t * num_blocks + b];
    }
    __syncthreads();
    for (std::uint32_t r = 0; r < k::kRadixKeysPerThread; ++r) {
        const std::uint32_t i = b * k::kRadixKeysPerBlock + k::kRadixThreads * r + t;
        std::uint32_t key = i < n ? keys_in[i] : k::kRadixFillerKey;
        std::uint32_t value = i < n ? values_in[i] : 0U;
        for (std::uint32_t step = 0; step < 4U; step += 2U) {
            const std::uint32_t v = k::splitValue(k::radixDigit(key, shift), step);
            const std::uint32_t flag = k::splitFlag(v);
            const std::uint32_t inclusive = k::blockInclusiveScan256(flag, s_warp_totals);
            if (t == k::kRadixThreads - 1U) {
                *s_total = inclusive;
            }
            __syncthreads();
            const std::uint32_t destination = k::splitDestination(v, inclusive - flag, *s_total);
            s_keys[destination] = key;
            s_values[destination] = value;
            __syncthreads();
            key = s_keys[t];
            value = s_values[t];
            __syncthreads();
        }
        const std::uint32_t digit = k::radixDigit(key, shift);
        if (t < k::kRadixDigits) {
            s_batch_counts[t] = 0U;
        }
        __syncthreads();
        if (key != k::kRadixFillerKey) {
            atomicAdd(&s_batch_counts[digit], 1U);
        }
        __syncthreads();
        if (t == 0U) {
            std::uint32_t smaller = 0U;
            for (std::uint32_t d = 0; d < k::kRadixDigits; ++d) {
                s_batch_smaller[d] = smaller;
                smaller += s_batch_counts[d];
            }
        }
        __syncthreads();
        const std::uint32_t destination = k::scatterDestination(s_starts[digit], t, s_batch_smaller[digit]);
        if (key != k::kRadixFillerKey && destination < n) {
            keys_out[destination] = key;
            values_out[destination] = value;
        }
        __syncthreads();
        if (t < k::kRadixDigits) {
            s_starts[t] += s_batch_counts[t];
        }
        __syncthreads();
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void radixSortScatter(CUstream_st* stream, std::uint32_t grid, std::uint32_t n, const std::uint32_t* keys_in,
                      const std::uint32_t* values_in, const std::uint32_t* counts, std::uint32_t* keys_out,
                      std::uint32_t* values_out, std::uint32_t shift, std::uint32_t num_blocks) {
    radix_sort_scatter_kernel<<<grid, 256, kRadixScatterSharedBytes, stream>>>(n, keys_in, values_in, counts,
                                                                               keys_out, values_out, shift,
                                                                               num_blocks);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
