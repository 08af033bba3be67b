#pragma once

// Per-lane top-2 and lane merge of the CUDA batch kernels, and the selection
// of the compacted path; shared by the kernels and the host tests. A warp
// serves one query row: lane l visits train rows (or candidates) l, l + 32,
// ... in increasing order, then the 32 partial top-2s are folded together.
// The result is the first two entries of (distance, row) order over
// distinct train rows.
//
// Compiles as C++17 for nvcc and as C++20 for the host.

#include <cstdint>

#if defined(__CUDACC__)
#define KESTRIVAN_BATCH_HD __host__ __device__
#else
#define KESTRIVAN_BATCH_HD
#endif

namespace kestrivan::base::gpu::cuda_detail {

constexpr std::int32_t kBatchNoDistance = 2147483647;

struct LaneTop2 {
    std::int32_t best_row;
    std::int32_t best_distance;
    std::int32_t second_row;
    std::int32_t second_distance;
};

KESTRIVAN_BATCH_HD inline LaneTop2 emptyLaneTop2() { return LaneTop2{-1, kBatchNoDistance, -1, kBatchNoDistance}; }

// A lane's own rows arrive in increasing order, so strict comparisons keep
// the lower row of equal distances.
KESTRIVAN_BATCH_HD inline void laneOfferRow(LaneTop2& top2, std::int32_t row, std::int32_t distance) {
    if (distance < top2.best_distance) {
        top2.second_row = top2.best_row;
        top2.second_distance = top2.best_distance;
        top2.best_row = row;
        top2.best_distance = distance;
    } else if (distance < top2.second_distance) {
        top2.second_row = row;
        top2.second_distance = distance;
    }
}

KESTRIVAN_BATCH_HD inline bool entryBeats(std::int32_t row, std::int32_t distance, std::int32_t current_row,
                                          std::int32_t current_distance) {
    return distance < current_distance ||
           (distance == current_distance && (current_row == -1 || current_row > row));
}

// Folds one entry of another lane in. An entry naming the best's row never
// becomes the second.
KESTRIVAN_BATCH_HD inline void laneMergeEntry(LaneTop2& top2, std::int32_t row, std::int32_t distance) {
    if (row == -1) {
        return;
    }
    if (entryBeats(row, distance, top2.best_row, top2.best_distance)) {
        if (row != top2.best_row) {
            top2.second_row = top2.best_row;
            top2.second_distance = top2.best_distance;
        }
        top2.best_row = row;
        top2.best_distance = distance;
    } else if (row != top2.best_row && entryBeats(row, distance, top2.second_row, top2.second_distance)) {
        top2.second_row = row;
        top2.second_distance = distance;
    }
}

KESTRIVAN_BATCH_HD inline void laneMerge(LaneTop2& top2, const LaneTop2& other) {
    laneMergeEntry(top2, other.best_row, other.best_distance);
    laneMergeEntry(top2, other.second_row, other.second_distance);
}

// The compacted path's selection: the integer ratio test on the threshold
// table (-1 entries read as 4294967295 through unsigned comparison).
KESTRIVAN_BATCH_HD inline bool compactSelectionPasses(std::int32_t best_index, std::int32_t best_distance,
                                                      std::int32_t second_distance, const std::uint32_t* thresholds,
                                                      std::uint32_t maximum_distance) {
    if (best_index < 0 || second_distance < 0 ||
        static_cast<std::uint32_t>(second_distance) > maximum_distance) {
        return false;
    }
    const std::uint32_t threshold = thresholds[second_distance];
    return threshold != 0xFFFFFFFFU && static_cast<std::uint32_t>(best_distance) <= threshold;
}

}  // namespace kestrivan::base::gpu::cuda_detail
