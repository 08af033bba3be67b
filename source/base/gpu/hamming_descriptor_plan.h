#pragma once

// Host layout of a batched Hamming call: the descriptor plan (rows of all
// sets packed once, with membership signatures and per-signature candidate
// lists when rows carry bucket masks) and the per-direction query records
// the batch kernels read. Everything here is plain host code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/gpu/hamming_batch_types.h"
#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

struct CudaHammingDescriptorPlan {
    std::int32_t bit_count = 0;
    // Identity of the sets the plan was built from, per set.
    std::vector<const std::uint8_t*> set_packed_bytes;
    std::vector<const std::uint64_t*> set_masks;
    std::vector<std::uint64_t> set_descriptor_counts;
    // Rows of all sets, set after set, and each set's first byte.
    std::vector<std::uint8_t> packed_descriptors;
    std::vector<std::uint32_t> set_byte_offsets;
    // Distinct row masks, ascending; empty for an unmasked plan.
    std::vector<std::uint64_t> membership_signatures;
    // Per (set, signature): the set's rows whose mask meets the signature,
    // ascending, as one run; range s * signatures + k locates it.
    std::vector<std::uint32_t> candidate_indices;
    std::vector<cuda_detail::CandidateListRange> candidate_ranges;
    // Per packed row: the position of its own mask among the signatures.
    std::vector<std::uint8_t> signature_indices;

    bool masked() const { return !membership_signatures.empty(); }
};

// At most this many distinct masks (the signature index is one byte, and the
// candidate lists grow with the signature count).
constexpr std::size_t kMaximumMembershipSignatures = 128;

// Builds the plan of `set_count` sets of `bit_count` bits. A plan is masked
// on every set that has rows, or unmasked; sets without rows need no masks
// (an image without descriptors takes part in no comparison).
bool buildDescriptorPlan(const BinaryDescriptorView* views, std::size_t set_count, int bit_count,
                         CudaHammingDescriptorPlan& plan, std::string* error);

// True when the views are exactly those the plan was built from: same
// memory, counts and masks, in the same order, and the same bit count.
bool planMatchesDescriptorSets(const CudaHammingDescriptorPlan& plan, const BinaryDescriptorView* views,
                               std::size_t set_count, int bit_count);

// The query records of one batch run, direction by direction.
struct BatchQueryPlan {
    // GPU-generated queries (retained masked plan): one record per direction.
    bool gpu_generated = false;
    std::vector<cuda_detail::DeviceMaskedBatchJob> masked_jobs;
    std::vector<cuda_detail::DeviceBinaryBatchQuery> queries;
    std::uint64_t total_query_rows = 0;
    std::uint64_t largest_direction_rows = 0;
};

// Appends the direction (query set against train set) and returns its first
// output slot and row count. A direction with an empty side adds nothing.
bool appendJobQueries(const CudaHammingDescriptorPlan& plan, const BinaryDescriptorView* views,
                      std::uint64_t query_set_index, std::uint64_t train_set_index, BatchQueryPlan& queries,
                      std::uint64_t& first_slot, std::uint64_t& row_count, std::string* error);

}  // namespace kestrivan::base::gpu
