#pragma once

// What every SIFT kernel source shares: the grid-stride loop bounds and the
// includes of the launch geometry and the launcher declarations.

#include <cuda_runtime.h>

#include <cstdint>

#include "algorithms/keypoints_detector/cuda/cuda_sift_kernels.h"
#include "algorithms/keypoints_detector/cuda_sift_launch_geometry.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

// First item and step of a grid-stride loop, in 64 bits so that the last
// step past an item count near the int range does not wrap.
__device__ inline long long gridStrideFirst() {
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ inline long long gridStrideStep() {
    return static_cast<long long>(gridDim.x) * blockDim.x;
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
