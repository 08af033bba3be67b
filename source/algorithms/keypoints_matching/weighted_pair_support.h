#pragma once

// Weighted pair support: fiducial evidence that two images see the same scene
// merged into a matching stage's pair graph. Pairs that natural matching did
// not produce are added, the support and selection score of pairs it did
// produce are raised, and every supported pair is marked accepted exactly
// when its effective support reaches the stage's minimum.
//
// Support is counted in whole match units: one natural match is one unit,
// and an external item's effective_support arrives already weighted by its
// producer. No fractional unit or scale enters here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace kestrivan::algorithms {

// One row of the streamed matching graph: the pair and its counts only, the
// matches themselves having left through the store's sinks.
struct StreamedMatchGraphRow {
    std::size_t image_index_a = 0;
    std::size_t image_index_b = 0;
    std::size_t natural_match_count = 0;
    std::int32_t selection_score = -1;  // negative = unset
    std::size_t fiducial_correspondence_count = 0;
    std::size_t distinct_fiducial_tag_count = 0;
    std::size_t effective_support = 0;  // 0 = unset
    bool accepted = false;
};
static_assert(sizeof(StreamedMatchGraphRow) == 64, "the streamed graph keeps one 64-byte row per pair");

// Totals of one merge, which the drivers print in their stage logs.
struct WeightedPairSupportSummary {
    std::size_t input_pairs = 0;           // graph length on entry
    std::size_t supported_pairs = 0;       // external items merged (after the restriction)
    std::size_t inserted_pairs = 0;        // pairs connected by external support alone
    std::size_t accepted_by_weight = 0;    // pairs that became accepted through the merge
    std::size_t natural_match_count = 0;   // match total of the graph on entry
    std::size_t fiducial_correspondence_count = 0;  // over the merged items
    std::size_t effective_support = 0;     // items' weighted support, without natural matches
};

// Merges the external support into the graph in place. Items are taken per
// unordered pair; a non-empty allowed_pairs list restricts them to its pairs.
// With no external support the graph is left exactly as it came; otherwise
// it is validated and left sorted by (image_index_a, image_index_b).
// Requires image_count > 0 and minimum_effective_support >= 0.
WeightedPairSupportSummary buildWeightedPairSupport(
    std::vector<PairwiseMatches>& graph, std::span<const ExternalPairSupport> external_pair_support,
    std::size_t image_count, int minimum_effective_support,
    std::span<const std::pair<std::size_t, std::size_t>> allowed_pairs);
WeightedPairSupportSummary buildWeightedPairSupport(
    std::vector<StreamedMatchGraphRow>& graph, std::span<const ExternalPairSupport> external_pair_support,
    std::size_t image_count, int minimum_effective_support,
    std::span<const std::pair<std::size_t, std::size_t>> allowed_pairs);

// The support of a pair as pair selection reads it: the merged effective
// support when one was set, else the natural match count.
std::size_t pairEffectiveSupport(const PairwiseMatches& pair);
std::size_t pairEffectiveSupport(const StreamedMatchGraphRow& row);

using MatchingPipelineProgressCallback = std::function<void(const MatchingPipelineProgressEvent&)>;

// Calls the callback once with an event of these values; an empty callback
// is no error.
void notifyMatchingProgress(const MatchingPipelineProgressCallback& callback, std::int32_t stage,
                            std::int32_t finished, std::uint64_t elapsed_ms, std::uint64_t count,
                            std::int32_t median_pairs_per_image);

}  // namespace kestrivan::algorithms
