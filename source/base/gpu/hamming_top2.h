#pragma once

// Top-2 selection of Hamming matching, shared by the CUDA kernels and the host
// (tests prove the kernels' rules against a plain reference through these
// very functions). Entries rank by distance, then by an order key: the train
// row in dense matching, the candidate position in candidate lists; so equal
// distances go to the lower key.
//
// Compiles as C++17 for nvcc and as C++20 for the host.

#include <climits>
#include <cstdint>

#if defined(__CUDACC__)
#define KESTRIVAN_HAMMING_HD __host__ __device__
#else
#define KESTRIVAN_HAMMING_HD
#endif

namespace kestrivan::base::gpu::cuda_detail {

// One query's top-2 as a kernel writes it: 32 bytes, little-endian.
struct DeviceTop2Match {
    std::int32_t best_index;       // -1 when none
    std::int32_t best_distance;    // INT_MAX when none
    std::uint64_t best_order;      // all ones when none
    std::int32_t second_index;
    std::int32_t second_distance;
    std::uint64_t second_order;
};
static_assert(sizeof(DeviceTop2Match) == 32, "DeviceTop2Match is a 32-byte device record");

constexpr std::uint64_t kNoOrder = ~std::uint64_t{0};

KESTRIVAN_HAMMING_HD inline DeviceTop2Match emptyTop2() {
    DeviceTop2Match top2;
    top2.best_index = -1;
    top2.best_distance = INT_MAX;
    top2.best_order = kNoOrder;
    top2.second_index = -1;
    top2.second_distance = INT_MAX;
    top2.second_order = kNoOrder;
    return top2;
}

KESTRIVAN_HAMMING_HD inline bool rankedBefore(std::int32_t distance, std::uint64_t order, std::int32_t other_distance,
                                              std::uint64_t other_order) {
    return distance < other_distance || (distance == other_distance && order < other_order);
}

// Offers one entry. A better entry than the best pushes the old best into
// second place unless both are the same entry (same key); otherwise an entry
// with a key other than the best's that beats the second replaces it.
KESTRIVAN_HAMMING_HD inline void offerTop2(DeviceTop2Match& top2, std::int32_t index, std::int32_t distance,
                                           std::uint64_t order) {
    if (rankedBefore(distance, order, top2.best_distance, top2.best_order)) {
        if (order != top2.best_order) {
            top2.second_index = top2.best_index;
            top2.second_distance = top2.best_distance;
            top2.second_order = top2.best_order;
        }
        top2.best_index = index;
        top2.best_distance = distance;
        top2.best_order = order;
    } else if (order != top2.best_order &&
               rankedBefore(distance, order, top2.second_distance, top2.second_order)) {
        top2.second_index = index;
        top2.second_distance = distance;
        top2.second_order = order;
    }
}

// Folds another partial top-2 (of a disjoint set of entries) into `target`:
// its best, then its second, through the same rule. Empty places are skipped.
KESTRIVAN_HAMMING_HD inline void mergeTop2(DeviceTop2Match& target, const DeviceTop2Match& source) {
    if (source.best_index != -1) {
        offerTop2(target, source.best_index, source.best_distance, source.best_order);
    }
    if (source.second_index != -1) {
        offerTop2(target, source.second_index, source.second_distance, source.second_order);
    }
}

KESTRIVAN_HAMMING_HD inline int popcount64(std::uint64_t value) {
#if defined(__CUDA_ARCH__)
    return __popcll(value);
#else
    return __builtin_popcountll(value);
#endif
}

// Distance over `words` 64-bit words, abandoned once the partial sum reaches
// `bound`: such a row cannot enter the top-2 (a later key never wins a tie,
// since a thread visits keys in increasing order). Returns the partial sum
// then, which is >= bound.
KESTRIVAN_HAMMING_HD inline std::int32_t boundedHammingDistance(const std::uint64_t* query, const std::uint64_t* train,
                                                                int words, std::int32_t bound) {
    std::int32_t distance = 0;
    for (int w = 0; w < words; ++w) {
        distance += popcount64(query[w] ^ train[w]);
        if (distance >= bound) {
            return distance;
        }
    }
    return distance;
}

// Packed top-2 of guided matching: one 64-bit word per query holding four
// 16-bit fields, best row, best distance, second row, second distance; 0xFFFF
// is empty, so a fresh word has every bit set and rows of one pass stay below
// 65535. Lanes merge their local pairs into the word with compare-and-swap;
// the merge below is the new value for one attempt.
struct PackedTop2 {
    std::int32_t best_row;
    std::int32_t best_distance;
    std::int32_t second_row;
    std::int32_t second_distance;
};

constexpr std::uint64_t kEmptyPackedTop2 = ~std::uint64_t{0};

KESTRIVAN_HAMMING_HD inline PackedTop2 decodePackedTop2(std::uint64_t word) {
    const std::uint32_t f0 = static_cast<std::uint32_t>(word & 0xFFFFU);
    const std::uint32_t f1 = static_cast<std::uint32_t>((word >> 16U) & 0xFFFFU);
    const std::uint32_t f2 = static_cast<std::uint32_t>((word >> 32U) & 0xFFFFU);
    const std::uint32_t f3 = static_cast<std::uint32_t>((word >> 48U) & 0xFFFFU);
    PackedTop2 pair;
    pair.best_row = f0 == 0xFFFFU ? -1 : static_cast<std::int32_t>(f0);
    pair.best_distance = (f0 == 0xFFFFU || f1 == 0xFFFFU) ? INT_MAX : static_cast<std::int32_t>(f1);
    pair.second_row = f2 == 0xFFFFU ? -1 : static_cast<std::int32_t>(f2);
    pair.second_distance = f3 == 0xFFFFU ? INT_MAX : static_cast<std::int32_t>(f3);
    return pair;
}

// Low 16 bits of each value: -1 and INT_MAX both become 0xFFFF.
KESTRIVAN_HAMMING_HD inline std::uint64_t encodePackedTop2(const PackedTop2& pair) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pair.best_row) & 0xFFFFU)) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pair.best_distance) & 0xFFFFU) << 16U) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pair.second_row) & 0xFFFFU) << 32U) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pair.second_distance) & 0xFFFFU) << 48U);
}

