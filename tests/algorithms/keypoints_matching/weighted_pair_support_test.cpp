#include "algorithms/keypoints_matching/weighted_pair_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::rassert::RuntimeAssertError;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

ExternalPairSupport support(std::size_t a, std::size_t b, std::size_t weight, std::size_t correspondences = 8,
                            std::size_t tags = 2) {
    return ExternalPairSupport{a, b, correspondences, tags, weight};
}

// The same algorithm serves both graph forms; every behaviour is checked on each.
template <typename GraphPair>
class WeightedPairSupportTest : public ::testing::Test {
protected:
    static GraphPair pair(std::size_t a, std::size_t b, std::size_t natural, std::int32_t score = -1,
                          bool accepted = false) {
        GraphPair result{};
        result.image_index_a = a;
        result.image_index_b = b;
        if constexpr (std::is_same_v<GraphPair, PairwiseMatches>) {
            result.matches.resize(natural);
        } else {
            result.natural_match_count = natural;
        }
        result.selection_score = score;
        result.accepted = accepted;
        return result;
    }

    static std::size_t natural(const GraphPair& pair) {
        if constexpr (std::is_same_v<GraphPair, PairwiseMatches>) {
            return pair.matches.size();
        } else {
            return pair.natural_match_count;
        }
    }

    static std::vector<std::pair<std::size_t, std::size_t>> order(const std::vector<GraphPair>& graph) {
        std::vector<std::pair<std::size_t, std::size_t>> result;
        for (const GraphPair& pair : graph) {
            result.emplace_back(pair.image_index_a, pair.image_index_b);
        }
        return result;
    }

    static WeightedPairSupportSummary merge(std::vector<GraphPair>& graph,
                                            const std::vector<ExternalPairSupport>& items, std::size_t image_count,
                                            int minimum, const Pairs& allowed = {}) {
        return buildWeightedPairSupport(graph, items, image_count, minimum, allowed);
    }

    // The condition text of the check that refuses the merge; the graph must
    // come out of a refusal unchanged.
    static std::string refusal(std::vector<GraphPair> graph, const std::vector<ExternalPairSupport>& items,
                               std::size_t image_count, int minimum, const Pairs& allowed = {}) {
        const std::vector<std::pair<std::size_t, std::size_t>> before = order(graph);
        try {
            merge(graph, items, image_count, minimum, allowed);
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.function(), "mergeSupport");
            EXPECT_EQ(order(graph), before) << error.condition();
            return error.condition();
        }
        return "(merged)";
    }
};

using GraphForms = ::testing::Types<PairwiseMatches, StreamedMatchGraphRow>;
TYPED_TEST_SUITE(WeightedPairSupportTest, GraphForms);

TYPED_TEST(WeightedPairSupportTest, WithoutSupportOnlyTheInputIsCountedAndNothingIsChecked) {
    // Unsorted, duplicated and out of range: none of it is looked at.
    std::vector<TypeParam> graph = {this->pair(5, 1, 3), this->pair(1, 5, 4), this->pair(99, 0, 10)};
    const WeightedPairSupportSummary summary = this->merge(graph, {}, 6, 8);
    EXPECT_EQ(summary.input_pairs, 3U);
    EXPECT_EQ(summary.natural_match_count, 17U);
    EXPECT_EQ(summary.supported_pairs + summary.inserted_pairs + summary.accepted_by_weight, 0U);
    EXPECT_EQ(summary.fiducial_correspondence_count + summary.effective_support, 0U);
    EXPECT_EQ(this->order(graph), (Pairs{{5, 1}, {1, 5}, {99, 0}}));
}

