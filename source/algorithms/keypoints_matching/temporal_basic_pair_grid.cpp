#include "algorithms/keypoints_matching/temporal_basic_pair_grid.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <set>
#include <stdexcept>

#include "algorithms/keypoints_matching/matching/mst_pairs_preselection.h"

namespace kestrivan::algorithms {
namespace {

using ImagePairKey = std::pair<std::uint64_t, std::uint64_t>;

constexpr std::uint64_t kEmptyCell = std::numeric_limits<std::uint64_t>::max();

ImagePairKey orderedPair(std::uint64_t first, std::uint64_t second) {
    return first < second ? ImagePairKey{first, second} : ImagePairKey{second, first};
}

std::size_t matchCount(const PairwiseMatches& pair) { return pair.matches.size(); }
std::size_t matchCount(const StreamedMatchGraphRow& row) { return row.natural_match_count; }

template <typename Record>
std::vector<ImagePairKey> selectSharedPairs(const TemporalBasicPairGrid& grid,
                                            const std::vector<std::uint32_t>& moments,
                                            const std::vector<std::uint32_t>& cameras,
                                            const std::vector<Record>& basic_pairs, std::int32_t tree_count,
                                            std::int32_t minimum_support) {
    if (grid.key_moments.empty() || moments.size() != cameras.size() || moments.size() != grid.cells.size()) {
        throw std::invalid_argument("TEMPORAL_SHARED_BASIC_LAYOUT_INVALID");
    }
    const std::uint64_t key_count = grid.key_moments.size();
    if (minimum_support < 0 ||
        static_cast<std::uint64_t>(minimum_support) > std::numeric_limits<std::int32_t>::max() / key_count) {
        throw std::invalid_argument("TEMPORAL_SHARED_BASIC_GUIDANCE_OVERFLOW");
    }

    constexpr std::uint64_t kScoreLimit = std::numeric_limits<std::int32_t>::max();
    const std::uint64_t n = moments.size();
    const std::uint64_t camera_count = grid.camera_count;
    std::vector<std::uint64_t> support_sums(camera_count * camera_count, 0U);
    std::vector<std::uint64_t> score_sums(camera_count * camera_count, 0U);
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;  // (camera pair cell, key moment)

    for (const Record& record : basic_pairs) {
        const std::uint64_t a = record.image_index_a;
        const std::uint64_t b = record.image_index_b;
        if (a == b || a >= n || b >= n || moments[a] != moments[b] || cameras[a] >= camera_count ||
            cameras[b] >= camera_count || cameras[a] == cameras[b] || !grid.isKeyMoment(moments[a])) {
            throw std::invalid_argument("TEMPORAL_BASIC_GRAPH_OUTSIDE_SAMPLE");
        }
        const std::uint64_t camera_low = std::min(cameras[a], cameras[b]);
        const std::uint64_t camera_high = std::max(cameras[a], cameras[b]);
        const std::uint64_t cell = camera_count * camera_low + camera_high;
        if (!seen.emplace(cell, moments[a]).second) {
            throw std::invalid_argument("TEMPORAL_BASIC_DUPLICATE_CAMERA_PAIR");
        }
        if (!record.accepted) {
            continue;
        }
        const std::uint64_t support = pairEffectiveSupport(record);
        const std::uint64_t score = record.selection_score >= 0 ? static_cast<std::uint64_t>(record.selection_score)
                                                                : matchCount(record);
        if (support > std::numeric_limits<std::uint64_t>::max() - support_sums[cell] ||
            score > kScoreLimit - score_sums[cell]) {
            throw std::overflow_error("TEMPORAL_SHARED_BASIC_SUM_OVERFLOW");
        }
        support_sums[cell] += support;
        score_sums[cell] += score;
    }

    // One edge per camera pair, supported or not, so a zero threshold still
    // connects the cameras.
    const std::uint64_t threshold = key_count * static_cast<std::uint64_t>(minimum_support);
    std::vector<StreamedMatchGraphRow> edges;
    std::vector<PairForestWeight> weights;
    for (std::uint64_t ca = 0; ca + 1U < camera_count; ++ca) {
        for (std::uint64_t cb = ca + 1U; cb < camera_count; ++cb) {
            const std::uint64_t cell = camera_count * ca + cb;
            const auto score = static_cast<std::int32_t>(score_sums[cell]);
            StreamedMatchGraphRow edge;
            edge.image_index_a = ca;
            edge.image_index_b = cb;
            edge.natural_match_count = 0;
            edge.selection_score = score;
            edge.effective_support = support_sums[cell];
            edge.accepted = support_sums[cell] >= threshold;
            edges.push_back(edge);
            weights.push_back({ca, cb, score});
        }
    }
    const std::vector<ImagePairKey> camera_pairs = selectSpanningForestPairs(
        edges, camera_count, tree_count, static_cast<std::int32_t>(threshold), &weights);

    std::vector<ImagePairKey> result;
    result.reserve(grid.moment_count * camera_pairs.size());
    for (std::uint64_t moment = 0; moment < grid.moment_count; ++moment) {
        for (const ImagePairKey& cameras_pair : camera_pairs) {
            result.push_back(orderedPair(grid.cells.at(moment * camera_count + cameras_pair.first),
                                         grid.cells.at(moment * camera_count + cameras_pair.second)));
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace

bool TemporalBasicPairGrid::isKeyMoment(std::uint32_t moment) const {
    return std::binary_search(key_moments.begin(), key_moments.end(), std::uint64_t{moment});
}

TemporalBasicPairGrid buildTemporalBasicPairGrid(const std::vector<std::uint32_t>& moments,
                                                 const std::vector<std::uint32_t>& cameras,
                                                 std::uint64_t key_moment_cap) {
    if (moments.empty() || moments.size() != cameras.size() || key_moment_cap < 2U || key_moment_cap > 10U) {
        throw std::invalid_argument("TEMPORAL_BASIC_PARALLEL_IMAGE_IDS_OR_SAMPLE_LIMIT_INVALID");
    }
    // The counts wrap in 32 bits (a largest identifier of 2^32 - 1 gives 0,
    // refused below), but their product and the cell indices are taken in 64
    // bits: a 32-bit product could wrap onto the image count and let cells
    // be written far outside the table.
    const std::uint32_t moment_count = *std::max_element(moments.begin(), moments.end()) + 1U;
    const std::uint32_t camera_count = *std::max_element(cameras.begin(), cameras.end()) + 1U;
    const std::uint64_t n = moments.size();
    if (moment_count <= 1U || camera_count <= 1U ||
        n != std::uint64_t{moment_count} * std::uint64_t{camera_count}) {
        throw std::invalid_argument("TEMPORAL_BASIC_GRID_NOT_RECTANGULAR");
    }

    TemporalBasicPairGrid grid;
    grid.moment_count = moment_count;
    grid.camera_count = camera_count;
    grid.cells.assign(n, kEmptyCell);
    for (std::uint64_t image = 0; image < n; ++image) {
        const std::uint64_t cell = grid.camera_count * moments[image] + cameras[image];
        if (grid.cells[cell] != kEmptyCell) {
            throw std::invalid_argument("TEMPORAL_BASIC_DUPLICATE_CELL");
        }
        grid.cells[cell] = image;
    }
    if (std::find(grid.cells.begin(), grid.cells.end(), kEmptyCell) != grid.cells.end()) {
        throw std::invalid_argument("TEMPORAL_BASIC_MISSING_CELL");
    }

    // j (M - 1) / (K - 1) rounded to the nearest integer, a half up: the
    // first key moment is 0 and the last M - 1.
    const std::uint64_t key_count = std::min<std::uint64_t>(key_moment_cap, grid.moment_count);
    for (std::uint64_t j = 0; j < key_count; ++j) {
        grid.key_moments.push_back(((key_count - 1U) / 2U + j * (grid.moment_count - 1U)) / (key_count - 1U));
    }

    for (const std::uint64_t moment : grid.key_moments) {
        for (std::uint64_t a = 0; a + 1U < grid.camera_count; ++a) {
            for (std::uint64_t b = a + 1U; b < grid.camera_count; ++b) {
                grid.pairs.push_back(orderedPair(grid.cells[moment * grid.camera_count + a],
                                                 grid.cells[moment * grid.camera_count + b]));
            }
        }
    }
    std::sort(grid.pairs.begin(), grid.pairs.end());
    return grid;
}

TemporalCoarsePairSplit splitTemporalCoarsePairs(const TemporalBasicPairGrid& grid,
                                                 const std::vector<std::uint32_t>& moments,
                                                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    if (moments.size() != grid.cells.size() || grid.key_moments.empty()) {
        throw std::invalid_argument("TEMPORAL_COARSE_SPLIT_INVALID_LAYOUT");
    }
    const std::uint64_t n = moments.size();
    TemporalCoarsePairSplit split;
    for (const ImagePairKey& pair : pairs) {
        if (!(pair.first < n && pair.first < pair.second && pair.second < n &&
              moments[pair.first] == moments[pair.second])) {
            throw std::invalid_argument("TEMPORAL_COARSE_SPLIT_CROSS_MOMENT_PAIR");
        }
        (grid.isKeyMoment(moments[pair.first]) ? split.key_pairs : split.deferred_pairs).push_back(pair);
    }
    return split;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> selectTemporalSharedCoarsePairs(
    const TemporalBasicPairGrid& grid, const std::vector<std::uint32_t>& moments,
    const std::vector<std::uint32_t>& cameras, const std::vector<PairwiseMatches>& basic_pairs,
    std::int32_t tree_count, std::int32_t minimum_support) {
    return selectSharedPairs(grid, moments, cameras, basic_pairs, tree_count, minimum_support);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> selectTemporalSharedCoarsePairs(
    const TemporalBasicPairGrid& grid, const std::vector<std::uint32_t>& moments,
    const std::vector<std::uint32_t>& cameras, const std::vector<StreamedMatchGraphRow>& basic_pairs,
    std::int32_t tree_count, std::int32_t minimum_support) {
    return selectSharedPairs(grid, moments, cameras, basic_pairs, tree_count, minimum_support);
}

}  // namespace kestrivan::algorithms
