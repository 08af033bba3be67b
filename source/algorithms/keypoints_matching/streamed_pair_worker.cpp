// The pair worker of the streamed matching stages: one per GPU worker
// thread. It opens the worker's device, allocates every matcher workspace
// the stage can need once (sized from the stage's upper bounds), runs the
// stage's matcher on each batch inside those workspaces on its own thread,
// proves after every batch that no device memory was allocated, and
// renumbers the batch's local images and stage keypoints into global images
// and detector rows.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/matching/basic_matching.h"
#include "algorithms/keypoints_matching/matching/coarse_matching.h"
#include "algorithms/keypoints_matching/matching/fine_matching.h"
#include "algorithms/keypoints_matching/matching/hamming_cluster_filter_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_guided_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "algorithms/keypoints_matching/streamed_matching_steps.h"
#include "base/gpu/libgpu/allocation_tracking.h"
#include "base/rassert/rassert.h"

#ifdef KESTRIVAN_HAVE_CUDA
#include "base/gpu/hamming_cuda_workspaces.h"
#endif

namespace kestrivan::algorithms::streamed {
namespace {

using base::gpu::GpuExecutionApi;

// Back-end codes of the device buffer tracker (gpu::Context type codes).
constexpr std::int32_t kCudaTrackingBackend = 2;
constexpr std::int32_t kVulkanTrackingBackend = 3;

// The calling thread's CUDA Hamming scratch counters; zeros when the CUDA
// back end is not built (nothing can then be allocated through it).
struct ScratchCounters {
    std::uint64_t current_bytes = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t allocation_calls = 0;
};

ScratchCounters threadScratchCounters() {
#ifdef KESTRIVAN_HAVE_CUDA
    const base::gpu::CudaHammingAllocationStats stats = base::gpu::captureCudaHammingAllocationStats();
    return {stats.current_bytes, stats.peak_bytes, stats.allocation_calls};
#else
    return {};
#endif
}

// Sets the thread's matcher back end for the worker's life and puts the
// previous one back on every exit, a failed construction included.
class ThreadApiSelection {
public:
    explicit ThreadApiSelection(GpuExecutionApi api) : previous_(setThreadGpuExecutionApi(api)) {}
    ~ThreadApiSelection() { restoreThreadGpuExecutionApi(previous_); }
    ThreadApiSelection(const ThreadApiSelection&) = delete;
    ThreadApiSelection& operator=(const ThreadApiSelection&) = delete;

private:
    GpuExecutionApi previous_;
};

// Everything one pair worker owns. Members are declared in the order they
// are taken, so a failed construction releases them in reverse.
class Resources {
public:
    Resources(const PairWorkerInputs& inputs, const GpuWorkerDevice& device);
    ~Resources();
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

    std::vector<PairwiseMatches> matchPairBatch(LoadedBatch&& batch);

private:
    std::vector<PairwiseMatches> runStageMatcher(const LoadedBatch& batch) const;
    void proveNothingAllocated() const;
    void releaseVulkanWorkspaces();

