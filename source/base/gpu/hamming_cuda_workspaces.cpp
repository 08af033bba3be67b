#include "base/gpu/hamming_cuda_workspaces.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include <cuda_runtime_api.h>

#include "base/gpu/hamming_match_types.h"
#include "base/gpu/hamming_matcher_cuda_kernels.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu {
namespace {

thread_local CudaHammingAllocationStats t_stats;

// Freed at thread exit if a scope was never closed; silently.
struct DensePairSlot {
    std::unique_ptr<CudaDensePairBuffers> buffers;
    ~DensePairSlot() {
        if (buffers) {
            cuda_detail::releaseWorkspaceBuffer(buffers->query);
            cuda_detail::releaseWorkspaceBuffer(buffers->train);
            cuda_detail::releaseWorkspaceBuffer(buffers->output);
        }
    }
};
thread_local DensePairSlot t_dense_pair;

struct GuidedSlot {
    std::unique_ptr<CudaGuidedBuffers> buffers;
    ~GuidedSlot() {
        if (buffers) {
            releaseGuidedBuffers(*buffers);
        }
    }
};
thread_local GuidedSlot t_guided;

struct ClusterSlot {
    std::unique_ptr<CudaClusterBuffers> buffers;
    ~ClusterSlot() {
        if (buffers) {
            releaseClusterBuffers(*buffers);
        }
    }
};
thread_local ClusterSlot t_cluster;

struct BatchSlot {
    CudaBatchBuffers buffers;
    ~BatchSlot() {
        for (CudaWorkspaceBuffer& buffer : buffers.buffers) {
            cuda_detail::releaseWorkspaceBuffer(buffer);
        }
    }
};
thread_local BatchSlot t_batch;

// The thread's open batch scope and the capacities it was opened with.
struct RetainedBatchWorkspace {
    CudaHammingBatchWorkspace* owner = nullptr;
    bool active = false;
    std::uint64_t maximum_descriptor_bytes = 0;
    std::uint64_t maximum_query_rows = 0;
    std::uint64_t maximum_candidate_indices = 0;
    std::uint64_t maximum_candidate_ranges = 0;
    bool descriptor_plan_prepared = false;
};
thread_local RetainedBatchWorkspace g_retained_dense_batch_workspace;

bool failWith(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

template <std::size_t N>
void summarise(const CudaWorkspaceBuffer (&buffers)[N], std::uint64_t& allocated_bytes,
               std::uint64_t& allocation_calls) {
    allocated_bytes = 0;
    allocation_calls = 0;
    for (const CudaWorkspaceBuffer& buffer : buffers) {
        allocated_bytes += buffer.capacity;
        allocation_calls += buffer.allocation_count;
    }
}

// Fixed workspaces refuse rather than allocate inside a matching loop.
template <std::size_t N>
bool fitsFixed(const CudaWorkspaceBuffer (&buffers)[N], const std::uint64_t (&needs)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (buffers[i].capacity < needs[i]) {
            return false;
        }
    }
    return true;
}

template <std::size_t N>
bool growAll(CudaWorkspaceBuffer (&buffers)[N], const std::uint64_t (&needs)[N], const char* label,
             std::string* error) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!cuda_detail::ensureCapacity(buffers[i], needs[i], label, error)) {
            return false;
        }
    }
    return true;
}

void releaseDensePair(CudaDensePairBuffers& buffers) {
    cuda_detail::releaseWorkspaceBuffer(buffers.query);
    cuda_detail::releaseWorkspaceBuffer(buffers.train);
    cuda_detail::releaseWorkspaceBuffer(buffers.output);
}

