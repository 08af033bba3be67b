// Stage 032: exclusive prefix sum in place over the 16 R reduced counts, in
// chunks of 1024 (4 per thread) with a running carry, by one block.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void radix_sort_scan_kernel(std::uint32_t count, std::uint32_t* reduced) {
    __shared__ std::uint32_t sums[k::kRadixThreads];
    __shared__ std::uint32_t carry;
    const std::uint32_t t = threadIdx.x;
    if (t == 0U) {
        carry = 0U;
    }
    __syncthreads();
    for (std::uint32_t chunk = 0; chunk < count; chunk += k::kRadixKeysPerBlock) {
        std::uint32_t values[k::kRadixKeysPerThread];
        std::uint32_t local = 0U;
        for (std::uint32_t r = 0; r < k::kRadixKeysPerThread; ++r) {
            const std::uint32_t i = chunk + k::kRadixKeysPerThread * t + r;
            values[r] = i < count ? reduced[i] : 0U;
            local += values[r];
        }
        sums[t] = local;
        __syncthreads();
        // Inclusive Hillis-Steele scan of the thread totals.
        for (std::uint32_t offset = 1; offset < k::kRadixThreads; offset <<= 1) {
            const std::uint32_t add = t >= offset ? sums[t - offset] : 0U;
            __syncthreads();
            sums[t] += add;
            __syncthreads();
        }
        std::uint32_t running = carry + sums[t] - local;
        for (std::uint32_t r = 0; r < k::kRadixKeysPerThread; ++r) {
            const std::uint32_t i = chunk + k::kRadixKeysPerThread * t + r;
            if (i < count) {
                reduced[i] = running;
            }
            running += values[r];
        }
        __syncthreads();
        if (t == k::kRadixThreads - 1U) {
            carry += sums[t];
        }
        __syncthreads();
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void radixSortScan(CUstream_st* stream, std::uint32_t count, std::uint32_t* reduced) {
    radix_sort_scan_kernel<<<1, 256, 0, stream>>>(count, reduced);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
