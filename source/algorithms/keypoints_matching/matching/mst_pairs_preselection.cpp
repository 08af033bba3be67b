#include "algorithms/keypoints_matching/matching/mst_pairs_preselection.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using PairKey = std::pair<std::uint64_t, std::uint64_t>;

PairKey orderedPair(std::uint64_t first, std::uint64_t second) {
    return first < second ? PairKey{first, second} : PairKey{second, first};
}

struct ForestEdge {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::int32_t weight = 0;
};

// Flat union-find root lookup with full path compression: every vertex on
// the walked path is pointed straight at the root.
std::uint64_t findRoot(std::vector<std::uint64_t>& parent, std::uint64_t vertex) {
    std::uint64_t root = vertex;
    while (parent[root] != root) {
        root = parent[root];
    }
    while (parent[vertex] != root) {
        const std::uint64_t next = parent[vertex];
        parent[vertex] = root;
        vertex = next;
    }
    return root;
}

template <typename Record>
std::vector<PairKey> selectForest(const std::vector<Record>& pairs, std::uint64_t image_count,
                                  std::int32_t tree_count, std::int32_t minimum_support,
                                  const std::vector<PairForestWeight>* weights) {
    std::map<PairKey, std::int32_t> replacing;
    if (weights != nullptr) {
        for (const PairForestWeight& entry : *weights) {
            replacing[orderedPair(entry.image_index_a, entry.image_index_b)] = entry.weight;
        }
    }

    std::vector<ForestEdge> edges;
    edges.reserve(pairs.size());
    for (const Record& pm : pairs) {
        const std::size_t support = pairEffectiveSupport(pm);
        // The threshold reads the support, never a replacing weight.
        if (minimum_support >= 0 && support < static_cast<std::size_t>(minimum_support)) {
            continue;
        }
        RASSERT(pairEffectiveSupport(pm) <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
                pm.image_index_a, pm.image_index_b, support);
        // The union-find below indexes its parent array with these.
        RASSERT(pm.image_index_a < image_count && pm.image_index_b < image_count, pm.image_index_a,
                pm.image_index_b, image_count);
        std::int32_t weight = static_cast<std::int32_t>(support);
        if (!replacing.empty()) {
            const auto found = replacing.find(orderedPair(pm.image_index_a, pm.image_index_b));
            if (found != replacing.end()) {
                weight = found->second;
            }
        }
        edges.push_back({pm.image_index_a, pm.image_index_b, weight});
    }

    std::sort(edges.begin(), edges.end(),
              [](const ForestEdge& lhs, const ForestEdge& rhs) { return lhs.weight > rhs.weight; });

    std::set<PairKey> selected;
    const std::int32_t forests = std::max<std::int32_t>(tree_count, 1);
    std::vector<std::uint64_t> parent(edges.empty() ? 0U : static_cast<std::size_t>(image_count));
    std::vector<ForestEdge> kept;
    kept.reserve(edges.size());
    for (std::int32_t forest = 0; forest < forests && !edges.empty(); ++forest) {
        std::iota(parent.begin(), parent.end(), std::uint64_t{0});
        kept.clear();
        for (const ForestEdge& edge : edges) {
            const std::uint64_t root_a = findRoot(parent, edge.a);
            const std::uint64_t root_b = findRoot(parent, edge.b);
            if (root_a == root_b) {
                kept.push_back(edge);  // closes a cycle: a candidate for the next forest
                continue;
            }
            parent[root_b] = root_a;
            selected.insert(orderedPair(edge.a, edge.b));
        }
        edges.swap(kept);
    }
    return {selected.begin(), selected.end()};
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> selectSpanningForestPairs(
    const std::vector<PairwiseMatches>& pairs, std::uint64_t image_count, std::int32_t tree_count,
    std::int32_t minimum_support, const std::vector<PairForestWeight>* weights) {
    return selectForest(pairs, image_count, tree_count, minimum_support, weights);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> selectSpanningForestPairs(
    const std::vector<StreamedMatchGraphRow>& pairs, std::uint64_t image_count, std::int32_t tree_count,
    std::int32_t minimum_support, const std::vector<PairForestWeight>* weights) {
    return selectForest(pairs, image_count, tree_count, minimum_support, weights);
}

}  // namespace kestrivan::algorithms
