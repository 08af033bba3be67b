#pragma once

// CUDA front end of batched Hamming matching: many (query set, train set)
// jobs matched in one call on the calling thread's device. Request errors
// are runtime checks and throw; device and capacity failures come back with
// executed false and the reason.
//
// Three paths: masked bidirectional calls without forward_best run the ratio
// test and the mutual check on the GPU (compacted); very large unmasked
// bidirectional calls compute the reverse direction only for train rows some
// query accepted (compact reverse); all others compute both directions in
// one batch (full reverse) and decode on the host.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/gpu/hamming_batch_types.h"
#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

// At and above this many dense pairs an unmasked bidirectional call computes
// the reverse direction for accepted train rows only.
constexpr std::uint64_t kCompactReverseDensePairs = 40000000000ULL;

// What a call needs of the device, from its request alone.
struct HammingBatchCapacities {
    int bit_count = 0;
    std::uint64_t original_descriptor_bytes = 0;
    std::uint64_t maximum_descriptor_bytes = 0;
    std::uint64_t maximum_query_rows = 0;
    std::uint64_t candidate_index_capacity = 0;
    std::uint64_t candidate_range_count = 0;
    std::uint64_t total_dense_pairs = 0;
    bool masked_candidates = false;
    bool compact_reverse = false;
};

// Checks the request (runtime checks, in order) and computes its capacities;
// inside a batch scope with a prepared plan the candidate capacities are the
// scope's.
HammingBatchCapacities planHammingBatchCapacities(const BinaryDescriptorView* descriptor_sets,
                                                  std::size_t descriptor_set_count, const HammingBatchJob* jobs,
                                                  std::size_t job_count, const HammingMatchConfig& config);

// Label "cuda_hamming_batch_<bits>". Prints the
// "[cuda-hamming-batch] preallocation ..." line before touching the device.
HammingBatchResult matchBinaryDescriptorBatchCuda(const BinaryDescriptorView* descriptor_sets,
                                                  std::size_t descriptor_set_count, const HammingBatchJob* jobs,
                                                  std::size_t job_count, const HammingMatchConfig& config);

// Host acceptance of one job's top-2 lists: forward_best on request, the
// ratio test, and when bidirectional the mutual check through `reverse_best`
// (the best query row of each train row, -1 where unknown).
HammingBatchJobResult decodeHammingBatchJob(std::uint64_t query_rows, std::uint64_t train_rows,
                                            const std::vector<Top2Match>& forward,
                                            const std::vector<std::int32_t>* reverse_best,
                                            const HammingMatchConfig& config);

// The compact reverse direction: per job, the train rows some query
// accepted (ratio test), each once, as an extra descriptor set matched
// against the job's query set.
struct CompactReversePlan {
    // Per job and train row: its compact row, or -1.
    std::vector<std::vector<std::int32_t>> train_to_compact;
    std::vector<std::vector<std::uint8_t>> compact_bytes;
    std::vector<std::vector<std::uint64_t>> compact_masks;
    std::vector<std::uint64_t> compact_rows;
    // The caller's sets followed by one set per job with compact rows.
    std::vector<BinaryDescriptorView> sets;
    std::vector<HammingBatchJob> reverse_jobs;
    std::vector<std::size_t> reverse_job_to_forward_job;
};

CompactReversePlan planCompactReverse(const BinaryDescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                                      const HammingBatchJob* jobs, std::size_t job_count,
                                      const std::vector<std::vector<Top2Match>>& forward, int bit_count,
                                      double ratio_test);

// Per job and train row, the best query row of the compact reverse results
// (one list per reverse job), -1 where the row was not compared.
std::vector<std::vector<std::int32_t>> compactReverseBest(const CompactReversePlan& plan,
                                                          const std::vector<std::vector<Top2Match>>& reverse);

}  // namespace kestrivan::base::gpu
