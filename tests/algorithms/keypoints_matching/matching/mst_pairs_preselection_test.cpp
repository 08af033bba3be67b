#include "algorithms/keypoints_matching/matching/mst_pairs_preselection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms {
namespace {

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using test_support::failedCondition;

// One record in either graph form: natural matches and the merged support
// (0 = unset, the matches count).
struct Edge {
    std::uint64_t a;
    std::uint64_t b;
    std::size_t matches;
    std::size_t effective = 0;
};

std::vector<PairwiseMatches> asMatches(const std::vector<Edge>& edges) {
    std::vector<PairwiseMatches> records;
    for (const Edge& edge : edges) {
        PairwiseMatches record;
        record.image_index_a = edge.a;
        record.image_index_b = edge.b;
        record.matches.resize(edge.matches);
        record.effective_support = edge.effective;
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<StreamedMatchGraphRow> asRows(const std::vector<Edge>& edges) {
    std::vector<StreamedMatchGraphRow> rows;
    for (const Edge& edge : edges) {
        StreamedMatchGraphRow row;
        row.image_index_a = edge.a;
        row.image_index_b = edge.b;
        row.natural_match_count = edge.matches;
        row.effective_support = edge.effective;
        rows.push_back(row);
    }
    return rows;
}

// Supports are distinct within each case: equal weights have no defined order.
TEST(SpanningForestPairsTest, SelectsTheUnionOfMaximumWeightForests) {
    const std::vector<Edge> triangle = {{0, 1, 10}, {1, 2, 5}, {0, 2, 7}};
    // K4 with weights 1..6: the first forest is (2,3) (1,3) (0,3); (1,2) and
    // (0,2) make the second, and (0,1) is never needed.
    const std::vector<Edge> k4 = {{0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {1, 2, 4}, {1, 3, 5}, {2, 3, 6}};
    const struct Case {
        const char* name;
        std::vector<Edge> edges;
        std::uint64_t image_count;
        std::int32_t trees;
        std::int32_t minimum;
        std::vector<PairForestWeight> weights;
        Pairs expected;
    } cases[] = {
        {"empty input", {}, 4, 3, 0, {}, {}},
        {"every support below the threshold", {{0, 1, 3}, {1, 2, 4}}, 3, 2, 5, {}, {}},
        {"triangle, one forest", triangle, 3, 1, 0, {}, {{0, 1}, {0, 2}}},
        {"triangle, two forests", triangle, 3, 2, 0, {}, {{0, 1}, {0, 2}, {1, 2}}},
        {"no forest count means one", triangle, 3, 0, 0, {}, {{0, 1}, {0, 2}}},
        {"a negative forest count means one", triangle, 3, -4, 0, {}, {{0, 1}, {0, 2}}},
        {"K4, one forest", k4, 4, 1, 0, {}, {{0, 3}, {1, 3}, {2, 3}}},
        {"K4, two forests", k4, 4, 2, 0, {}, {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
        {"K4, three forests", k4, 4, 3, 0, {}, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
        {"K4, threshold 3 drops the two lightest", k4, 4, 5, 3, {}, {{0, 3}, {1, 2}, {1, 3}, {2, 3}}},
        {"no threshold keeps zero support", {{0, 1, 0}, {1, 2, 0}}, 3, 1, -1, {}, {{0, 1}, {1, 2}}},
        {"threshold 1 drops zero support", {{0, 1, 0}, {1, 2, 0}}, 3, 1, 1, {}, {}},
        {"two components give a forest", {{0, 1, 4}, {2, 3, 9}}, 4, 1, 0, {}, {{0, 1}, {2, 3}}},
        {"a self pair is never selected", {{2, 2, 100}, {0, 1, 5}}, 3, 3, 0, {}, {{0, 1}}},
        {"one pair given twice", {{3, 1, 9}, {1, 3, 8}, {0, 1, 5}}, 4, 3, 0, {}, {{0, 1}, {1, 3}}},
        {"records come back normalised", {{5, 2, 3}}, 6, 1, 0, {}, {{2, 5}}},
        // The merged support ranks and filters, not the match count.
        {"merged support ranks", {{0, 1, 10}, {1, 2, 2, 50}, {0, 2, 7}}, 3, 1, 0, {}, {{0, 1}, {1, 2}}},
        {"merged support passes the threshold", {{0, 1, 10}, {1, 2, 2, 50}, {0, 2, 7}}, 3, 3, 20, {}, {{1, 2}}},
        {"a replacing weight reorders", triangle, 3, 1, 0, {{2, 1, 20}}, {{0, 1}, {1, 2}}},
        {"a replacing weight of the last entry wins", triangle, 3, 1, 0, {{1, 2, 20}, {2, 1, 1}}, {{0, 1}, {0, 2}}},
        {"a replacing weight brings nothing back",
         {{0, 1, 3}, {1, 2, 6}},
         3,
         2,
         5,
         {{0, 1, 100}, {0, 2, 100}},
         {{1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<PairForestWeight>* weights = c.weights.empty() ? nullptr : &c.weights;
        EXPECT_EQ(selectSpanningForestPairs(asMatches(c.edges), c.image_count, c.trees, c.minimum, weights),
                  c.expected);
        EXPECT_EQ(selectSpanningForestPairs(asRows(c.edges), c.image_count, c.trees, c.minimum, weights),
                  c.expected);
    }
    // An empty weight list is no replacement.
    const std::vector<PairForestWeight> none;
    EXPECT_EQ(selectSpanningForestPairs(asRows(triangle), 3, 1, 0, &none), (Pairs{{0, 1}, {0, 2}}));
}

TEST(SpanningForestPairsTest, RefusesRecordsItCannotWeighOrPlace) {
    const struct Case {
        const char* name;
        std::vector<Edge> edges;
        std::uint64_t image_count;
        std::string condition;
    } cases[] = {
        {"support past the signed 32-bit range",
         {{0, 1, 4}, {1, 2, 1, std::size_t{std::numeric_limits<std::int32_t>::max()} + 1U}},
         3,
         "pairEffectiveSupport(pm) <= static_cast<std::size_t>(std::numeric_limits<int>::max())"},
        // Would index the union-find past its end.
        {"second image out of range", {{0, 1, 4}, {1, 3, 6}}, 3,
         "pm.image_index_a < image_count && pm.image_index_b < image_count"},
        {"first image out of range", {{7, 0, 4}}, 3,
         "pm.image_index_a < image_count && pm.image_index_b < image_count"},
        {"no images at all", {{0, 1, 4}}, 0, "pm.image_index_a < image_count && pm.image_index_b < image_count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failedCondition([&] { selectSpanningForestPairs(asMatches(c.edges), c.image_count, 2, 0); }),
                  c.condition);
        EXPECT_EQ(failedCondition([&] { selectSpanningForestPairs(asRows(c.edges), c.image_count, 2, 0); }),
                  c.condition);
    }
    // The largest signed 32-bit support is still a weight.
    EXPECT_EQ(selectSpanningForestPairs(asRows({{0, 1, 1, std::numeric_limits<std::int32_t>::max()}}), 2, 1, 0),
              (Pairs{{0, 1}}));
}

}  // namespace
}  // namespace kestrivan::algorithms
