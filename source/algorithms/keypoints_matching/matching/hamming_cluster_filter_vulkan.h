#pragma once

// Vulkan back end of the approximate grid cluster filter (the test itself is
// the CUDA side's: cell grids, the five nearest matches in a window of cells
// in each image, support = shared entries, forward and reverse passes): one
// image pair with separate forward and reverse masks (program
// 040_cluster_filter_comp), many pairs at once with one combined mask per
// pair (041_cluster_filter_batch_comp), the thread's retained cluster
// workspace with its scope, and a CPU reference of one pass.
//
// Nothing here throws to the caller: failures come back with executed false
// and the reason. Vulkan work holds avk2::vulkanContextMutex().

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gpu/hamming_cluster_filter_types.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace gpu {
class Context;
}

namespace kestrivan::algorithms {

// The thread's retained buffers, for P points, C cells per grid and J jobs:
// source and target points (8P each), source offsets and counts (4C each),
// source indices (4P), target offsets and counts (4C each), target indices
// (4P), jobs (56J in the batch layout, none in the pair layout), the mask
// (4P; the forward mask in the pair layout) and the reverse mask (4P in the
// pair layout, none in the batch layout).
struct VulkanClusterFilterWorkspace {
    VulkanClusterFilterWorkspace(std::shared_ptr<gpu::Context> context, std::uint64_t points, std::uint64_t cells,
                                 std::uint64_t jobs, bool pair_layout);

    // Device bytes of the buffers: 16C + 32P (pair), 16C + 28P + 56J (batch).
    static std::uint64_t allocatedBytes(std::uint64_t points, std::uint64_t cells, std::uint64_t jobs,
                                        bool pair_layout);

    std::shared_ptr<gpu::Context> context;
    std::uint64_t points = 0;
    std::uint64_t cells = 0;
    std::uint64_t jobs = 0;
    // Filter calls served.
    std::uint64_t calls = 0;
    bool pair_layout = true;
    std::array<gpu::shared_device_buffer, 11> buffers;
};

// Scope of the thread's cluster workspace; closing it releases the buffers
// and writes "stage=cluster_workspace backend=vulkan calls=..." to standard
// error.
class VulkanClusterFilterWorkspaceScope {
public:
    VulkanClusterFilterWorkspaceScope() = default;
    ~VulkanClusterFilterWorkspaceScope();
    VulkanClusterFilterWorkspaceScope(const VulkanClusterFilterWorkspaceScope&) = delete;
    VulkanClusterFilterWorkspaceScope& operator=(const VulkanClusterFilterWorkspaceScope&) = delete;

    bool available() const { return active_; }
    const std::string& error() const { return error_; }

private:
    friend void openVulkanClusterFilterWorkspace(VulkanClusterFilterWorkspaceScope& scope, std::uint64_t points,
                                                 std::uint64_t cells, std::uint64_t jobs, bool pair_layout);
    bool active_ = false;
    std::string error_;
};

// Opens the thread's cluster workspace: the pair layout serves single-pair
// calls, the batch layout batch calls. A nested open, a capacity of 0 or
// above 2^32 - 1, an unusable matcher context or an allocation failure leave
// the scope inactive with the reason in error().
void openVulkanClusterFilterWorkspace(VulkanClusterFilterWorkspaceScope& scope, std::uint64_t points,
                                      std::uint64_t cells, std::uint64_t jobs, bool pair_layout);

// One pair; label "vulkan_approx_cluster_k5". No matches: executed at once.
// With KESTRIVAN_VK_CLUSTER_CPU_COMPARE=1 both masks are checked against the
// CPU reference.
base::gpu::ApproximateGridClusterMaskResult approximateGridClusterMasksBidirectionalVulkan(
    const base::gpu::ClusterMatchPoint* source_match_points, const base::gpu::ClusterMatchPoint* target_match_points,
    std::uint64_t match_count, const base::gpu::ApproximateGridClusterConfig& config);

// Many pairs; label "vulkan_approx_cluster_k5_mask_batch". All or nothing.
base::gpu::ApproximateGridClusterMaskBatchResult approximateGridClusterMasksBidirectionalBatchVulkan(
    const base::gpu::ApproximateGridClusterJob* jobs, std::size_t job_count);

// One pass on the CPU, as the programs compute it: 1 where match i has at
// least min_support shared neighbours, else 0.
void computeClusterMaskReference(const base::gpu::ClusterMatchPoint* a_points,
                                 const base::gpu::ClusterMatchPoint* b_points, std::uint64_t match_count,
                                 const base::gpu::ClusterCellGrid& a_grid, const base::gpu::ClusterCellGrid& b_grid,
                                 std::int32_t cell_radius, float a_cell_size, float b_cell_size,
                                 std::uint32_t min_support, std::vector<std::uint32_t>& output);

}  // namespace kestrivan::algorithms
