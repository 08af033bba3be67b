#pragma once

// Pair planning for a temporal capture: several fixed physical cameras
// recording the same time moments. The images form a grid of moments by
// cameras. Basic matching runs only inside a few evenly spaced key moments,
// on every camera pair there; the camera pairs worth coarse matching are
// chosen once from those results and applied to every moment; and coarse
// pairs can be split into those of key moments and those deferred until the
// key moments are aligned.
//
// Every refusal is an exception with a fixed upper-case text
// (std::invalid_argument, or std::overflow_error for the support sums).

#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/weighted_pair_support.h"

namespace kestrivan::algorithms {

struct TemporalBasicPairGrid {
    std::uint64_t moment_count = 0;  // M: largest moment identifier + 1
    std::uint64_t camera_count = 0;  // C: largest camera identifier + 1
    // M x C image indices, moment-major: moment m, camera c at m * C + c.
    std::vector<std::uint64_t> cells;
    std::vector<std::uint64_t> key_moments;  // strictly ascending
    // Every camera pair of every key moment as (smaller, larger) image indices, ascending.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;

    bool isKeyMoment(std::uint32_t moment) const;
    // The same test under the name the temporal runners use for a sampled moment.
    bool sampled(std::uint32_t moment) const { return isKeyMoment(moment); }
};

struct TemporalCoarsePairSplit {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> key_pairs;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> deferred_pairs;
};

// The grid of images given per image by their moment and physical camera
// (parallel lists), with min(key_moment_cap, M) evenly spaced key moments;
// the cap is 2 to 10. Requires M >= 2, C >= 2 and exactly one image per cell.
TemporalBasicPairGrid buildTemporalBasicPairGrid(const std::vector<std::uint32_t>& moments,
                                                 const std::vector<std::uint32_t>& cameras,
                                                 std::uint64_t key_moment_cap);

// Same-moment pairs (a < b) split by whether their moment is a key moment,
// each side in input order.
TemporalCoarsePairSplit splitTemporalCoarsePairs(const TemporalBasicPairGrid& grid,
                                                 const std::vector<std::uint32_t>& moments,
                                                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs);

// The coarse candidate pairs of all moments: camera pairs chosen as spanning
// forests over the camera graph (support and scores of accepted basic pairs
// summed over the key moments, ranked by score, kept when the support sum
// reaches key moments x minimum_support), expanded to every moment, ascending.
std::vector<std::pair<std::uint64_t, std::uint64_t>> selectTemporalSharedCoarsePairs(
    const TemporalBasicPairGrid& grid, const std::vector<std::uint32_t>& moments,
    const std::vector<std::uint32_t>& cameras, const std::vector<PairwiseMatches>& basic_pairs,
    std::int32_t tree_count, std::int32_t minimum_support);
std::vector<std::pair<std::uint64_t, std::uint64_t>> selectTemporalSharedCoarsePairs(
    const TemporalBasicPairGrid& grid, const std::vector<std::uint32_t>& moments,
    const std::vector<std::uint32_t>& cameras, const std::vector<StreamedMatchGraphRow>& basic_pairs,
    std::int32_t tree_count, std::int32_t minimum_support);

}  // namespace kestrivan::algorithms