bool createDensePairWorkspace(std::uint64_t maximum_rows, int bit_count, std::string* error) {
    const auto fail = [error](const char* text) {
        if (error != nullptr) {
            *error = text;
        }
        return false;
    };
    if (t_dense_pair.buffers) {
        return fail("Nested CUDA dense pair workspaces are forbidden");
    }
    const std::uint64_t row_bytes = isSupportedBitCount(bit_count) ? static_cast<std::uint64_t>(bit_count) / 8U : 0U;
    if (maximum_rows == 0 || maximum_rows > 2147483647ULL || row_bytes == 0 ||
        maximum_rows > std::numeric_limits<std::uint64_t>::max() / (2U * row_bytes + 32U)) {
        return fail("Invalid CUDA dense pair maximum dimensions");
    }
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    auto buffers = std::make_unique<CudaDensePairBuffers>();
    if (!cuda_detail::ensureCapacity(buffers->query, maximum_rows * row_bytes, "cudaMalloc(dense_query_max)", error) ||
        !cuda_detail::ensureCapacity(buffers->train, maximum_rows * row_bytes, "cudaMalloc(dense_train_max)", error) ||
        !cuda_detail::ensureCapacity(buffers->output, maximum_rows * 32U, "cudaMalloc(dense_output_max)", error)) {
        releaseDensePair(*buffers);
        return false;
    }
    t_dense_pair.buffers = std::move(buffers);
    return true;
}

}  // namespace

CudaHammingAllocationStats captureCudaHammingAllocationStats() { return t_stats; }

CudaGuidedBuffers* registeredGuidedBuffers() { return t_guided.buffers.get(); }
CudaClusterBuffers* registeredClusterBuffers() { return t_cluster.buffers.get(); }

bool ensureGuidedWorkspaceCapacity(CudaGuidedBuffers& buffers, std::uint64_t q, std::uint64_t t, int bit_count,
                                   std::string* error) {
    constexpr std::uint64_t kRowLimit = std::uint64_t{1} << 58U;
    if (!isSupportedBitCount(bit_count) || q >= kRowLimit || t >= kRowLimit) {
        return failWith(error, "CUDA guided workspace capacity overflow");
    }
    const std::uint64_t query_tiles = (q + 15U) / 16U;
    const std::uint64_t train_tiles = (t + 15U) / 16U;
    // The active-tile list is indexed with 32-bit counters on the device.
    if (t > 0 && query_tiles > 4294967295ULL / train_tiles) {
        return failWith(error, "CUDA guided workspace capacity overflow");
    }
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8U;
    const std::uint64_t needs[CudaGuidedBuffers::kBufferCount] = {
        q * row_bytes, t * row_bytes, q * 24U, t * 16U, train_tiles * 16U, 4U, query_tiles * train_tiles * 8U,
        q * 8U,        q * 4U,
    };
    if (buffers.fixed_capacity && !fitsFixed(buffers.buffers, needs)) {
        return failWith(error, "CUDA guided preallocated capacity exceeded");
    }
    if (!growAll(buffers.buffers, needs, "cudaMalloc(guided_workspace)", error)) {
        return false;
    }
    buffers.calls += 1;
    summarise(buffers.buffers, buffers.allocated_bytes, buffers.allocation_calls);
    return true;
}

bool ensureClusterWorkspaceCapacity(CudaClusterBuffers& buffers, std::uint64_t p, std::uint64_t s, std::uint64_t g,
                                    std::uint64_t j, std::string* error) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 32U;
    if (p >= kLimit || s >= kLimit || g >= kLimit || j >= kLimit) {
        return failWith(error, "CUDA cluster workspace exceeds uint32 capacity");
    }
    const std::uint64_t needs[CudaClusterBuffers::kBufferCount] = {
        p * 8U, p * 8U, s * 4U, s * 4U, p * 4U, g * 4U, g * 4U, p * 4U, j * 56U, p * 4U,
    };
    if (buffers.fixed_capacity && !fitsFixed(buffers.buffers, needs)) {
        return failWith(error, "CUDA cluster preallocated capacity exceeded");
    }
    if (!growAll(buffers.buffers, needs, "cudaMalloc(cluster_workspace)", error)) {
        return false;
    }
    buffers.calls += 1;
    summarise(buffers.buffers, buffers.allocated_bytes, buffers.allocation_calls);
    return true;
}

