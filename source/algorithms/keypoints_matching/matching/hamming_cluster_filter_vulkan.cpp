#include "algorithms/keypoints_matching/matching/hamming_cluster_filter_vulkan.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/hamming_cluster_grid.h"
#include "base/gpu/hamming_cluster_k5.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::ApproximateGridClusterConfig;
using base::gpu::ApproximateGridClusterJob;
using base::gpu::ApproximateGridClusterMaskBatchResult;
using base::gpu::ApproximateGridClusterMaskResult;
using base::gpu::ClusterCellGrid;
using base::gpu::ClusterMatchPoint;

constexpr std::uint64_t kUint32Limit = 4294967295ULL;
constexpr std::size_t kClusterGroupSize = 64;
constexpr std::size_t kMaxGroups = 65535;
constexpr std::size_t kPairProgramSlot = 9;
constexpr std::size_t kBatchProgramSlot = 10;

// Buffer order of the workspace.
enum : std::size_t {
    kSourcePoints,
    kTargetPoints,
    kSourceOffsets,
    kSourceCounts,
    kSourceIndices,
    kTargetOffsets,
    kTargetCounts,
    kTargetIndices,
    kJobs,
    kMask,
    kReverseMask,
};

thread_local std::unique_ptr<VulkanClusterFilterWorkspace> t_cluster;

struct PairProgramParams {
    std::uint32_t match_count;
    std::uint32_t a_grid_width;
    std::uint32_t a_grid_height;
    std::uint32_t b_grid_width;
    std::uint32_t b_grid_height;
    float a_cell_size;
    float b_cell_size;
    std::int32_t cell_radius;
    std::uint32_t min_support;
};
static_assert(sizeof(PairProgramParams) == 36);

struct BatchProgramParams {
    std::uint32_t job_base;
    std::uint32_t job_count;
    std::uint32_t reverse;
};
static_assert(sizeof(BatchProgramParams) == 12);