    // A copy: a few pointers and bounds, so the worker does not depend on
    // how long the caller keeps its record.
    const PairWorkerInputs inputs_;
    GpuWorkerContext context_;
    ThreadApiSelection api_;
    std::optional<gpu::profiling::DeviceBufferAllocationTrackingScope> tracking_;
    std::uint64_t preloop_buffer_calls_ = 0;
    std::uint64_t preloop_scratch_calls_ = 0;
    ScratchCounters initial_scratch_;
    bool is_cuda_ = false;
    GpuExecutionApi gpu_api_ = GpuExecutionApi::Cuda;
    // The workspaces carry the names their failed checks print.
#ifdef KESTRIVAN_HAVE_CUDA
    std::unique_ptr<base::gpu::CudaHammingBatchWorkspace> basic_workspace;
    std::unique_ptr<base::gpu::CudaHammingPairWorkspace> cuda_dense;
    std::unique_ptr<base::gpu::CudaGuidedHammingWorkspace> cuda_guided;
    std::unique_ptr<base::gpu::CudaClusterFilterWorkspace> cuda_cluster;
#endif
    std::unique_ptr<VulkanHammingWorkspaceScope> vulkan_dense;
    std::unique_ptr<VulkanGuidedHammingWorkspaceScope> vulkan_guided;
    std::unique_ptr<VulkanClusterFilterWorkspaceScope> vulkan_cluster;
};

Resources::Resources(const PairWorkerInputs& inputs, const GpuWorkerDevice& device)
    : inputs_(inputs), context_(makeGpuWorkerContext(device)), api_(device.gpu_api) {
    const std::int32_t stage_bits = inputs.stage_bits;
    is_cuda_ = device.gpu_api == GpuExecutionApi::Cuda;
    gpu_api_ = device.gpu_api;
    tracking_.emplace(is_cuda_ ? kCudaTrackingBackend : kVulkanTrackingBackend);
    initial_scratch_ = threadScratchCounters();

    if (inputs.cluster_rows != 0U) {
        if (is_cuda_) {
#ifdef KESTRIVAN_HAVE_CUDA
            cuda_cluster = std::make_unique<base::gpu::CudaClusterFilterWorkspace>(
                inputs.cluster_rows, inputs.cluster_cells, inputs.cluster_jobs);
            if (!cuda_cluster->available()) {
                throw std::runtime_error(cuda_cluster->error());
            }
#endif
        } else {
            // Only the fine stage filters pair by pair; the others filter
            // whole batches at once.
            vulkan_cluster = std::make_unique<VulkanClusterFilterWorkspaceScope>();
            openVulkanClusterFilterWorkspace(*vulkan_cluster, inputs.cluster_rows, inputs.cluster_cells,
                                             inputs.cluster_jobs, inputs.maximum_guided_rows != 0U);
            if (!vulkan_cluster->available()) {
                throw std::runtime_error(vulkan_cluster->error());
            }
        }
    }

    if (inputs.maximum_guided_rows != 0U) {
        if (is_cuda_) {
#ifdef KESTRIVAN_HAVE_CUDA
            cuda_guided = std::make_unique<base::gpu::CudaGuidedHammingWorkspace>(inputs.maximum_guided_rows,
                                                                                    stage_bits);
            if (!cuda_guided->available()) {
                throw std::runtime_error(cuda_guided->error());
            }
#endif
        } else {
            vulkan_guided = std::make_unique<VulkanGuidedHammingWorkspaceScope>();
            openVulkanGuidedHammingWorkspace(*vulkan_guided, inputs.maximum_guided_rows, stage_bits);
            if (!vulkan_guided->available()) {
                throw std::runtime_error(vulkan_guided->error());
            }
        }
    }

    if (is_cuda_ && (inputs.basic_descriptor_bytes != 0U || inputs.basic_query_rows != 0U)) {
#ifdef KESTRIVAN_HAVE_CUDA
        basic_workspace = std::make_unique<base::gpu::CudaHammingBatchWorkspace>(inputs.basic_descriptor_bytes,
                                                                                 inputs.basic_query_rows, 0U, 0U);
        RASSERT(basic_workspace->available(), inputs.basic_descriptor_bytes, inputs.basic_query_rows,
                basic_workspace->error());
        std::cout << ("stage=basic_dense_workspace owner=persistent_gpu_worker descriptor_bytes=" +
                      std::to_string(inputs.basic_descriptor_bytes) +
                      " query_rows=" + std::to_string(inputs.basic_query_rows) + " reuse=all_outer_batches\n");
#endif
    }

    if (inputs.maximum_unguided_rows != 0U) {
        const std::uint64_t maximum_rows = inputs.maximum_unguided_rows;
        if (is_cuda_) {
#ifdef KESTRIVAN_HAVE_CUDA
            cuda_dense = std::make_unique<base::gpu::CudaHammingPairWorkspace>(maximum_rows, stage_bits);
            RASSERT(cuda_dense->available(), maximum_rows, stage_bits, cuda_dense->error());
#endif
        } else {
            vulkan_dense = std::make_unique<VulkanHammingWorkspaceScope>();
            openVulkanHammingPairWorkspace(*vulkan_dense, static_cast<std::size_t>(maximum_rows), stage_bits);
            RASSERT(vulkan_dense->available(), maximum_rows, stage_bits, vulkan_dense->error());
        }
        std::cout << ("stage=dense_pair_workspace gpu_api=" + std::to_string(static_cast<std::int32_t>(gpu_api_)) +
                      " maximum_rows=" + std::to_string(maximum_rows) + " maximum_bits=" + std::to_string(stage_bits) +
                      " reuse=both_directions_and_all_pairs\n");
    }

    preloop_buffer_calls_ = tracking_->snapshot().physical_allocations;
    preloop_scratch_calls_ = threadScratchCounters().allocation_calls;
}

Resources::~Resources() {
    try {
        const gpu::profiling::DeviceBufferAllocationSnapshot buffers = tracking_->snapshot();
        std::printf(
            "stage=pair_worker_wrapper_buffers physical_allocation_calls=%llu preloop_allocation_calls=%llu "
            "peak_live_bytes=%llu current_bytes=%llu "
            "scope=libgpu_shared_device_buffer_excludes_cuda_internal_scratch\n",
            static_cast<unsigned long long>(buffers.physical_allocations),
            static_cast<unsigned long long>(preloop_buffer_calls_), static_cast<unsigned long long>(buffers.peak_bytes),
            static_cast<unsigned long long>(buffers.current_bytes));
#ifdef KESTRIVAN_HAVE_CUDA
        if (is_cuda_) {
            const ScratchCounters before = threadScratchCounters();
            basic_workspace.reset();
            cuda_dense.reset();
            cuda_guided.reset();
            cuda_cluster.reset();
            const ScratchCounters after = threadScratchCounters();
            std::printf(
                "stage=pair_worker_cuda_scratch physical_allocation_calls=%llu preloop_allocation_calls=%llu "
                "peak_live_bytes=%llu before_release_bytes=%llu after_release_bytes=%llu initial_bytes=%llu\n",
                static_cast<unsigned long long>(before.allocation_calls - initial_scratch_.allocation_calls),
                static_cast<unsigned long long>(preloop_scratch_calls_ - initial_scratch_.allocation_calls),
                static_cast<unsigned long long>(before.peak_bytes),
                static_cast<unsigned long long>(before.current_bytes),
                static_cast<unsigned long long>(after.current_bytes),
                static_cast<unsigned long long>(initial_scratch_.current_bytes));
        }
#endif
        std::fflush(stdout);
    } catch (...) {
        // Logging must not keep the workspaces from being released below.
    }
    releaseVulkanWorkspaces();
#ifdef KESTRIVAN_HAVE_CUDA
    basic_workspace.reset();
    cuda_dense.reset();
    cuda_guided.reset();
    cuda_cluster.reset();
#endif
    // The members end the tracking scope, restore the thread's API and close
    // the worker context, in that order.
}

void Resources::releaseVulkanWorkspaces() {
    vulkan_cluster.reset();
    vulkan_guided.reset();
    vulkan_dense.reset();
}

std::vector<PairwiseMatches> Resources::runStageMatcher(const LoadedBatch& batch) const {
    const MatchingPipelineConfig& config = *inputs_.config;
    MatchingConfig params = config.matcher;
    // Parallelism comes from the workers; inside one, pairs run one at a time.
    params.parallel_pairs = 1;
    // No devices: the matchers run here, in this thread's workspaces.
    const GpuWorkerExecutionConfig gpu;
    switch (inputs_.stage) {
        case MatchingDataStage::Basic:
            params.ratio_test = config.basic_ratio_test;
            params.min_verified_inliers = config.basic_min_matches;
            return matchBasicPairs(batch.images, batch.pairs, params, config.basic_search_policy,
                                   BasicMatchingCandidatePolicy::Dense, nullptr, gpu, nullptr);
        case MatchingDataStage::Coarse:
            return matchCoarse(batch.images, batch.pairs, params, false, gpu, nullptr);
        case MatchingDataStage::Fine:
            return matchFine(batch.images, batch.guides, batch.guide_matches, batch.pairs, params, false, gpu, nullptr,
                             FinePairAcceptance::Immediate);
    }
    const std::int32_t stage = static_cast<std::int32_t>(inputs_.stage);
    RASSERT(false, stage);
    return {};
}

void Resources::proveNothingAllocated() const {
    if (tracking_->snapshot().physical_allocations != preloop_buffer_calls_) {
        throw std::runtime_error("Pair worker allocated libgpu buffers inside the outer processing loop");
    }
    if (threadScratchCounters().allocation_calls != preloop_scratch_calls_) {
        throw std::runtime_error("Pair worker allocated CUDA scratch inside the outer processing loop");
    }
}

std::vector<PairwiseMatches> Resources::matchPairBatch(LoadedBatch&& batch) {
    LoadedBatch loaded = std::move(batch);
    std::vector<PairwiseMatches> result = runStageMatcher(loaded);
    proveNothingAllocated();

    for (PairwiseMatches& pair : result) {
        const std::vector<std::uint64_t>& rows_a = loaded.rows.at(pair.image_index_a);
        const std::vector<std::uint64_t>& rows_b = loaded.rows.at(pair.image_index_b);
        for (KeypointMatch& match : pair.matches) {
            match.keypoint_index_a = rows_a.at(match.keypoint_index_a);
            match.keypoint_index_b = rows_b.at(match.keypoint_index_b);
        }
        pair.image_index_a = static_cast<std::size_t>(loaded.ids.at(pair.image_index_a));
        pair.image_index_b = static_cast<std::size_t>(loaded.ids.at(pair.image_index_b));
    }
    return result;
}

}  // namespace

PairWorkerStep makePairWorker(const PairWorkerInputs& inputs, std::size_t worker) {
    RASSERT(inputs.workers != nullptr && inputs.specs != nullptr && inputs.config != nullptr, worker);
    const base::parallel::IndexedWorkerSpec& spec = inputs.specs->at(worker);
    const GpuWorkerDevice& device = inputs.workers->devices.at(static_cast<std::size_t>(spec.group_index));
    // Shared so that the step stays copyable; the pipeline destroys the step,
    // and with it the resources, on this worker's thread.
    auto resources = std::make_shared<Resources>(inputs, device);
    return [resources](LoadedBatch&& batch) { return resources->matchPairBatch(std::move(batch)); };
}

}  // namespace kestrivan::algorithms::streamed
