#pragma once

// Launchers of the CUDA apply workspace's kernels: 256 threads per block,
// one-dimensional grid, default stream of the current device. A launch is
// skipped when one of its sizes is below 1. Each returns the launch's error
// (the last-error query right after it).

#include <cuda_runtime_api.h>

namespace kestrivan::algorithms::cuda_apply {

cudaError_t launchCenterProject(const float* descriptors, const float* mean, const float* components_t,
                                float* projected, int rows, int descriptor_dim, int block_bits);
cudaError_t launchRotate(const float* projected, const float* rotation, float* rotated, int rows, int block_bits);
cudaError_t launchPackBinary(const float* rotated, int rows, int block_bits, int bit_offset, int bit_count,
                             int code_bytes, unsigned char* packed);

}  // namespace kestrivan::algorithms::cuda_apply