KESTRIVAN_HAMMING_HD inline void insertPackedEntry(PackedTop2& pair, std::int32_t row, std::int32_t distance) {
    if (row == -1 || row == pair.best_row) {
        return;
    }
    if (pair.best_row == -1 || distance < pair.best_distance ||
        (distance == pair.best_distance && row < pair.best_row)) {
        pair.second_row = pair.best_row;
        pair.second_distance = pair.best_distance;
        pair.best_row = row;
        pair.best_distance = distance;
    } else if (pair.second_row == -1 || distance < pair.second_distance ||
               (distance == pair.second_distance && row < pair.second_row)) {
        pair.second_row = row;
        pair.second_distance = distance;
    }
}

// The word after merging a lane's local pair (rows -1 when absent) into
// `word`. The stored pair is first put in (distance, row) order with distinct
// rows, so the final word is the two best distinct rows of all candidates
// whatever order the lanes merge in.
KESTRIVAN_HAMMING_HD inline std::uint64_t mergePackedTop2(std::uint64_t word, std::int32_t local_best_row,
                                                          std::int32_t local_best_distance,
                                                          std::int32_t local_second_row,
                                                          std::int32_t local_second_distance) {
    PackedTop2 pair = decodePackedTop2(word);
    if (pair.second_row != -1) {
        if (pair.best_row == -1 || pair.best_distance > pair.second_distance ||
            (pair.best_distance == pair.second_distance && pair.best_row > pair.second_row)) {
            const PackedTop2 swapped{pair.second_row, pair.second_distance, pair.best_row, pair.best_distance};
            pair = swapped;
        }
        if (pair.best_row == pair.second_row) {
            pair.second_row = -1;
            pair.second_distance = INT_MAX;
        }
    }
    insertPackedEntry(pair, local_best_row, local_best_distance);
    insertPackedEntry(pair, local_second_row, local_second_distance);
    return encodePackedTop2(pair);
}

// Threads per block of the top-2 kernels, and the steps of their shared-memory
// tree merge: 64, 32, ..., 1.
constexpr int kTop2BlockThreads = 128;

}  // namespace kestrivan::base::gpu::cuda_detail
