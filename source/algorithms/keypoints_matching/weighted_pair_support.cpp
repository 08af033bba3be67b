#include "algorithms/keypoints_matching/weighted_pair_support.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using PairKey = std::pair<std::size_t, std::size_t>;

PairKey normalizedPair(std::size_t first, std::size_t second) {
    return first < second ? PairKey{first, second} : PairKey{second, first};
}

std::size_t naturalMatchCount(const PairwiseMatches& pair) { return pair.matches.size(); }
std::size_t naturalMatchCount(const StreamedMatchGraphRow& row) { return row.natural_match_count; }

// A graph pair connected by external support alone: no matches of its own.
template <typename GraphPair>
GraphPair supportOnlyPair(const PairKey& key) {
    GraphPair pair{};
    pair.image_index_a = key.first;
    pair.image_index_b = key.second;
    if constexpr (std::is_same_v<GraphPair, StreamedMatchGraphRow>) {
        pair.natural_match_count = 0;
    }
    return pair;
}

// Both graph forms share this one algorithm. Everything that can fail on
// the inputs alone is checked before the graph is touched, so a refused
// merge leaves the graph as it was.
template <typename GraphPair>
WeightedPairSupportSummary mergeSupport(std::vector<GraphPair>& graph,
                                        std::span<const ExternalPairSupport> external_pair_support,
                                        std::size_t image_count, int minimum_effective_support,
                                        std::span<const PairKey> allowed_pairs) {
    RASSERT(image_count > 0U && minimum_effective_support >= 0, image_count, minimum_effective_support);

    WeightedPairSupportSummary summary;
    summary.input_pairs = graph.size();
    for (const GraphPair& pair : graph) {
        RASSERT(summary.natural_match_count <= std::numeric_limits<std::size_t>::max() - naturalMatchCount(pair),
                summary.natural_match_count, naturalMatchCount(pair), graph.size());
        summary.natural_match_count += naturalMatchCount(pair);
    }
    if (external_pair_support.empty()) {
        return summary;
    }

    std::set<PairKey> allowed;
    for (const PairKey& pair : allowed_pairs) {
        RASSERT(pair.first < image_count && pair.second < image_count && pair.first != pair.second, pair.first,
                pair.second, image_count);
        allowed.insert(normalizedPair(pair.first, pair.second));
    }

    std::map<PairKey, ExternalPairSupport> supports;
    for (const ExternalPairSupport& item : external_pair_support) {
        RASSERT(item.image_index_a < image_count && item.image_index_b < image_count &&
                    item.image_index_a != item.image_index_b && item.fiducial_correspondence_count > 0U,
                item.image_index_a, item.image_index_b, item.fiducial_correspondence_count, image_count);
        const PairKey key = normalizedPair(item.image_index_a, item.image_index_b);
        // A pair outside the restriction is not this stage's business: it is
        // skipped before its remaining fields are judged.
        if (!allowed.empty() && allowed.find(key) == allowed.end()) {
            continue;
        }
        RASSERT(item.distinct_fiducial_tag_count > 0U &&
                    item.fiducial_correspondence_count >= item.distinct_fiducial_tag_count &&
                    item.effective_support > 0U,
                key.first, key.second, item.fiducial_correspondence_count, item.distinct_fiducial_tag_count,
                item.effective_support);
        const auto [existing, inserted] = supports.emplace(key, item);
        RASSERT(inserted, key.first, key.second, existing->second.fiducial_correspondence_count,
                item.fiducial_correspondence_count);
    }

    std::map<PairKey, std::size_t> positions;
    for (std::size_t position = 0; position < graph.size(); ++position) {
        const GraphPair& pair = graph[position];
        RASSERT(pair.image_index_a < image_count && pair.image_index_b < image_count &&
                    pair.image_index_a != pair.image_index_b,
                position, pair.image_index_a, pair.image_index_b, image_count);
        const auto [existing, inserted] =
            positions.emplace(normalizedPair(pair.image_index_a, pair.image_index_b), position);
        RASSERT(inserted, position, existing->second, pair.image_index_a, pair.image_index_b);
    }

    const auto minimum = static_cast<std::size_t>(minimum_effective_support);
    for (const auto& [key, item] : supports) {
        const std::size_t correspondences = item.fiducial_correspondence_count;
        const std::size_t weighted = item.effective_support;
        // The weight must also fit the signed 32-bit selection score.
        RASSERT(summary.fiducial_correspondence_count <= std::numeric_limits<std::size_t>::max() - correspondences &&
                    summary.effective_support <= std::numeric_limits<std::size_t>::max() - weighted &&
                    weighted <= static_cast<std::size_t>(
                                    std::numeric_limits<int>::max()),
                summary.fiducial_correspondence_count, correspondences, summary.effective_support, weighted);
        summary.fiducial_correspondence_count += correspondences;
        summary.effective_support += weighted;

        const auto found = positions.find(key);
        if (found != positions.end()) {
            RASSERT(found->second < graph.size(), found->second, graph.size());
            GraphPair& pair = graph[found->second];
            const std::size_t natural = naturalMatchCount(pair);
            RASSERT(natural <= std::numeric_limits<std::size_t>::max() - weighted, natural, weighted);
            // An unset score stands for the natural match count.
            const std::size_t natural_score =
                pair.selection_score >= 0 ? static_cast<std::size_t>(pair.selection_score) : natural;
            RASSERT(weighted <= static_cast<std::size_t>(
                                    std::numeric_limits<int>::max()) &&
                        natural_score <= static_cast<std::size_t>(std::numeric_limits<int>::max()) - weighted,
                    natural_score, weighted);
            pair.fiducial_correspondence_count = correspondences;
            pair.distinct_fiducial_tag_count = item.distinct_fiducial_tag_count;
            pair.effective_support = natural + weighted;
            pair.selection_score = static_cast<std::int32_t>(natural_score + weighted);
            const bool now = natural + weighted >= minimum;
            if (!pair.accepted && now) {
                ++summary.accepted_by_weight;
            }
            // The merge decides acceptance afresh, so it can also withdraw it.
            pair.accepted = now;
        } else {
            GraphPair pair = supportOnlyPair<GraphPair>(key);
            pair.selection_score = static_cast<std::int32_t>(weighted);
            pair.fiducial_correspondence_count = correspondences;
            pair.distinct_fiducial_tag_count = item.distinct_fiducial_tag_count;
            pair.effective_support = weighted;
            pair.accepted = weighted >= minimum;
            positions.emplace(key, graph.size());
            graph.push_back(std::move(pair));
            ++summary.inserted_pairs;
            if (graph.back().accepted) {
                ++summary.accepted_by_weight;
            }
        }
        ++summary.supported_pairs;
    }

    // The unordered pairs are unique by now, so the order is fully determined;
    // natural pairs keep their own orientation.
    if (!graph.empty()) {
        std::sort(graph.begin(), graph.end(), [](const GraphPair& left, const GraphPair& right) {
            return std::tie(left.image_index_a, left.image_index_b) <
                   std::tie(right.image_index_a, right.image_index_b);
        });
    }
    return summary;
}

}  // namespace

