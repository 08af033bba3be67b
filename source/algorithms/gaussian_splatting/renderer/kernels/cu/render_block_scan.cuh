#pragma once

// Inclusive scan of one 32-bit value per thread over a block of 256 threads:
// warp shuffles inside each warp, then the eight warp totals scanned by warp
// 0. warp_totals is 8 words of shared memory. Every thread of the block must
// call it.

#include <cstdint>

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

__device__ inline std::uint32_t blockInclusiveScan256(std::uint32_t value, std::uint32_t* warp_totals) {
    const unsigned lane = threadIdx.x & 31U;
    const unsigned warp = threadIdx.x >> 5;
    std::uint32_t x = value;
    for (unsigned offset = 1; offset < 32U; offset <<= 1) {
        const std::uint32_t up = __shfl_up_sync(0xFFFFFFFFU, x, offset);
        if (lane >= offset) {
            x += up;
        }
    }
    if (lane == 31U) {
        warp_totals[warp] = x;
    }
    __syncthreads();
    if (warp == 0U) {
        std::uint32_t t = lane < 8U ? warp_totals[lane] : 0U;
        for (unsigned offset = 1; offset < 8U; offset <<= 1) {
            const std::uint32_t up = __shfl_up_sync(0xFFFFFFFFU, t, offset);
            if (lane >= offset) {
                t += up;
            }
        }
        if (lane < 8U) {
            warp_totals[lane] = t;
        }
    }
    __syncthreads();
    const std::uint32_t result = x + (warp > 0U ? warp_totals[warp - 1U] : 0U);
    __syncthreads();
    return result;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
