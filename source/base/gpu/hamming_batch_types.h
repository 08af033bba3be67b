#pragma once

// Records of batched Hamming matching: many (query set, train set) jobs over
// one list of descriptor sets, matched in one pass. The job and result
// records are shared by the CUDA and Vulkan batch matchers; the device
// records are those of the CUDA kernels. Kept within C++17: CUDA sources
// include it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

// One pair of a batch: indices into the caller's descriptor sets.
struct HammingBatchJob {
    std::uint64_t query_set_index = 0;
    std::uint64_t train_set_index = 0;
};

struct HammingBatchJobResult {
    // Query rows x train rows of the job, whatever path ran.
    std::uint64_t candidate_count = 0;
    // Accepted (ratio test, and mutual when bidirectional), ascending query.
    std::vector<HammingMatch> matches;
    // Ratio-passing forward matches before the mutual check (bidirectional).
    std::vector<HammingMatch> ratio_matches;
    // Every query row's best train row before the ratio test (on request).
    std::vector<HammingMatch> forward_best;
};

struct HammingBatchResult {
    bool executed = false;
    std::string backend;
    std::string error;
    // One per job, in job order, when executed.
    std::vector<HammingBatchJobResult> jobs;
};

// A forward match of the GPU-compacted path, with its mutual flag.
struct CompactedBasicMatch {
    std::int32_t query_index = 0;
    std::int32_t train_index = 0;
    std::int32_t distance = 0;
    bool mutual = false;
};

namespace cuda_detail {

// One query row whose queries are built on the host: 24 bytes.
struct DeviceBinaryBatchQuery {
    std::uint32_t query_word_offset;
    std::uint32_t train_word_offset;
    std::uint32_t train_count;
    std::uint32_t candidate_offset;
    std::uint32_t candidate_count;
    // 0: every train row; 1: only the candidate list.
    std::uint32_t use_candidates;
};
static_assert(sizeof(DeviceBinaryBatchQuery) == 24, "DeviceBinaryBatchQuery is 24 bytes");

// One direction of a job whose queries the GPU generates: 24 bytes.
struct DeviceMaskedBatchJob {
    std::uint32_t query_word_offset;
    std::uint32_t train_word_offset;
    std::uint32_t query_row_offset;
    std::uint32_t candidate_range_base;
    std::uint32_t output_offset;
    std::uint32_t query_count;
};
static_assert(sizeof(DeviceMaskedBatchJob) == 24, "DeviceMaskedBatchJob is 24 bytes");

struct CandidateListRange {
    std::uint32_t offset;
    std::uint32_t count;
};
static_assert(sizeof(CandidateListRange) == 8, "CandidateListRange is 8 bytes");

// Best row -1 and distances 2147483647 where nothing was compared.
struct DeviceCompactTop2Match {
    std::int32_t best_index;
    std::int32_t best_distance;
    std::int32_t second_distance;
};
static_assert(sizeof(DeviceCompactTop2Match) == 12, "DeviceCompactTop2Match is 12 bytes");

struct DeviceBasicCompactJob {
    std::uint32_t forward_offset;
    std::uint32_t query_count;
    std::uint32_t reverse_offset;
    // First compacted slot; written by the prefix kernel.
    std::uint32_t output_offset;
};
static_assert(sizeof(DeviceBasicCompactJob) == 16, "DeviceBasicCompactJob is 16 bytes");

struct DeviceCompactedBasicMatch {
    std::uint32_t query_index;
    std::uint32_t train_index;
    std::uint32_t distance;
    std::uint32_t mutual;
};
static_assert(sizeof(DeviceCompactedBasicMatch) == 16, "DeviceCompactedBasicMatch is 16 bytes");

}  // namespace cuda_detail
}  // namespace kestrivan::base::gpu
