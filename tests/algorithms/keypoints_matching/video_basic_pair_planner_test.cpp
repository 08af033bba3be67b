#include "algorithms/keypoints_matching/video_basic_pair_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms {
namespace {

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Images = std::vector<std::uint64_t>;
using test_support::failedCondition;

// frames[k] is the capture ordinal of image k in stream "cam"; then `stills`
// still images follow.
std::vector<ImageVideoMetadata> oneStream(const std::vector<std::uint64_t>& ordinals, std::size_t stills) {
    std::vector<ImageVideoMetadata> metadata;
    for (const std::uint64_t ordinal : ordinals) {
        metadata.push_back({"cam", ordinal});
    }
    metadata.resize(metadata.size() + stills);
    return metadata;
}

std::vector<std::uint64_t> ordinals(std::size_t count) {
    std::vector<std::uint64_t> values;
    for (std::size_t k = 0; k < count; ++k) {
        values.push_back(100U + 10U * k);
    }
    return values;
}

Images range(std::uint64_t count) {
    Images images;
    for (std::uint64_t i = 0; i < count; ++i) {
        images.push_back(i);
    }
    return images;
}

// Pairs (i, j) of images below `count` whose distance j - i is 1 to `reach`.
Pairs band(std::uint64_t count, std::uint64_t reach) {
    Pairs pairs;
    for (std::uint64_t i = 0; i < count; ++i) {
        for (std::uint64_t j = i + 1U; j < count && j <= i + reach; ++j) {
            pairs.emplace_back(i, j);
        }
    }
    return pairs;
}

std::map<std::uint64_t, Images> neighborhoods(const VideoAwareBasicInitialPlan& plan) {
    std::map<std::uint64_t, Images> lists;
    for (std::uint64_t image = 0; image < plan.neighborhood_by_representative.size(); ++image) {
        if (!plan.neighborhood_by_representative[image].empty()) {
            lists[image] = plan.neighborhood_by_representative[image];
        }
    }
    return lists;
}

TEST(VideoBasicPairPlannerTest, InitialPlans) {
    const struct Case {
        const char* name;
        std::vector<ImageVideoMetadata> metadata;
        std::uint64_t coverage;
        std::uint64_t frames;
        std::uint64_t streams;
        std::uint64_t stride;
        bool thinning;
        Images first_round;
        Pairs local;
        std::map<std::uint64_t, Images> neighborhoods;
    } cases[] = {
        {"coverage 7 is stride 1: every pair", oneStream(ordinals(10), 1), 7, 10, 1, 1, false, range(11), {}, {}},
        {"coverage 0 is stride 1", oneStream(ordinals(3), 0), 0, 3, 1, 1, false, range(3), {}, {}},
        {"no video frames", oneStream({}, 4), 64, 0, 0, 16, false, range(4), {}, {}},
        {"ten frames at stride 3",
         oneStream(ordinals(10), 1),
         12,
         10,
         1,
         3,
         true,
         {0, 3, 6, 9, 10},
         band(10, 3),
         {{0, {0, 1}}, {3, {2, 3, 4}}, {6, {5, 6, 7}}, {9, {8, 9}}}},
        // No representative follows ranks 7 and 8.
        {"nine frames at stride 3",
         oneStream(ordinals(9), 0),
         13,
         9,
         1,
         3,
         true,
         {0, 3, 6},
         band(9, 3),
         {{0, {0, 1}}, {3, {2, 3, 4}}, {6, {5, 6, 7, 8}}}},
        // Ranks 1 and 3 lie halfway: the earlier representative takes them.
        {"five frames at stride 2",
         oneStream(ordinals(5), 0),
         8,
         5,
         1,
         2,
         true,
         {0, 2, 4},
         {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}},
         {{0, {0, 1}}, {2, {2, 3}}, {4, {4}}}},
        {"coverage 16 is stride 4",
         oneStream(ordinals(6), 0),
         16,
         6,
         1,
         4,
         true,
         {0, 4},
         band(6, 4),
         {{0, {0, 1, 2}}, {4, {3, 4, 5}}}},
        // Capture order is 3, 1, 4, 2, 0 by image index.
        {"capture order, not index order",
         oneStream({40, 10, 30, 0, 20}, 0),
         9,
         5,
         1,
         2,
         true,
         {0, 3, 4},
         {{0, 2}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 4}, {3, 4}},
         {{0, {0}}, {3, {3, 1}}, {4, {4, 2}}}},
        // Stream "b" holds images 0, 2, 4 and "a" images 1, 3; image 5 is a still.
        {"two streams and a still",
         {{"b", 0}, {"a", 7}, {"b", 1}, {"a", 8}, {"b", 2}, {"", 0}},
         8,
         5,
         2,
         2,
         true,
         {0, 1, 4, 5},
         {{0, 2}, {0, 4}, {1, 3}, {2, 4}},
         {{0, {0, 2}}, {1, {1, 3}}, {4, {4}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoAwareBasicInitialPlan plan = planVideoAwareBasicInitialPairs(c.metadata, c.coverage);
        EXPECT_EQ(plan.image_count, c.metadata.size());
        EXPECT_EQ(plan.video_frame_count, c.frames);
        EXPECT_EQ(plan.video_stream_count, c.streams);
        EXPECT_EQ(plan.stride, c.stride);
        EXPECT_EQ(plan.thinning_applied, c.thinning);
        EXPECT_EQ(plan.first_round_images, c.first_round);
        EXPECT_EQ(plan.first_round_pairs, allPairs(c.first_round));
        EXPECT_EQ(plan.local_pairs, c.local);
        EXPECT_EQ(plan.neighborhood_by_representative.size(), c.metadata.size());
        EXPECT_EQ(neighborhoods(plan), c.neighborhoods);
    }
}

// Ten frames at stride 3 (representatives 0, 3, 6, 9) and the stills 10, 11.
class VideoBasicSupplementalTest : public ::testing::Test {
protected:
    VideoAwareBasicInitialPlan plan_ = planVideoAwareBasicInitialPairs(oneStream(ordinals(10), 2), 12);
};

TEST_F(VideoBasicSupplementalTest, LocalPairsAndExpandedSeeds) {
    const VideoAwareBasicSupplementalPlan result =
        planVideoAwareBasicSupplementalPairs(plan_, {{0, 3}, {9, 10}, {10, 11}, {6, 3}, {0, 3}});
    // Local pairs: all of distance 1 to 3 but the first-round (0,3) (3,6) (6,9).
    // (0,3): {0,1} x {2,3,4} adds (0,4); the rest are local or first-round.
    // (9,10): {8,9} x {10} adds (8,10); (9,10) is first-round.
    // (10,11): two stills, skipped without a count.
    // (6,3): {5,6,7} x {2,3,4} adds (2,6) (2,7) (3,7).
    // (0,3) again: six duplicates.
    Pairs expected;
    for (const auto& pair : band(10, 3)) {
        if (pair.second - pair.first != 3U || pair.first % 3U != 0U) {
            expected.push_back(pair);
        }
    }
    for (const auto& pair : Pairs{{0, 4}, {8, 10}, {2, 6}, {2, 7}, {3, 7}}) {
        expected.push_back(pair);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(result.pairs, expected);
    EXPECT_EQ(result.seed_pairs, 5U);
    EXPECT_EQ(result.local_unique_pairs, 21U);
    EXPECT_EQ(result.expanded_unique_pairs, 5U);
    EXPECT_EQ(result.duplicate_or_first_round_pairs, 3U + 5U + 1U + 6U + 6U);
    EXPECT_EQ(result.cartesian_candidates, 6U + 2U + 0U + 9U + 6U);
}

TEST_F(VideoBasicSupplementalTest, ARepresentativeSeededWithAStillPairsTheStillWithItsFrames) {
    const VideoAwareBasicSupplementalPlan result = planVideoAwareBasicSupplementalPairs(plan_, {{11, 3}});
    for (const auto& pair : Pairs{{2, 11}, {4, 11}}) {
        EXPECT_TRUE(std::binary_search(result.pairs.begin(), result.pairs.end(), pair));
    }
    EXPECT_EQ(result.expanded_unique_pairs, 2U);
    EXPECT_EQ(result.duplicate_or_first_round_pairs, 3U + 1U);  // (3,11) is first-round
    EXPECT_EQ(result.cartesian_candidates, 3U);
}

TEST_F(VideoBasicSupplementalTest, WithoutThinningNothingIsAdded) {
    const VideoAwareBasicInitialPlan plain = planVideoAwareBasicInitialPairs(oneStream(ordinals(10), 2), 7);
    const VideoAwareBasicSupplementalPlan result = planVideoAwareBasicSupplementalPairs(plain, {{0, 3}, {1, 2}});
    EXPECT_TRUE(result.pairs.empty());
    EXPECT_EQ(result.seed_pairs, 0U);
    EXPECT_EQ(result.local_unique_pairs + result.expanded_unique_pairs + result.duplicate_or_first_round_pairs +
                  result.cartesian_candidates,
              0U);
}

// Frames 0..2 and still 10 in partition 1; frames 3..9 and still 11 in partition 2.
TEST_F(VideoBasicSupplementalTest, PartitionsCutPairsAndNeighbourhoods) {
    const std::vector<std::uint32_t> ids = {1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 1, 2};
    VideoAwareBasicInitialPlan plan = plan_;
    applyExactPairPartitions(&plan, ids);
    EXPECT_EQ(plan.first_round_pairs, (Pairs{{0, 10}, {3, 6}, {3, 9}, {3, 11}, {6, 9}, {6, 11}, {9, 11}}));
    Pairs local;
    for (const auto& pair : band(10, 3)) {
        if (ids[pair.first] == ids[pair.second]) {
            local.push_back(pair);
        }
    }
    EXPECT_EQ(plan.local_pairs, local);
    EXPECT_EQ(neighborhoods(plan),
              (std::map<std::uint64_t, Images>{{0, {0, 1}}, {3, {3, 4}}, {6, {5, 6, 7}}, {9, {8, 9}}}));
    EXPECT_EQ(plan.first_round_images, plan_.first_round_images);
    EXPECT_EQ(plan.video_frame_count, plan_.video_frame_count);
    EXPECT_EQ(plan.stride, plan_.stride);
    EXPECT_TRUE(plan.thinning_applied);

    // Frame 2 left its representative 3 and is never expanded.
    const VideoAwareBasicSupplementalPlan result = planVideoAwareBasicSupplementalPairs(plan, {{3, 6}});
    EXPECT_EQ(result.expanded_unique_pairs, 1U);  // (3,7)
    EXPECT_TRUE(std::binary_search(result.pairs.begin(), result.pairs.end(),
                                   std::pair<std::uint64_t, std::uint64_t>{3, 7}));
    EXPECT_EQ(result.local_unique_pairs, 16U);
    EXPECT_EQ(result.cartesian_candidates, 6U);
    for (const auto& pair : result.pairs) {
        EXPECT_EQ(ids[pair.first], ids[pair.second]) << pair.first << "," << pair.second;
    }
}

TEST(VideoBasicPairPlannerTest, PairCounts) {
    const struct {
        std::vector<std::uint32_t> ids;
        std::uint64_t pairs;
    } partitions[] = {{{5, 5, 7, 5, 7}, 4}, {{}, 0}, {{9}, 0}, {{1, 2, 3}, 0}, {{0, 0, 0, 0}, 6}};
    for (const auto& c : partitions) {
        EXPECT_EQ(completePairCountWithinPartitions(c.ids), c.pairs);
    }
    EXPECT_EQ(allPairCount(0), 0U);
    EXPECT_EQ(allPairCount(1), 0U);
    EXPECT_EQ(allPairCount(std::uint64_t{1} << 32), (std::uint64_t{1} << 31) * ((std::uint64_t{1} << 32) - 1U));
    EXPECT_EQ(failedCondition([] { allPairCount((std::uint64_t{1} << 32) + 1U); }),
              "count - 1U <= std::numeric_limits<std::size_t>::max() / count");
    EXPECT_EQ(allPairs({4, 2, 9}), (Pairs{{4, 2}, {4, 9}, {2, 9}}));
    EXPECT_EQ(normalizedPair(5, 2), (std::pair<std::uint64_t, std::uint64_t>{2, 5}));
}

TEST(VideoBasicPairPlannerTest, BrokenPreconditions) {
    const VideoAwareBasicInitialPlan plan = planVideoAwareBasicInitialPairs(oneStream(ordinals(10), 2), 12);
    const struct {
        const char* name;
        std::function<void()> call;
        const char* condition;
    } cases[] = {
        {"no images", [] { planVideoAwareBasicInitialPairs({}, 12); }, "!metadata.empty()"},
        {"two frames with one ordinal", [] { planVideoAwareBasicInitialPairs(oneStream({5, 9, 5}, 0), 8); },
         "metadata.at(previous).capture_ordinal != metadata.at(current).capture_ordinal"},
        {"a plan without images",
         [] { planVideoAwareBasicSupplementalPairs(VideoAwareBasicInitialPlan{}, {}); },
         "initial.image_count > 0U && initial.neighborhood_by_representative.size() == initial.image_count"},
        {"neighbourhoods of another length",
         [plan] {
             VideoAwareBasicInitialPlan broken = plan;
             broken.neighborhood_by_representative.pop_back();
             planVideoAwareBasicSupplementalPairs(broken, {});
         },
         "initial.image_count > 0U && initial.neighborhood_by_representative.size() == initial.image_count"},
        {"a seed beyond the images", [plan] { planVideoAwareBasicSupplementalPairs(plan, {{0, 12}}); },
         "seed.first < initial.image_count && seed.second < initial.image_count && seed.first != seed.second"},
        {"a seed of one image", [plan] { planVideoAwareBasicSupplementalPairs(plan, {{3, 3}}); },
         "seed.first < initial.image_count && seed.second < initial.image_count && seed.first != seed.second"},
        {"no plan", [] { applyExactPairPartitions(nullptr, {1, 2}); },
         "plan != nullptr && partitionIds.size() == plan->image_count"},
        {"one identifier short",
         [plan] {
             VideoAwareBasicInitialPlan copy = plan;
             applyExactPairPartitions(&copy, std::vector<std::uint32_t>(11, 0U));
         },
         "plan != nullptr && partitionIds.size() == plan->image_count"},
        {"a pair of one image", [] { normalizedPair(3, 3); }, "a != b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failedCondition(c.call), c.condition) << c.name;
    }
    // Equal ordinals only matter when thinning applies.
    EXPECT_FALSE(planVideoAwareBasicInitialPairs(oneStream({5, 9, 5}, 0), 7).thinning_applied);
}

}  // namespace
}  // namespace kestrivan::algorithms