void releaseGuidedBuffers(CudaGuidedBuffers& buffers) {
    for (CudaWorkspaceBuffer& buffer : buffers.buffers) {
        cuda_detail::releaseWorkspaceBuffer(buffer);
    }
}

void releaseClusterBuffers(CudaClusterBuffers& buffers) {
    for (CudaWorkspaceBuffer& buffer : buffers.buffers) {
        cuda_detail::releaseWorkspaceBuffer(buffer);
    }
}

CudaGuidedHammingWorkspace::CudaGuidedHammingWorkspace(std::uint64_t maximum_rows, int bit_count) {
    if (t_guided.buffers) {
        error_ = "Nested CUDA guided workspaces are forbidden";
        return;
    }
    auto buffers = std::make_unique<CudaGuidedBuffers>();
    // Guided calls chunk their train rows at 65535.
    if (!ensureGuidedWorkspaceCapacity(*buffers, maximum_rows, std::min<std::uint64_t>(maximum_rows, 65535U),
                                       bit_count, &error_)) {
        releaseGuidedBuffers(*buffers);
        return;
    }
    buffers->fixed_capacity = true;
    buffers->calls = 0;
    std::fprintf(stderr, "stage=guided_workspace backend=cuda buffers=9 allocated_bytes=%llu maximum_rows=%llu\n",
                 static_cast<unsigned long long>(buffers->allocated_bytes),
                 static_cast<unsigned long long>(maximum_rows));
    t_guided.buffers = std::move(buffers);
    available_ = true;
}

CudaGuidedHammingWorkspace::~CudaGuidedHammingWorkspace() {
    if (!available_ || !t_guided.buffers) {
        return;
    }
    const CudaGuidedBuffers& buffers = *t_guided.buffers;
    std::fprintf(stderr,
                 "stage=guided_workspace backend=cuda calls=%llu allocation_calls=%llu fixed_capacity=1 "
                 "allocated_bytes=%llu\n",
                 static_cast<unsigned long long>(buffers.calls), static_cast<unsigned long long>(buffers.allocation_calls),
                 static_cast<unsigned long long>(buffers.allocated_bytes));
    releaseGuidedBuffers(*t_guided.buffers);
    t_guided.buffers.reset();
}

CudaClusterFilterWorkspace::CudaClusterFilterWorkspace(std::uint64_t points, std::uint64_t cells,
                                                       std::uint64_t jobs) {
    if (t_cluster.buffers) {
        error_ = "Nested CUDA cluster workspaces are forbidden";
        return;
    }
    auto buffers = std::make_unique<CudaClusterBuffers>();
    if (!ensureClusterWorkspaceCapacity(*buffers, points, cells, cells, jobs, &error_)) {
        releaseClusterBuffers(*buffers);
        return;
    }
    buffers->fixed_capacity = true;
    buffers->calls = 0;
    std::fprintf(stderr,
                 "stage=cluster_workspace backend=cuda buffers=10 allocated_bytes=%llu points=%llu cells=%llu "
                 "jobs=%llu\n",
                 static_cast<unsigned long long>(buffers->allocated_bytes), static_cast<unsigned long long>(points),
                 static_cast<unsigned long long>(cells), static_cast<unsigned long long>(jobs));
    t_cluster.buffers = std::move(buffers);
    available_ = true;
}

CudaClusterFilterWorkspace::~CudaClusterFilterWorkspace() {
    if (!available_ || !t_cluster.buffers) {
        return;
    }
    const CudaClusterBuffers& buffers = *t_cluster.buffers;
    std::fprintf(stderr,
                 "stage=cluster_workspace backend=cuda calls=%llu allocation_calls=%llu fixed_capacity=1 "
                 "allocated_bytes=%llu\n",
                 static_cast<unsigned long long>(buffers.calls), static_cast<unsigned long long>(buffers.allocation_calls),
                 static_cast<unsigned long long>(buffers.allocated_bytes));
    releaseClusterBuffers(*t_cluster.buffers);
    t_cluster.buffers.reset();
}