TYPED_TEST(WeightedPairSupportTest, SupportRaisesANaturalPairAndDecidesItsAcceptance) {
    struct Case {
        const char* name;
        std::int32_t score;
        bool accepted_before;
        int minimum;
        std::int32_t expected_score;
        bool expected_accepted;
        std::size_t expected_accepted_by_weight;
    };
    // 30 natural matches and a weighted support of 12.
    const Case cases[] = {
        {"unset score reaches the minimum", -1, false, 40, 42, true, 1},
        {"below the minimum", -1, false, 50, 42, false, 0},
        {"accepted before, below now", -1, true, 50, 42, false, 0},
        {"accepted before and after", -1, true, 40, 42, true, 0},
        {"set score is the base", 100, false, 40, 112, true, 1},
        {"zero score is a set score", 0, false, 40, 12, true, 1},
        {"minimum zero", -1, false, 0, 42, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TypeParam> graph = {this->pair(3, 7, 30, c.score, c.accepted_before)};
        const WeightedPairSupportSummary summary =
            this->merge(graph, {support(7, 3, 12, 9, 3)}, 10, c.minimum);
        ASSERT_EQ(graph.size(), 1U);
        const TypeParam& pair = graph[0];
        // The natural pair keeps its own orientation.
        EXPECT_EQ(pair.image_index_a, 3U);
        EXPECT_EQ(pair.image_index_b, 7U);
        EXPECT_EQ(this->natural(pair), 30U);
        EXPECT_EQ(pair.effective_support, 42U);
        EXPECT_EQ(pair.selection_score, c.expected_score);
        EXPECT_EQ(pair.accepted, c.expected_accepted);
        EXPECT_EQ(pair.fiducial_correspondence_count, 9U);
        EXPECT_EQ(pair.distinct_fiducial_tag_count, 3U);
        EXPECT_EQ(summary.accepted_by_weight, c.expected_accepted_by_weight);
        EXPECT_EQ(summary.supported_pairs, 1U);
        EXPECT_EQ(summary.inserted_pairs, 0U);
        EXPECT_EQ(summary.natural_match_count, 30U);
        EXPECT_EQ(summary.fiducial_correspondence_count, 9U);
        EXPECT_EQ(summary.effective_support, 12U);
    }
}

TYPED_TEST(WeightedPairSupportTest, SupportAloneInsertsASortedPairWithoutMatches) {
    std::vector<TypeParam> graph = {this->pair(4, 1, 20), this->pair(0, 3, 15), this->pair(3, 11, 9)};
    const WeightedPairSupportSummary summary =
        this->merge(graph, {support(9, 2, 25), support(5, 6, 5, 4, 4)}, 12, 10);
    EXPECT_EQ(this->order(graph), (Pairs{{0, 3}, {2, 9}, {3, 11}, {4, 1}, {5, 6}}));
    const TypeParam& inserted = graph[1];
    EXPECT_EQ(this->natural(inserted), 0U);
    EXPECT_EQ(inserted.effective_support, 25U);
    EXPECT_EQ(inserted.selection_score, 25);
    EXPECT_TRUE(inserted.accepted);
    EXPECT_EQ(inserted.fiducial_correspondence_count, 8U);
    EXPECT_EQ(inserted.distinct_fiducial_tag_count, 2U);
    EXPECT_FALSE(graph[4].accepted) << "a support of 5 stays below the minimum of 10";
    EXPECT_EQ(graph[4].effective_support, 5U);
    EXPECT_EQ(summary.input_pairs, 3U);
    EXPECT_EQ(summary.supported_pairs, 2U);
    EXPECT_EQ(summary.inserted_pairs, 2U);
    EXPECT_EQ(summary.accepted_by_weight, 1U);
    EXPECT_EQ(summary.natural_match_count, 44U);
    EXPECT_EQ(summary.fiducial_correspondence_count, 12U);
    EXPECT_EQ(summary.effective_support, 30U);
    // Untouched natural pairs keep their unset fields.
    EXPECT_EQ(graph[0].effective_support, 0U);
    EXPECT_EQ(graph[0].selection_score, -1);
}

TYPED_TEST(WeightedPairSupportTest, AllowedPairsRestrictTheSupport) {
    std::vector<TypeParam> graph = {this->pair(2, 1, 5), this->pair(0, 1, 6)};
    // Outside the list: skipped before its fields are judged, even invalid ones.
    const ExternalPairSupport untagged{0, 2, 3, 0, 4};
    WeightedPairSupportSummary summary =
        this->merge(graph, {support(1, 3, 7), untagged}, 4, 1, Pairs{{2, 1}});
    EXPECT_EQ(summary.supported_pairs, 0U);
    EXPECT_EQ(summary.inserted_pairs, 0U);
    EXPECT_EQ(summary.effective_support, 0U);
    // Support was given, so the graph is still validated and sorted.
    EXPECT_EQ(this->order(graph), (Pairs{{0, 1}, {2, 1}}));

    summary = this->merge(graph, {support(1, 2, 7), support(3, 1, 7)}, 4, 1, Pairs{{2, 1}, {1, 2}});
    EXPECT_EQ(summary.supported_pairs, 1U);
    EXPECT_EQ(graph[1].effective_support, 12U);

    EXPECT_EQ(this->refusal(graph, {untagged}, 4, 1, Pairs{{2, 0}}),
              "item.distinct_fiducial_tag_count > 0U && item.fiducial_correspondence_count >= "
              "item.distinct_fiducial_tag_count && item.effective_support > 0U");
}

TYPED_TEST(WeightedPairSupportTest, RefusesBadInputBeforeTouchingTheGraph) {
    const std::vector<TypeParam> graph = {this->pair(3, 1, 5), this->pair(0, 2, 6)};
    const std::string item_check =
        "item.image_index_a < image_count && item.image_index_b < image_count && item.image_index_a != "
        "item.image_index_b && item.fiducial_correspondence_count > 0U";
    const std::string field_check =
        "item.distinct_fiducial_tag_count > 0U && item.fiducial_correspondence_count >= "
        "item.distinct_fiducial_tag_count && item.effective_support > 0U";
    const std::string graph_check =
        "pair.image_index_a < image_count && pair.image_index_b < image_count && pair.image_index_a != "
        "pair.image_index_b";
    struct Case {
        const char* name;
        std::vector<TypeParam> graph;
        std::vector<ExternalPairSupport> items;
        std::size_t image_count;
        int minimum;
        Pairs allowed;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"no images", graph, {}, 0, 1, {}, "image_count > 0U && minimum_effective_support >= 0"},
        {"negative minimum", graph, {}, 4, -1, {}, "image_count > 0U && minimum_effective_support >= 0"},
        {"allowed pair out of range", graph, {support(0, 1, 3)}, 4, 1, {{1, 4}},
         "pair.first < image_count && pair.second < image_count && pair.first != pair.second"},
        {"allowed pair of one image", graph, {support(0, 1, 3)}, 4, 1, {{2, 2}},
         "pair.first < image_count && pair.second < image_count && pair.first != pair.second"},
        {"item out of range", graph, {support(0, 4, 3)}, 4, 1, {}, item_check},
        {"item of one image", graph, {support(2, 2, 3)}, 4, 1, {}, item_check},
        {"item without correspondences", graph, {ExternalPairSupport{0, 1, 0, 0, 3}}, 4, 1, {}, item_check},
        {"item without tags", graph, {ExternalPairSupport{0, 1, 3, 0, 3}}, 4, 1, {}, field_check},
        {"more tags than correspondences", graph, {ExternalPairSupport{0, 1, 3, 4, 3}}, 4, 1, {}, field_check},
        {"item without weight", graph, {ExternalPairSupport{0, 1, 3, 1, 0}}, 4, 1, {}, field_check},
        {"two items for one pair", graph, {support(4, 5, 3), support(5, 4, 3)}, 6, 1, {}, "inserted"},
        {"graph pair out of range", {this->pair(0, 7, 1)}, {support(0, 1, 3)}, 4, 1, {}, graph_check},
        {"graph pair of one image", {this->pair(2, 2, 1)}, {support(0, 1, 3)}, 4, 1, {}, graph_check},
        {"graph pair twice", {this->pair(3, 1, 1), this->pair(1, 3, 2)}, {support(0, 1, 3)}, 4, 1, {}, "inserted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(this->refusal(c.graph, c.items, c.image_count, c.minimum, c.allowed), c.condition);
    }
}

TYPED_TEST(WeightedPairSupportTest, WeightsBeyondTheScoreRangeAreRefused) {
    const std::size_t int_max = static_cast<std::size_t>(std::numeric_limits<int>::max());
    std::vector<TypeParam> graph = {this->pair(0, 1, 5)};
    EXPECT_EQ(this->refusal(graph, {support(0, 1, int_max + 1)}, 2, 1),
              "summary.fiducial_correspondence_count <= std::numeric_limits<std::size_t>::max() - correspondences "
              "&& summary.effective_support <= std::numeric_limits<std::size_t>::max() - weighted && weighted <= "
              "static_cast<std::size_t>( std::numeric_limits<int>::max())");
    // The largest weight fits alone, but not on top of a set score.
    std::vector<TypeParam> inserted_only;
    this->merge(inserted_only, {support(0, 1, int_max)}, 2, 1);
    EXPECT_EQ(inserted_only.at(0).selection_score, std::numeric_limits<int>::max());
    graph = {this->pair(0, 1, 5, 1)};
    EXPECT_THROW(this->merge(graph, {support(0, 1, int_max)}, 2, 1), RuntimeAssertError);
}

TEST(PairEffectiveSupport, MergedSupportWinsOverTheMatchCount) {
    PairwiseMatches pair;
    pair.matches.resize(17);
    EXPECT_EQ(pairEffectiveSupport(pair), 17U);
    pair.effective_support = 42;
    EXPECT_EQ(pairEffectiveSupport(pair), 42U);
}

TEST(NotifyMatchingProgress, CallsTheCallbackOnceWithTheGivenValues) {
    EXPECT_NO_THROW(notifyMatchingProgress({}, 1, 0, 0, 10, -1));
    std::vector<MatchingPipelineProgressEvent> events;
    notifyMatchingProgress([&events](const MatchingPipelineProgressEvent& event) { events.push_back(event); }, 2, 1,
                           1234, 56, 7);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].stage, 2);
    EXPECT_EQ(events[0].finished, 1);
    EXPECT_EQ(events[0].elapsed_ms, 1234U);
    EXPECT_EQ(events[0].count, 56U);
    EXPECT_EQ(events[0].median_pairs_per_image, 7);
}

}  // namespace
}  // namespace kestrivan::algorithms
