#pragma once

// Thread-local CUDA device memory of the Hamming matchers. A GPU worker opens
// a workspace once, sized for its stage's worst case, and every matcher call
// on that thread reuses it instead of allocating per pair; without an open
// workspace a matcher uses temporary buffers freed at the end of the call.
// All state here belongs to the calling thread; nothing is locked.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/gpu/hamming_descriptor_plan.h"
#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

// One device buffer of a workspace. Buffers only grow; contents are not kept
// across growth.
struct CudaWorkspaceBuffer {
    void* device = nullptr;
    std::uint64_t capacity = 0;
    // Allocations of this buffer since the workspace was made; a free never
    // lowers it.
    std::uint64_t allocation_count = 0;
};

// The calling thread's CUDA Hamming device memory, zero at thread start.
struct CudaHammingAllocationStats {
    std::uint64_t current_bytes = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t allocation_calls = 0;
};

CudaHammingAllocationStats captureCudaHammingAllocationStats();

// The dense pair workspace: query descriptors, train descriptors, top-2 output.
struct CudaDensePairBuffers {
    CudaWorkspaceBuffer query;
    CudaWorkspaceBuffer train;
    CudaWorkspaceBuffer output;
};

// The thread's open dense pair workspace, or null.
const CudaDensePairBuffers* registeredDensePairBuffers();

// Scope of the thread's dense pair workspace: R = maximum_rows rows of
// bit_count bits on both sides, R * 32 bytes of output. At most one per
// thread; a second one is refused and leaves the first usable.
class CudaHammingPairWorkspace {
public:
    CudaHammingPairWorkspace(std::uint64_t maximum_rows, int bit_count);
    ~CudaHammingPairWorkspace();
    CudaHammingPairWorkspace(const CudaHammingPairWorkspace&) = delete;
    CudaHammingPairWorkspace& operator=(const CudaHammingPairWorkspace&) = delete;

    bool available() const { return available_; }
    const std::string& error() const { return error_; }

private:
    bool available_ = false;
    std::string error_;
};

// The guided workspace for q query rows and t train rows of W bytes, in
// this order: query descriptors (q*W), train descriptors (t*W), query
// predictions (q*24), train keypoints (t*16), train tile bounds (16 per tile
// of 16 train rows), the active tile count (4), active tiles (8 per query
// tile and train tile), packed top-2 (q*8), valid candidate counts (q*4).
struct CudaGuidedBuffers {
    static constexpr std::size_t kBufferCount = 9;
    CudaWorkspaceBuffer buffers[kBufferCount];
    // Made by a scope: capacities may not grow.
    bool fixed_capacity = false;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t allocation_calls = 0;
    // Successful capacity checks since the scope opened.
    std::uint64_t calls = 0;
};

// The cluster filter workspace for p points, s source cells, g target cells
// and j jobs: source and target points (p*8 each), source cell offsets and
// counts (s*4 each), source point indices (p*4), target cell offsets and
// counts (g*4 each), target point indices (p*4), jobs (j*56), keep mask (p*4).
struct CudaClusterBuffers {
    static constexpr std::size_t kBufferCount = 10;
    CudaWorkspaceBuffer buffers[kBufferCount];
    bool fixed_capacity = false;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t allocation_calls = 0;
    std::uint64_t calls = 0;
};

// The thread's open guided / cluster workspace, or null.
CudaGuidedBuffers* registeredGuidedBuffers();
CudaClusterBuffers* registeredClusterBuffers();

// Checks that `buffers` can serve q query rows and t train rows of bit_count
// bits: a fixed workspace that is too small fails without change, any other
// grows. Failure texts: "CUDA guided workspace capacity overflow", "CUDA
// guided preallocated capacity exceeded", or the failed allocation.
bool ensureGuidedWorkspaceCapacity(CudaGuidedBuffers& buffers, std::uint64_t query_rows, std::uint64_t train_rows,
                                   int bit_count, std::string* error);
bool ensureClusterWorkspaceCapacity(CudaClusterBuffers& buffers, std::uint64_t points, std::uint64_t source_cells,
                                    std::uint64_t target_cells, std::uint64_t jobs, std::string* error);
void releaseGuidedBuffers(CudaGuidedBuffers& buffers);
void releaseClusterBuffers(CudaClusterBuffers& buffers);

// Scope of the thread's guided workspace, fixed at maximum_rows query rows
// and min(maximum_rows, 65535) train rows. Writes its creation and close
// lines ("stage=guided_workspace backend=cuda ...") to standard error.
class CudaGuidedHammingWorkspace {
public:
    CudaGuidedHammingWorkspace(std::uint64_t maximum_rows, int bit_count);
    ~CudaGuidedHammingWorkspace();
    CudaGuidedHammingWorkspace(const CudaGuidedHammingWorkspace&) = delete;
    CudaGuidedHammingWorkspace& operator=(const CudaGuidedHammingWorkspace&) = delete;

