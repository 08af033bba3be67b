#pragma once

// The CUDA apply workspace: seven plain CUDA allocations on the device that
// is current on the creating thread, reused by every apply; three kernels on
// the default stream (kernels/cu/pca_itq_apply_kernels.cu). Without the CUDA
// back end in the build, creation reports that and returns null.

#include <cstdint>
#include <memory>
#include <vector>

#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"

namespace kestrivan::algorithms {

// Kernels index elements with signed 32-bit integers and size their grids
// as (n + 255) / 256, so rows times the widest row must stay below this.
inline constexpr std::uint64_t kCudaApplyIndexLimit = (1ULL << 31) - 255;

// Null without a message outside pcaItqWorkspaceShapeFits; null with one
// line on standard error when the shape exceeds the 32-bit indexing or an
// allocation fails.
std::unique_ptr<detail::PcaItqApplyWorkspace> createCudaApplyWorkspace(std::uint64_t maximum_rows,
                                                                       int descriptor_dim, int block_bit_count,
                                                                       int maximum_bits);

// A workspace sized exactly for this call, applied once; empty when rows <= 0
// or on any failure.
std::vector<std::uint8_t> applyPcaItqCudaOnce(const float* descriptors, int rows, int descriptor_dim,
                                              const float* mean, const float* components,
                                              const std::vector<std::vector<float>>& rotations, int block_bit_count,
                                              int bits);

}  // namespace kestrivan::algorithms
