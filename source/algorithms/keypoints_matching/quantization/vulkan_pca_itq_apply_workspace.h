#pragma once

// The Vulkan apply workspace: seven device buffers on the calling thread's
// Vulkan context (its worker context, else the process-wide shared one) and
// three compute programs, "020_center_project_comp", "030_rotate_comp" and
// "040_pack_binary_comp". Creation and apply hold the thread's Vulkan
// context mutex.

#include <cstdint>
#include <memory>
#include <vector>

#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"

namespace kestrivan::algorithms {

// The programs index elements with unsigned 32-bit integers, and a launch
// covers up to 65535 x 256 invocations more than it needs, so rows times the
// widest row stays this far below 2^32.
inline constexpr std::uint64_t kVulkanApplyIndexLimit = (1ULL << 32) - 65536ULL * 256ULL;

// Null without a message outside pcaItqWorkspaceShapeFits. Null with one line
// on standard error when the thread has no usable Vulkan context, when the
// shape exceeds the programs' 32-bit indexing, when a buffer would be larger
// than the device's maxStorageBufferRange, or when allocation fails.
std::unique_ptr<detail::PcaItqApplyWorkspace> createVulkanApplyWorkspace(std::uint64_t maximum_rows,
                                                                         int descriptor_dim, int block_bit_count,
                                                                         int maximum_bits);

// A workspace sized exactly for this call, applied once; empty when rows <= 0
// or on any failure.
std::vector<std::uint8_t> applyPcaItqVulkanOnce(const float* descriptors, int rows, int descriptor_dim,
                                                const float* mean, const float* components,
                                                const std::vector<std::vector<float>>& rotations,
                                                int block_bit_count, int bits);

}  // namespace kestrivan::algorithms