CudaBatchBuffers& threadBatchBuffers() { return t_batch.buffers; }

bool ensureBatchWorkspaceCapacity(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                                  std::uint64_t maximum_candidate_indices, std::uint64_t maximum_candidate_ranges,
                                  std::string* error) {
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    const std::uint64_t q = maximum_query_rows;
    if (q > std::numeric_limits<std::uint64_t>::max() / 24U) {
        return failWith(error, "CUDA Hamming batch workspace byte count overflows");
    }
    if (maximum_candidate_indices >= (std::uint64_t{1} << 62U)) {
        return failWith(error, "CUDA Hamming candidate-index byte count overflows");
    }
    if (maximum_candidate_ranges >= (std::uint64_t{1} << 61U)) {
        return failWith(error, "CUDA Hamming candidate-range byte count overflows");
    }
    struct Need {
        std::uint64_t bytes;
        const char* label;
    };
    // Every row has at least 16 bytes, so B bytes also cover one signature
    // index byte per row.
    const Need needs[CudaBatchBuffers::kBufferCount] = {
        {maximum_descriptor_bytes, "cudaMalloc(batch_descriptors_max)"},
        {maximum_candidate_indices * 4U, "cudaMalloc(batch_candidate_indices_max)"},
        {maximum_candidate_ranges * 8U, "cudaMalloc(batch_candidate_ranges_max)"},
        {maximum_descriptor_bytes, "cudaMalloc(batch_signature_indices_max)"},
        {q * 24U, "cudaMalloc(batch_queries_max)"},
        {q * 12U, "cudaMalloc(batch_output_max)"},
        {q * 16U, "cudaMalloc(batch_compact_jobs_max)"},
        {2052U, "cudaMalloc(batch_ratio_thresholds)"},
        {q * 4U, "cudaMalloc(batch_compact_counts_max)"},
        {q * 4U, "cudaMalloc(batch_compact_write_counts_max)"},
        {8U, "cudaMalloc(batch_compact_metadata)"},
        {q * 16U, "cudaMalloc(batch_compact_matches_max)"},
    };
    for (std::size_t i = 0; i < CudaBatchBuffers::kBufferCount; ++i) {
        if (!cuda_detail::ensureCapacity(t_batch.buffers.buffers[i], needs[i].bytes, needs[i].label, error)) {
            return false;
        }
    }
    return true;
}

void releaseBatchWorkspace() {
    for (CudaWorkspaceBuffer& buffer : t_batch.buffers.buffers) {
        cuda_detail::releaseWorkspaceBuffer(buffer);
    }
    t_batch.buffers.retained_plan_uploaded = false;
    t_batch.buffers.retained_plan = CudaHammingDescriptorPlan{};
}

CudaBatchScopeState currentCudaBatchScopeState() {
    const RetainedBatchWorkspace& retained = g_retained_dense_batch_workspace;
    return CudaBatchScopeState{retained.active,
                               retained.maximum_descriptor_bytes,
                               retained.maximum_query_rows,
                               retained.maximum_candidate_indices,
                               retained.maximum_candidate_ranges,
                               retained.descriptor_plan_prepared};
}

bool CudaHammingBatchWorkspace::prepareDescriptorPlan(const BinaryDescriptorView* views, std::size_t set_count) {
    RASSERT(available_ && g_retained_dense_batch_workspace.active &&
                !g_retained_dense_batch_workspace.descriptor_plan_prepared,
            "CUDA Hamming descriptor plan lifecycle is invalid");
    if (!uploadRetainedDescriptorPlan(views, set_count, &error_)) {
        return false;
    }
    g_retained_dense_batch_workspace.descriptor_plan_prepared = true;
    return true;
}