WeightedPairSupportSummary buildWeightedPairSupport(std::vector<PairwiseMatches>& graph,
                                                    std::span<const ExternalPairSupport> external_pair_support,
                                                    std::size_t image_count, int minimum_effective_support,
                                                    std::span<const std::pair<std::size_t, std::size_t>> allowed_pairs) {
    return mergeSupport(graph, external_pair_support, image_count, minimum_effective_support, allowed_pairs);
}

WeightedPairSupportSummary buildWeightedPairSupport(std::vector<StreamedMatchGraphRow>& graph,
                                                    std::span<const ExternalPairSupport> external_pair_support,
                                                    std::size_t image_count, int minimum_effective_support,
                                                    std::span<const std::pair<std::size_t, std::size_t>> allowed_pairs) {
    return mergeSupport(graph, external_pair_support, image_count, minimum_effective_support, allowed_pairs);
}

std::size_t pairEffectiveSupport(const PairwiseMatches& pair) {
    return pair.effective_support != 0U ? pair.effective_support : pair.matches.size();
}

std::size_t pairEffectiveSupport(const StreamedMatchGraphRow& row) {
    return row.effective_support != 0U ? row.effective_support : row.natural_match_count;
}

void notifyMatchingProgress(const MatchingPipelineProgressCallback& callback, std::int32_t stage,
                            std::int32_t finished, std::uint64_t elapsed_ms, std::uint64_t count,
                            std::int32_t median_pairs_per_image) {
    if (!callback) {
        return;
    }
    MatchingPipelineProgressEvent event;
    event.stage = stage;
    event.finished = finished;
    event.elapsed_ms = elapsed_ms;
    event.count = count;
    event.median_pairs_per_image = median_pairs_per_image;
    callback(event);
}

}  // namespace kestrivan::algorithms
