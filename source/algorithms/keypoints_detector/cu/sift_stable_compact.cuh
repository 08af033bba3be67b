#pragma once

// The keep test and the block scan shared by the two stable compaction
// kernels (085 and 095): each block is one tile of 256 input slots.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_stable_compact_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

// Inclusive scan of the block's keep bits in `scan` (256 ints) by doubling:
// 8 rounds with distances 1, 2, ..., 128, each reading the partner value,
// synchronising, adding and synchronising. All threads must call it.
__device__ inline int stableTileInclusiveScan(int* scan, int keep) {
    const int t = static_cast<int>(threadIdx.x);
    scan[t] = keep;
    __syncthreads();
    for (int distance = 1; distance < static_cast<int>(sift_launch::kStableTileSize); distance *= 2) {
        const int partner = t >= distance ? scan[t - distance] : 0;
        __syncthreads();
        scan[t] += partner;
        __syncthreads();
    }
    return scan[t];
}

template <bool Refined>
__device__ inline int stableKeep(const std::uint8_t* flags, const kernel_contract::RefinedKeypointRecord* records,
                                 long long slot, const kernel_contract::StableCompactParameters& parameters) {
    if (slot >= parameters.count) {
        return 0;
    }
    if constexpr (Refined) {
        return sift_math::stableKeepRefined(records[slot], parameters.height) ? 1 : 0;
    } else {
        return flags[slot] != 0 ? 1 : 0;
    }
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