CudaHammingBatchWorkspace::CudaHammingBatchWorkspace(std::uint64_t maximum_descriptor_bytes,
                                                     std::uint64_t maximum_query_rows,
                                                     std::uint64_t maximum_candidate_indices,
                                                     std::uint64_t maximum_candidate_ranges) {
    RASSERT(!g_retained_dense_batch_workspace.active, "nested CUDA Hamming batch workspaces are forbidden");
    available_ = ensureBatchWorkspaceCapacity(maximum_descriptor_bytes, maximum_query_rows, maximum_candidate_indices,
                                              maximum_candidate_ranges, &error_);
    if (available_) {
        g_retained_dense_batch_workspace = RetainedBatchWorkspace{
            this, true, maximum_descriptor_bytes, maximum_query_rows, maximum_candidate_indices,
            maximum_candidate_ranges, false};
    }
}

CudaHammingBatchWorkspace::~CudaHammingBatchWorkspace() {
    if (available_) {
        g_retained_dense_batch_workspace = RetainedBatchWorkspace{};
    }
    // Also frees what a failed opening allocated before it stopped.
    releaseBatchWorkspace();
}

CudaHammingBatchWorkspace* CudaHammingBatchWorkspace::current() {
    return g_retained_dense_batch_workspace.active ? g_retained_dense_batch_workspace.owner : nullptr;
}

bool CudaHammingBatchWorkspace::supports(std::uint64_t descriptor_bytes, std::uint64_t query_rows,
                                         std::uint64_t candidate_indices, std::uint64_t candidate_ranges) const {
    const RetainedBatchWorkspace& retained = g_retained_dense_batch_workspace;
    return available_ && retained.active && retained.owner == this &&
           retained.maximum_descriptor_bytes >= descriptor_bytes && retained.maximum_query_rows >= query_rows &&
           retained.maximum_candidate_indices >= candidate_indices &&
           retained.maximum_candidate_ranges >= candidate_ranges;
}

const CudaDensePairBuffers* registeredDensePairBuffers() { return t_dense_pair.buffers.get(); }

CudaHammingPairWorkspace::CudaHammingPairWorkspace(std::uint64_t maximum_rows, int bit_count) {
    available_ = createDensePairWorkspace(maximum_rows, bit_count, &error_);
}

CudaHammingPairWorkspace::~CudaHammingPairWorkspace() {
    if (available_ && t_dense_pair.buffers) {
        releaseDensePair(*t_dense_pair.buffers);
        t_dense_pair.buffers.reset();
    }
}

namespace cuda_detail {

bool allocateHammingDeviceBytes(void** device, std::uint64_t bytes, const char* label, std::string* error) {
    *device = nullptr;
    const cudaError_t code = cudaMalloc(device, bytes);
    if (code != cudaSuccess) {
        *device = nullptr;
        (void)cudaGetLastError();
        return checkCudaCall(code, label, error);
    }
    t_stats.current_bytes += bytes;
    t_stats.peak_bytes = std::max(t_stats.peak_bytes, t_stats.current_bytes);
    t_stats.allocation_calls += 1;
    return true;
}

void freeHammingDeviceBytes(void* device, std::uint64_t bytes) {
    if (device == nullptr) {
        return;
    }
    (void)cudaFree(device);
    t_stats.current_bytes -= bytes;
}

bool ensureCapacity(CudaWorkspaceBuffer& buffer, std::uint64_t bytes, const char* label, std::string* error) {
    if (buffer.capacity >= bytes) {
        return true;
    }
    releaseWorkspaceBuffer(buffer);
    void* device = nullptr;
    if (!allocateHammingDeviceBytes(&device, bytes, label, error)) {
        return false;
    }
    buffer.device = device;
    buffer.capacity = bytes;
    buffer.allocation_count += 1;
    return true;
}

void releaseWorkspaceBuffer(CudaWorkspaceBuffer& buffer) {
    freeHammingDeviceBytes(buffer.device, buffer.capacity);
    buffer.device = nullptr;
    buffer.capacity = 0;
}

}  // namespace cuda_detail
}  // namespace kestrivan::base::gpu
