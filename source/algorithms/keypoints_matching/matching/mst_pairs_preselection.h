#pragma once

// Pair preselection between chained matching stages. The images are the
// vertices of a graph and the matched pairs of the previous stage its edges,
// weighted by their support; the next stage gets the union of a number of
// edge-disjoint maximum-weight spanning forests. A forest rather than a tree
// because the match graph need not be connected; several forests give each
// image more than one connection while the pair count stays near a small
// multiple of the image count.

#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/weighted_pair_support.h"

namespace kestrivan::algorithms {

// A weight that replaces the support of one pair (either order) when the
// forests are ranked. It never brings back a pair below the support threshold.
struct PairForestWeight {
    std::uint64_t image_index_a = 0;
    std::uint64_t image_index_b = 0;
    std::int32_t weight = 0;
};

// The union of up to tree_count (below 1 means 1) edge-disjoint
// maximum-weight spanning forests over image_count vertices, as normalised
// pairs (smaller index first), ascending, without duplicates. Records whose
// support (pairEffectiveSupport) is below a non-negative minimum_support
// are left out; weights, when given and not empty, replace the support of
// the pairs they name (the last entry of a pair wins). Every image index of
// a kept record must be below image_count and every support must fit a
// signed 32-bit weight (runtime checks). Edges of equal weight are ranked in
// no defined order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> selectSpanningForestPairs(
    const std::vector<PairwiseMatches>& pairs, std::uint64_t image_count, std::int32_t tree_count,
    std::int32_t minimum_support, const std::vector<PairForestWeight>* weights = nullptr);
std::vector<std::pair<std::uint64_t, std::uint64_t>> selectSpanningForestPairs(
    const std::vector<StreamedMatchGraphRow>& pairs, std::uint64_t image_count, std::int32_t tree_count,
    std::int32_t minimum_support, const std::vector<PairForestWeight>* weights = nullptr);

}  // namespace kestrivan::algorithms
