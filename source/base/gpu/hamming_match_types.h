#pragma once

// The vocabulary every GPU Hamming matcher shares: descriptor and candidate
// views handed to a matcher, its configuration, and the records it returns.
// Rows are packed row-major with no gap; a back end reads a row as
// little-endian words of its own width, which does not change a population
// count over all bits. Kept within C++17: CUDA sources include it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::base::gpu {

// Non-owning; the caller keeps the storage alive for the call.
struct BinaryDescriptorView {
    // descriptor_count * bit_count / 8 bytes; null only when there are no rows.
    const std::uint8_t* packed_bytes = nullptr;
    std::uint64_t descriptor_count = 0;
    std::int32_t bit_count = 0;
    // One bucket-membership mask per row, or null; read only by masked batches.
    const std::uint64_t* candidate_membership_masks = nullptr;
};

// Non-owning: the train rows each query may be compared with. The order
// inside a query's range is the tie-break order.
struct HammingCandidateView {
    // query_count + 1 non-decreasing offsets into train_indices.
    const std::uint64_t* query_offsets = nullptr;
    // Entries that are negative or not below the train count are skipped.
    const std::int32_t* train_indices = nullptr;
    std::uint64_t query_count = 0;
    std::uint64_t candidate_count = 0;
};

struct HammingMatchConfig {
    // 0 < ratio_test <= 1.
    double ratio_test = 0.8;
    // Also match the train rows against the queries and keep mutual matches.
    bool bidirectional = false;
    // Read only by guided tile matching.
    float max_angle_degrees = 30.0F;
    // Also list every query's best train row before the ratio test.
    bool keep_forward_best = false;
};

// One query's top-2 as the host keeps it.
struct Top2Match {
    std::int32_t best_index = -1;
    std::int32_t best_distance = 2147483647;
    std::int32_t second_distance = 2147483647;
};

struct HammingMatch {
    std::int32_t query_index = 0;
    std::int32_t train_index = 0;
    std::int32_t distance = 0;

    friend bool operator==(const HammingMatch& a, const HammingMatch& b) {
        return a.query_index == b.query_index && a.train_index == b.train_index && a.distance == b.distance;
    }
};

// What every matcher front end returns; GPU failures are reported here,
// never thrown.
struct HammingMatchResult {
    bool executed = false;
    std::string backend;
    std::string error;
    std::uint64_t candidate_count = 0;
    // Accepted matches, ascending query index.
    std::vector<HammingMatch> matches;
    // Forward matches that passed the ratio test, before the mutual check
    // (dense matchers, bidirectional calls only).
    std::vector<HammingMatch> ratio_matches;
    // Each query's best entry before any test (keep_forward_best only).
    std::vector<HammingMatch> forward_best;
};

// Largest best distance that passes the ratio test, indexed by the second
// distance 0..512; -1 where nothing passes.
using HammingRatioThresholds = std::array<std::int32_t, 513>;

// 128, 256 and 512 bits.
constexpr bool isSupportedBitCount(int bit_count) {
    return bit_count == 128 || bit_count == 256 || bit_count == 512;
}

}  // namespace kestrivan::base::gpu
