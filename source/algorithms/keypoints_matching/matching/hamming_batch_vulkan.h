#pragma once

// Masked batch Hamming matching on Vulkan: many image pairs over one retained
// descriptor plan, each query row compared only with the train rows whose
// bucket-membership mask shares a bit with its own.
//
// A signature is one distinct mask value among all rows of the plan (1 to
// 128 of them). The candidate list of (set s, signature g) holds, in
// ascending row order, the rows of s whose mask meets g; a query row whose
// own mask is g is compared with exactly the candidate list of (train set, g).
//
// Calling order on one thread: construct a VulkanMaskedHammingBatchWorkspace,
// check available(), prepareDescriptorPlan() once with every set of the batch,
// then matchBinaryDescriptorMaskedBatchVulkan() any number of times with the
// very same views (their storage unchanged), then destroy the workspace.
//
// Locking: construction, plan preparation, matching and destruction hold
// avk2::vulkanContextMutex() while they touch the engine or the scratch.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/gpu/hamming_batch_types.h"
#include "base/gpu/hamming_match_types.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms {

// Device memory of masked batches, sized once from the workspace's
// capacities. The first four hold the plan, the rest one chunk's work.
struct VulkanMaskedBatchBuffers {
    // Rows of all sets in plan order, bit_count / 32 little-endian words each.
    gpu::shared_device_buffer descriptor_words;
    // The candidate lists in list order (set-major, then signature), each
    // ascending; entries are rows within their set.
    gpu::shared_device_buffer candidate_indices;
    // Per global row, the index of its own mask among the signatures.
    gpu::shared_device_buffer row_signature_indices;
    // Per (set, signature): (begin, count) into candidate_indices.
    gpu::shared_device_buffer candidate_ranges;
    // Two 24-byte directional job records per job, forward then reverse.
    gpu::shared_device_buffer directional_jobs;
    // One 16-byte record per query row of the chunk.
    gpu::shared_device_buffer generated_queries;
    gpu::shared_device_buffer best_index;
    gpu::shared_device_buffer best_distance;
    gpu::shared_device_buffer second_distance;
    // One 24-byte compact job record per job.
    gpu::shared_device_buffer compact_jobs;
    // The exact ratio table of the plan's bit count, 513 words.
    gpu::shared_device_buffer ratio_thresholds;
    gpu::shared_device_buffer compact_counts;
    gpu::shared_device_buffer emit_counts;
    // Status word, then the total of compacted matches.
    gpu::shared_device_buffer compact_metadata;
    // 16-byte accepted forward matches of the chunk.
    gpu::shared_device_buffer compact_matches;
};

// The calling thread's masked batch state; every field is zero or empty while
// no workspace holds it.
struct VulkanMaskedBatchScratch {
    bool active = false;
    bool plan_ready = false;
    std::uint64_t maximum_descriptor_words = 0;
    std::uint64_t maximum_descriptor_rows = 0;
    std::uint64_t maximum_query_rows = 0;
    std::uint64_t maximum_candidate_indices = 0;
    std::uint64_t maximum_descriptor_sets = 0;
    std::uint64_t maximum_candidate_ranges = 0;
    std::uint64_t maximum_jobs = 0;
    // Of the prepared plan; 0 when no set of the plan has rows.
    std::int32_t bit_count = 0;
    // Per set: the storage the plan was built from, to recognise the views.
    std::vector<const std::uint8_t*> descriptor_identities;
    std::vector<const std::uint64_t*> mask_identities;
    std::vector<std::uint64_t> descriptor_counts;
    // Per set: its first word and its first global row.
    std::vector<std::uint32_t> set_word_offsets;
    std::vector<std::uint32_t> set_row_offsets;
    // Distinct masks, ascending.
    std::vector<std::uint64_t> signatures;
    std::vector<std::uint32_t> row_signature_indices;
    // At set * signature count + signature.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> candidate_ranges;
    // Rows of the set whose mask equals the signature, same indexing.
    std::vector<std::uint32_t> signature_populations;
    std::unique_ptr<VulkanMaskedBatchBuffers> buffers;
};

// Read-only look at the calling thread's scratch.
const VulkanMaskedBatchScratch& vulkanMaskedBatchScratch();

// Scope of the thread's masked batch scratch. At most one per thread holds
// it; a second one on the same thread stays unavailable and leaves the first
// one's scratch alone.
class VulkanMaskedHammingBatchWorkspace {
public:
    // Never throws a standard exception: bad capacities, a workspace already
    // open on the thread, an unusable Vulkan context or a failed allocation
    // leave it unavailable with the reason in error().
    VulkanMaskedHammingBatchWorkspace(std::size_t maximum_descriptor_bytes, std::size_t maximum_descriptor_rows,
                                      std::size_t maximum_query_rows, std::size_t maximum_candidate_indices,
                                      std::size_t maximum_descriptor_sets, std::size_t maximum_candidate_ranges,
                                      std::size_t maximum_jobs);
    ~VulkanMaskedHammingBatchWorkspace();
    VulkanMaskedHammingBatchWorkspace(const VulkanMaskedHammingBatchWorkspace&) = delete;
    VulkanMaskedHammingBatchWorkspace& operator=(const VulkanMaskedHammingBatchWorkspace&) = delete;

    bool available() const { return available_; }
    const std::string& error() const { return error_; }

    // Builds the plan of all sets of the batch on the host and uploads it.
    // Sets without rows are accepted whatever their pointers and bit count:
    // pairs touching them simply find no candidates. False on failure, with
    // the reason in error(); the scratch then has no plan and a new call may
    // try again.
    bool prepareDescriptorPlan(const base::gpu::BinaryDescriptorView* descriptor_sets,
                               std::size_t descriptor_set_count);

private:
    bool available_ = false;
    // This object set the scratch up and is the one to release it.
    bool owns_scratch_ = false;
    std::string error_;
};

// One chunk of at most the workspace's maximum_jobs pairs against the
// thread's prepared plan. Per job: the forward rows that pass the exact ratio
// test (ratio_matches) and their mutual subset (matches), ascending query
// row; candidate_count counts the comparisons of both directions. A query row
// with fewer than two candidates is never accepted. config.bidirectional must
// be set and 0 < ratio_test <= 1. Label "vulkan_hamming_retained_masked_batch".
// Never throws a standard exception; the thread's plan survives a failure.
base::gpu::HammingBatchResult matchBinaryDescriptorMaskedBatchVulkan(
    const base::gpu::BinaryDescriptorView* descriptor_sets, std::size_t descriptor_set_count,
    const base::gpu::HammingBatchJob* jobs, std::size_t job_count, const base::gpu::HammingMatchConfig& config);

}  // namespace kestrivan::algorithms