    bool available() const { return available_; }
    const std::string& error() const { return error_; }

private:
    bool available_ = false;
    std::string error_;
};

// Scope of the thread's cluster filter workspace (source and target grids
// both of `cells` cells). Lines "stage=cluster_workspace backend=cuda ...".
class CudaClusterFilterWorkspace {
public:
    CudaClusterFilterWorkspace(std::uint64_t points, std::uint64_t cells, std::uint64_t jobs);
    ~CudaClusterFilterWorkspace();
    CudaClusterFilterWorkspace(const CudaClusterFilterWorkspace&) = delete;
    CudaClusterFilterWorkspace& operator=(const CudaClusterFilterWorkspace&) = delete;

    bool available() const { return available_; }
    const std::string& error() const { return error_; }

private:
    bool available_ = false;
    std::string error_;
};

// The thread's batch buffers: packed descriptors (B), candidate indices
// (I*4), candidate ranges (N*8), signature indices (B, one byte per row at
// most), query records (Q*24), top-2 output (Q*12), compact jobs (Q*16),
// ratio thresholds (2052), compact counts (Q*4), compact write counts (Q*4),
// compact metadata (8), compacted matches (Q*16).
struct CudaBatchBuffers {
    static constexpr std::size_t kBufferCount = 12;
    CudaWorkspaceBuffer buffers[kBufferCount];
    // A descriptor plan uploaded into the buffers for the whole open scope.
    bool retained_plan_uploaded = false;
    CudaHammingDescriptorPlan retained_plan;
};

CudaBatchBuffers& threadBatchBuffers();

// Grows the thread's batch buffers to the four capacities; buffers already
// large enough are left alone.
bool ensureBatchWorkspaceCapacity(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                                  std::uint64_t maximum_candidate_indices, std::uint64_t maximum_candidate_ranges,
                                  std::string* error);
// Frees the thread's batch buffers.
void releaseBatchWorkspace();

// The thread's open batch scope as the batch matchers read it.
struct CudaBatchScopeState {
    bool active = false;
    std::uint64_t maximum_descriptor_bytes = 0;
    std::uint64_t maximum_query_rows = 0;
    std::uint64_t maximum_candidate_indices = 0;
    std::uint64_t maximum_candidate_ranges = 0;
    bool descriptor_plan_prepared = false;
};
CudaBatchScopeState currentCudaBatchScopeState();

// Uploads the plan of these sets into the thread's batch buffers and keeps
// it as the thread's retained plan (batch kernels file).
bool uploadRetainedDescriptorPlan(const BinaryDescriptorView* views, std::size_t set_count, std::string* error);

// Scope of the thread's batch buffers, preallocated to the given capacities.
// Opening one while another is open on the thread is a runtime check.
class CudaHammingBatchWorkspace {
public:
    CudaHammingBatchWorkspace(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                              std::uint64_t maximum_candidate_indices, std::uint64_t maximum_candidate_ranges);
    ~CudaHammingBatchWorkspace();
    CudaHammingBatchWorkspace(const CudaHammingBatchWorkspace&) = delete;
    CudaHammingBatchWorkspace& operator=(const CudaHammingBatchWorkspace&) = delete;

    bool available() const { return available_; }
    const std::string& error() const { return error_; }

    // The thread's open batch scope, or null.
    static CudaHammingBatchWorkspace* current();
    // True when this is the thread's open scope and each capacity it was
    // opened with covers the argument.
    bool supports(std::uint64_t descriptor_bytes, std::uint64_t query_rows, std::uint64_t candidate_indices,
                  std::uint64_t candidate_ranges) const;

    // Builds and uploads the descriptor plan of these sets once for the
    // whole scope; every later batch call of the scope must pass the same
    // views. At most once per scope (a runtime check).
    bool prepareDescriptorPlan(const BinaryDescriptorView* views, std::size_t set_count);

private:
    bool available_ = false;
    std::string error_;
};

namespace cuda_detail {

// cudaMalloc / cudaFree of Hamming buffers, kept in the thread's statistics.
// A failed allocation writes "<label> failed: <CUDA text>" into *error (when
// not null) and leaves *device null.
bool allocateHammingDeviceBytes(void** device, std::uint64_t bytes, const char* label, std::string* error);
void freeHammingDeviceBytes(void* device, std::uint64_t bytes);

// Grows `buffer` to at least `bytes`: frees the old storage first, then
// allocates; on failure the buffer is left empty.
bool ensureCapacity(CudaWorkspaceBuffer& buffer, std::uint64_t bytes, const char* label, std::string* error);
void releaseWorkspaceBuffer(CudaWorkspaceBuffer& buffer);

}  // namespace cuda_detail
}  // namespace kestrivan::base::gpu