bool cpuCompareRequested() {
    const char* value = std::getenv("KESTRIVAN_VK_CLUSTER_CPU_COMPARE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

avk2::KernelSource& program(VulkanHammingMatcherContext& vk, std::size_t slot) {
    if (!vk.programs[slot]) {
        throw std::runtime_error(std::string("Vulkan program ") + kVulkanHammingProgramNames[slot] +
                                 " is not registered");
    }
    return *vk.programs[slot];
}

template <typename T>
void upload(gpu::shared_device_buffer& buffer, const std::vector<T>& values) {
    if (values.empty()) {
        return;
    }
    RASSERT(values.size() <= std::numeric_limits<std::size_t>::max() / sizeof(T), values.size());
    buffer.write(values.data(), values.size() * sizeof(T));
}

std::vector<std::uint32_t> readMask(const gpu::shared_device_buffer& buffer, std::uint64_t count) {
    std::vector<std::uint32_t> mask(static_cast<std::size_t>(count));
    buffer.read(mask.data(), mask.size() * sizeof(std::uint32_t));
    return mask;
}

bool validPairConfig(const ApproximateGridClusterConfig& config) {
    return base::gpu::isValidClusterConfig(config);
}

// The thread's workspace when it can serve this call, a temporary one when
// the thread has none; anything else is refused.
VulkanClusterFilterWorkspace& leaseWorkspace(std::unique_ptr<VulkanClusterFilterWorkspace>& temporary,
                                             const VulkanHammingMatcherContext& vk, std::uint64_t points,
                                             std::uint64_t cells, std::uint64_t jobs, bool pair_layout) {
    VulkanClusterFilterWorkspace* workspace = t_cluster.get();
    if (workspace == nullptr) {
        temporary = std::make_unique<VulkanClusterFilterWorkspace>(vk.context, points, cells, jobs, pair_layout);
        workspace = temporary.get();
    }
    if (workspace->context != vk.context || workspace->points < points || workspace->cells < cells ||
        workspace->jobs < jobs || workspace->pair_layout != pair_layout) {
        throw std::runtime_error("Vulkan cluster preallocated capacity/context exceeded");
    }
    workspace->calls += 1;
    return *workspace;
}

// Uploads one image's match points and cell grid into its four buffers
// (points, then offsets, counts and indices in consecutive slots).
void uploadSide(std::array<gpu::shared_device_buffer, 11>& b, std::size_t points_slot, std::size_t offsets_slot,
                const std::vector<ClusterMatchPoint>& points, const std::vector<std::uint32_t>& offsets,
                const std::vector<std::uint32_t>& counts, const std::vector<std::uint32_t>& indices) {
    upload(b[points_slot], points);
    upload(b[offsets_slot], offsets);
    upload(b[offsets_slot + 1], counts);
    upload(b[offsets_slot + 2], indices);
}

std::string notReadyError(const VulkanHammingMatcherContext& vk) {
    return vk.error.empty() ? std::string("Vulkan matcher not initialised") : vk.error;
}

// Runs `body` with the context locked and active. A temporary workspace the
// body leases is released while the context is still locked, whether the
// body succeeds or throws. Returns false with `error` set on failure.
template <typename Body>
bool runLocked(VulkanHammingMatcherContext& vk, std::string& error, Body&& body) {
    std::unique_ptr<VulkanClusterFilterWorkspace> temporary;
    try {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        try {
            vk.context->activate();
            body(temporary);
            temporary.reset();
        } catch (...) {
            temporary.reset();
            throw;
        }
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
    return true;
}

}  // namespace

VulkanClusterFilterWorkspace::VulkanClusterFilterWorkspace(std::shared_ptr<gpu::Context> context_in,
                                                           std::uint64_t points_in, std::uint64_t cells_in,
                                                           std::uint64_t jobs_in, bool pair_layout_in)
    : context(std::move(context_in)), points(points_in), cells(cells_in), jobs(jobs_in), pair_layout(pair_layout_in) {
    RASSERT(context != nullptr && context->vk() != nullptr);
    RASSERT(points <= kUint32Limit && cells <= kUint32Limit && jobs <= kUint32Limit, points, cells, jobs);
    const std::uint64_t max_range = context->vk()->device().max_storage_buffer_range;
    const std::uint64_t sizes[11] = {
        8 * points, 8 * points, 4 * cells,  4 * cells, 4 * points, 4 * cells,
        4 * cells,  4 * points, pair_layout ? 0 : 56 * jobs,      4 * points, pair_layout ? 4 * points : 0,
    };
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        // A binding larger than the device's storage-buffer range cannot be
        // read whole by the programs.
        RASSERT(sizes[i] <= max_range, i, sizes[i], max_range);
        if (sizes[i] > 0) {
            buffers[i].resize(static_cast<std::size_t>(sizes[i]));
        }
    }
}

std::uint64_t VulkanClusterFilterWorkspace::allocatedBytes(std::uint64_t points, std::uint64_t cells,
                                                           std::uint64_t jobs, bool pair_layout) {
    return pair_layout ? 16 * cells + 32 * points : 16 * cells + 28 * points + 56 * jobs;
}

VulkanClusterFilterWorkspaceScope::~VulkanClusterFilterWorkspaceScope() {
    if (!active_ || !t_cluster) {
        return;
    }
    const VulkanClusterFilterWorkspace& workspace = *t_cluster;
    std::cerr << "stage=cluster_workspace backend=vulkan calls=" << workspace.calls
              << " allocation_calls=10 in_loop_allocations=0 allocated_bytes="
              << VulkanClusterFilterWorkspace::allocatedBytes(workspace.points, workspace.cells, workspace.jobs,
                                                              workspace.pair_layout)
              << "\n";
    try {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        t_cluster.reset();
    } catch (...) {
        // A destructor must not throw; the buffers are gone either way.
        t_cluster.reset();
    }
}

void openVulkanClusterFilterWorkspace(VulkanClusterFilterWorkspaceScope& scope, std::uint64_t points,
                                      std::uint64_t cells, std::uint64_t jobs, bool pair_layout) {
    scope.active_ = false;
    scope.error_.clear();
    if (t_cluster) {
        scope.error_ = "Nested Vulkan cluster workspace";
        return;
    }
    if (points == 0 || cells == 0 || jobs == 0 || points > kUint32Limit || cells > kUint32Limit ||
        jobs > kUint32Limit) {
        scope.error_ = "Invalid Vulkan cluster workspace capacity";
        return;
    }
    try {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
        if (!vk.ok) {
            scope.error_ = notReadyError(vk);
            return;
        }
        vk.context->activate();
        t_cluster = std::make_unique<VulkanClusterFilterWorkspace>(vk.context, points, cells, jobs, pair_layout);
        scope.active_ = true;
        std::cerr << "stage=cluster_workspace backend=vulkan buffers=10 allocated_bytes="
                  << VulkanClusterFilterWorkspace::allocatedBytes(points, cells, jobs, pair_layout)
                  << " points=" << points << " cells=" << cells << " jobs=" << jobs << "\n";
    } catch (const std::exception& error) {
        t_cluster.reset();
        scope.active_ = false;
        scope.error_ = error.what();
    }
}

void computeClusterMaskReference(const ClusterMatchPoint* a_points, const ClusterMatchPoint* b_points,
                                 std::uint64_t match_count, const ClusterCellGrid& a_grid, const ClusterCellGrid& b_grid,
                                 std::int32_t cell_radius, float a_cell_size, float b_cell_size,
                                 std::uint32_t min_support, std::vector<std::uint32_t>& output) {
    using base::gpu::cuda_detail::ClusterImageView;
    const ClusterImageView a{a_points, a_grid.offsets.data(), a_grid.counts.data(), a_grid.indices.data(),
                             a_grid.grid_width, a_grid.grid_height, a_cell_size};
    const ClusterImageView b{b_points, b_grid.offsets.data(), b_grid.counts.data(), b_grid.indices.data(),
                             b_grid.grid_width, b_grid.grid_height, b_cell_size};
    output.assign(static_cast<std::size_t>(match_count), 0U);
    for (std::uint64_t i = 0; i < match_count; ++i) {
        output[i] = base::gpu::cuda_detail::clusterMatchPasses(a, b, static_cast<std::uint32_t>(i), cell_radius,
                                                               min_support,
                                                               base::gpu::cuda_detail::kVulkanClusterSlotStart, false)
                        ? 1U
                        : 0U;
    }
}

ApproximateGridClusterMaskResult approximateGridClusterMasksBidirectionalVulkan(
    const ClusterMatchPoint* source_match_points, const ClusterMatchPoint* target_match_points,
    std::uint64_t match_count, const ApproximateGridClusterConfig& config) {
    ApproximateGridClusterMaskResult result;
    result.backend = "vulkan_approx_cluster_k5";
    result.forward_mask.assign(static_cast<std::size_t>(match_count), 0U);
    result.reverse_mask.assign(static_cast<std::size_t>(match_count), 0U);
    if (match_count == 0) {
        result.executed = true;
        return result;
    }
    if (!validPairConfig(config)) {
        result.error = "Vulkan K5 cluster config is invalid (neighbor_count=" + std::to_string(config.neighbor_count) +
                       " min_support=" + std::to_string(config.min_support) + ")";
        return result;
    }
    if (source_match_points == nullptr || target_match_points == nullptr || match_count > kUint32Limit) {
        result.error = "Vulkan cluster match points are invalid";
        return result;
    }
    ClusterCellGrid source;
    ClusterCellGrid target;
    if (!base::gpu::buildClusterCellGrid(source_match_points, match_count, config.source_image_width,
                                         config.source_image_height, config.source_cell_size, source, nullptr) ||
        !base::gpu::buildClusterCellGrid(target_match_points, match_count, config.target_image_width,
                                         config.target_image_height, config.target_cell_size, target, nullptr)) {
        result.error = "Vulkan cluster grid cell count exceeds uint32";
        return result;
    }
    VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
    if (!vk.ok) {
        result.error = notReadyError(vk);
        return result;
    }
    result.executed = runLocked(vk, result.error, [&](std::unique_ptr<VulkanClusterFilterWorkspace>& temporary) {
        const std::vector<ClusterMatchPoint> source_points(source_match_points, source_match_points + match_count);
        const std::vector<ClusterMatchPoint> target_points(target_match_points, target_match_points + match_count);
        VulkanClusterFilterWorkspace& workspace = leaseWorkspace(
            temporary, vk, match_count, std::max(source.cellCount(), target.cellCount()), 1, true);
        auto& b = workspace.buffers;
        uploadSide(b, kSourcePoints, kSourceOffsets, source_points, source.offsets, source.counts, source.indices);
        uploadSide(b, kTargetPoints, kTargetOffsets, target_points, target.offsets, target.counts, target.indices);
        // The masks need no clearing: the program writes every entry.
        vk.context->vk()->flushPendingLaunches();
        const gpu::WorkSize work_size = gpu::WorkSize1DTo2D(kClusterGroupSize, match_count, kMaxGroups);
        const float source_cell = static_cast<float>(config.source_cell_size);
        const float target_cell = static_cast<float>(config.target_cell_size);
        const auto count = static_cast<std::uint32_t>(match_count);
        const auto support = static_cast<std::uint32_t>(config.min_support);
        avk2::KernelSource& pass = program(vk, kPairProgramSlot);
        // One direction's parameters: from the query side's grid to the other's.
        const auto params = [&](const auto& from, const auto& to, float from_cell, float to_cell) {
            return PairProgramParams{count,
                                     static_cast<std::uint32_t>(from.grid_width),
                                     static_cast<std::uint32_t>(from.grid_height),
                                     static_cast<std::uint32_t>(to.grid_width),
                                     static_cast<std::uint32_t>(to.grid_height),
                                     from_cell,
                                     to_cell,
                                     config.cell_radius,
                                     support};
        };
        const PairProgramParams forward = params(source, target, source_cell, target_cell);
        pass.exec(avk2::PushConstant(forward), work_size, b[kSourcePoints], b[kTargetPoints], b[kSourceOffsets],
                  b[kSourceCounts], b[kSourceIndices], b[kTargetOffsets], b[kTargetCounts], b[kTargetIndices],
                  b[kMask]);
        const PairProgramParams reverse = params(target, source, target_cell, source_cell);
        pass.exec(avk2::PushConstant(reverse), work_size, b[kTargetPoints], b[kSourcePoints], b[kTargetOffsets],
                  b[kTargetCounts], b[kTargetIndices], b[kSourceOffsets], b[kSourceCounts], b[kSourceIndices],
                  b[kReverseMask]);
        vk.context->vk()->flushPendingLaunches();
        result.forward_mask = readMask(b[kMask], match_count);
        result.reverse_mask = readMask(b[kReverseMask], match_count);
        if (cpuCompareRequested()) {
            std::vector<std::uint32_t> forward_reference;
            std::vector<std::uint32_t> reverse_reference;
            computeClusterMaskReference(source_points.data(), target_points.data(), match_count, source, target,
                                        config.cell_radius, source_cell, target_cell, support, forward_reference);
            computeClusterMaskReference(target_points.data(), source_points.data(), match_count, target, source,
                                        config.cell_radius, target_cell, source_cell, support, reverse_reference);
            if (forward_reference != result.forward_mask || reverse_reference != result.reverse_mask) {
                throw std::runtime_error("Vulkan cluster shader output differs from CPU reference");
            }
        }
    });
    return result;
}

ApproximateGridClusterMaskBatchResult approximateGridClusterMasksBidirectionalBatchVulkan(
    const ApproximateGridClusterJob* jobs, std::size_t job_count) {
    ApproximateGridClusterMaskBatchResult result;
    result.backend = "vulkan_approx_cluster_k5_mask_batch";
    if (jobs == nullptr || job_count == 0) {
        result.error = "Vulkan cluster mask batch is empty";
        return result;
    }
    base::gpu::ClusterBatchUpload batch;
    switch (base::gpu::buildClusterBatchUpload(jobs, job_count, batch, nullptr)) {
        case base::gpu::ClusterBatchStatus::Ok:
            break;
        case base::gpu::ClusterBatchStatus::InvalidJob:
            result.error = "Vulkan cluster mask batch job is invalid";
            return result;
        case base::gpu::ClusterBatchStatus::InvalidGrid:
        case base::gpu::ClusterBatchStatus::ArraysTooLarge:
            result.error = "Vulkan cluster mask batch grid is invalid";
            return result;
    }
    VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
    if (!vk.ok) {
        result.error = notReadyError(vk);
        return result;
    }
    result.executed = runLocked(vk, result.error, [&](std::unique_ptr<VulkanClusterFilterWorkspace>& temporary) {
        const std::uint64_t points = batch.source_points.size();
        const std::uint64_t cells = std::max(batch.source_offsets.size(), batch.target_offsets.size());
        VulkanClusterFilterWorkspace& workspace =
            leaseWorkspace(temporary, vk, points, cells, batch.jobs.size(), false);
        auto& b = workspace.buffers;
        uploadSide(b, kSourcePoints, kSourceOffsets, batch.source_points, batch.source_offsets,
                   batch.source_counts, batch.source_indices);
        uploadSide(b, kTargetPoints, kTargetOffsets, batch.target_points, batch.target_offsets,
                   batch.target_counts, batch.target_indices);
        upload(b[kJobs], batch.jobs);
        upload(b[kMask], std::vector<std::uint32_t>(static_cast<std::size_t>(points), 0U));
        vk.context->vk()->flushPendingLaunches();
        avk2::KernelSource& pass = program(vk, kBatchProgramSlot);
        const std::size_t groups_x =
            (static_cast<std::size_t>(batch.largest_match_count) + kClusterGroupSize - 1) / kClusterGroupSize;
        // Forward then reverse OR into one mask.
        for (std::uint32_t reverse = 0; reverse < 2; ++reverse) {
            for (std::size_t first = 0; first < batch.jobs.size(); first += kMaxGroups) {
                const std::size_t chunk = std::min(kMaxGroups, batch.jobs.size() - first);
                const BatchProgramParams params{static_cast<std::uint32_t>(first),
                                                static_cast<std::uint32_t>(chunk), reverse};
                const gpu::WorkSize work_size(kClusterGroupSize, 1, groups_x * kClusterGroupSize, chunk);
                pass.exec(avk2::PushConstant(params), work_size, b[kSourcePoints], b[kTargetPoints],
                          b[kSourceOffsets], b[kSourceCounts], b[kSourceIndices], b[kTargetOffsets],
                          b[kTargetCounts], b[kTargetIndices], b[kJobs], b[kMask]);
            }
        }
        vk.context->vk()->flushPendingLaunches();
        result.kept_masks = base::gpu::splitClusterBatchMask(batch, readMask(b[kMask], points));
    });
    if (!result.executed) {
        result.kept_masks.clear();
    }
    return result;
}

}  // namespace kestrivan::algorithms
