#include "algorithms/keypoints_matching/temporal_basic_pair_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::algorithms {
namespace {

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Ids = std::vector<std::uint32_t>;

// Image m * cameras + c sits at moment m, camera c.
struct Layout {
    Ids moments;
    Ids cameras;
};

Layout cellOrder(std::uint32_t moments, std::uint32_t cameras) {
    Layout layout;
    for (std::uint32_t m = 0; m < moments; ++m) {
        for (std::uint32_t c = 0; c < cameras; ++c) {
            layout.moments.push_back(m);
            layout.cameras.push_back(c);
        }
    }
    return layout;
}

// The text of the exception the call throws, with its type checked.
template <typename Exception>
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& error) {
        return error.what();
    }
    return "";
}

TEST(TemporalBasicPairGridTest, KeyMomentsAreEvenlySpacedAndRoundedHalfUp) {
    const struct {
        std::uint32_t moments;
        std::uint64_t cap;
        std::vector<std::uint64_t> keys;
    } cases[] = {
        {100, 10, {0, 11, 22, 33, 44, 55, 66, 77, 88, 99}},
        {7, 4, {0, 2, 4, 6}},
        {4, 3, {0, 2, 3}},
        {3, 10, {0, 1, 2}},
        {2, 2, {0, 1}},
        {10, 2, {0, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.moments) + " moments, cap " + std::to_string(c.cap));
        const Layout layout = cellOrder(c.moments, 2);
        const TemporalBasicPairGrid grid = buildTemporalBasicPairGrid(layout.moments, layout.cameras, c.cap);
        EXPECT_EQ(grid.moment_count, c.moments);
        EXPECT_EQ(grid.camera_count, 2U);
        EXPECT_EQ(grid.key_moments, c.keys);
        Pairs pairs;
        for (const std::uint64_t m : c.keys) {
            pairs.emplace_back(2U * m, 2U * m + 1U);
        }
        EXPECT_EQ(grid.pairs, pairs);
        for (std::uint32_t m = 0; m < c.moments; ++m) {
            const bool key = std::find(c.keys.begin(), c.keys.end(), m) != c.keys.end();
            EXPECT_EQ(grid.isKeyMoment(m), key) << m;
            EXPECT_EQ(grid.sampled(m), key) << m;
        }
        EXPECT_FALSE(grid.isKeyMoment(c.moments));
    }
}

// Images listed out of cell order: the cells and pairs follow the
// identifiers, not the list positions.
TEST(TemporalBasicPairGridTest, CellsFollowTheIdentifiers) {
    // Image:   0  1  2  3  4  5  6  7  8
    const Ids moments = {2, 0, 1, 2, 0, 1, 0, 2, 1};
    const Ids cameras = {1, 2, 0, 0, 0, 2, 1, 2, 1};
    const TemporalBasicPairGrid grid = buildTemporalBasicPairGrid(moments, cameras, 2);
    EXPECT_EQ(grid.cells, (std::vector<std::uint64_t>{4, 6, 1, 2, 8, 5, 3, 0, 7}));
    EXPECT_EQ(grid.key_moments, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(grid.pairs, (Pairs{{0, 3}, {0, 7}, {1, 4}, {1, 6}, {3, 7}, {4, 6}}));
}

TEST(TemporalBasicPairGridTest, RefusedLayouts) {
    const Layout square = cellOrder(3, 3);
    Layout one_missing = square;
    one_missing.moments.pop_back();
    one_missing.cameras.pop_back();
    Layout doubled = square;
    doubled.cameras[4] = 0;  // (1, 0) twice, (1, 1) empty
    // Largest moment 65536 and camera 65535 over 65536 images: M x C is
    // 2^32 + 65536, which a 32-bit product would wrap onto the image count.
    Layout wrapping;
    for (std::uint32_t i = 0; i < 65536U; ++i) {
        wrapping.moments.push_back(i);
        wrapping.cameras.push_back(i);
    }
    wrapping.moments.back() = 65536U;
    Layout wrapped_moment = cellOrder(2, 2);
    wrapped_moment.moments[3] = std::numeric_limits<std::uint32_t>::max();

    const struct {
        const char* name;
        Layout layout;
        std::uint64_t cap;
        const char* text;
    } cases[] = {
        {"cap 1", square, 1, "TEMPORAL_BASIC_PARALLEL_IMAGE_IDS_OR_SAMPLE_LIMIT_INVALID"},
        {"cap 11", square, 11, "TEMPORAL_BASIC_PARALLEL_IMAGE_IDS_OR_SAMPLE_LIMIT_INVALID"},
        {"no images", {}, 2, "TEMPORAL_BASIC_PARALLEL_IMAGE_IDS_OR_SAMPLE_LIMIT_INVALID"},
        {"lists of different lengths", {{0, 0, 1, 1}, {0, 1, 0}}, 2,
         "TEMPORAL_BASIC_PARALLEL_IMAGE_IDS_OR_SAMPLE_LIMIT_INVALID"},
        {"one moment", cellOrder(1, 4), 2, "TEMPORAL_BASIC_GRID_NOT_RECTANGULAR"},
        {"one camera", cellOrder(4, 1), 2, "TEMPORAL_BASIC_GRID_NOT_RECTANGULAR"},
        {"3 x 3 with one image missing", one_missing, 2, "TEMPORAL_BASIC_GRID_NOT_RECTANGULAR"},
        {"a product wrapping 32 bits", wrapping, 2, "TEMPORAL_BASIC_GRID_NOT_RECTANGULAR"},
        {"a moment count wrapping to 0", wrapped_moment, 2, "TEMPORAL_BASIC_GRID_NOT_RECTANGULAR"},
        {"two images in one cell", doubled, 2, "TEMPORAL_BASIC_DUPLICATE_CELL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal<std::invalid_argument>(
                      [&] { buildTemporalBasicPairGrid(c.layout.moments, c.layout.cameras, c.cap); }),
                  c.text)
            << c.name;
    }
}

// 4 moments x 3 cameras, cap 3: key moments 0, 2, 3; moment 1 is deferred.
TEST(TemporalBasicPairGridTest, CoarsePairsSplitByKeyMoment) {
    const Layout layout = cellOrder(4, 3);
    const TemporalBasicPairGrid grid = buildTemporalBasicPairGrid(layout.moments, layout.cameras, 3);
    ASSERT_EQ(grid.key_moments, (std::vector<std::uint64_t>{0, 2, 3}));
    const TemporalCoarsePairSplit split =
        splitTemporalCoarsePairs(grid, layout.moments, {{10, 11}, {3, 4}, {0, 2}, {4, 5}, {6, 8}});
    EXPECT_EQ(split.key_pairs, (Pairs{{10, 11}, {0, 2}, {6, 8}}));
    EXPECT_EQ(split.deferred_pairs, (Pairs{{3, 4}, {4, 5}}));
    EXPECT_TRUE(splitTemporalCoarsePairs(grid, layout.moments, {}).key_pairs.empty());

    const struct {
        const char* name;
        Pairs pairs;
        Ids moments;
        const char* text;
    } cases[] = {
        {"across two moments", {{0, 1}, {2, 3}}, layout.moments, "TEMPORAL_COARSE_SPLIT_CROSS_MOMENT_PAIR"},
        {"larger index first", {{1, 0}}, layout.moments, "TEMPORAL_COARSE_SPLIT_CROSS_MOMENT_PAIR"},
        {"one image twice", {{4, 4}}, layout.moments, "TEMPORAL_COARSE_SPLIT_CROSS_MOMENT_PAIR"},
        {"beyond the images", {{11, 12}}, layout.moments, "TEMPORAL_COARSE_SPLIT_CROSS_MOMENT_PAIR"},
        {"moments of another layout", {{0, 1}}, Ids(11, 0U), "TEMPORAL_COARSE_SPLIT_INVALID_LAYOUT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal<std::invalid_argument>([&] { splitTemporalCoarsePairs(grid, c.moments, c.pairs); }),
                  c.text)
            << c.name;
    }
    EXPECT_EQ(refusal<std::invalid_argument>(
                  [&] { splitTemporalCoarsePairs(TemporalBasicPairGrid{}, {}, {}); }),
              "TEMPORAL_COARSE_SPLIT_INVALID_LAYOUT");
}

// A basic record in either graph form.
struct Basic {
    std::uint64_t a;
    std::uint64_t b;
    std::size_t matches;
    bool accepted = true;
    std::int32_t score = -1;
    std::size_t effective = 0;
};

std::vector<PairwiseMatches> asMatches(const std::vector<Basic>& records) {
    std::vector<PairwiseMatches> result;
    for (const Basic& record : records) {
        PairwiseMatches pair;
        pair.image_index_a = record.a;
        pair.image_index_b = record.b;
        pair.matches.resize(record.matches);
        pair.accepted = record.accepted;
        pair.selection_score = record.score;
        pair.effective_support = record.effective;
        result.push_back(std::move(pair));
    }
    return result;
}

std::vector<StreamedMatchGraphRow> asRows(const std::vector<Basic>& records) {
    std::vector<StreamedMatchGraphRow> result;
    for (const Basic& record : records) {
        StreamedMatchGraphRow row;
        row.image_index_a = record.a;
        row.image_index_b = record.b;
        row.natural_match_count = record.matches;
        row.accepted = record.accepted;
        row.selection_score = record.score;
        row.effective_support = record.effective;
        result.push_back(row);
    }
    return result;
}

// Expands camera pairs over every moment of a cell-ordered grid.
Pairs everyMoment(std::uint64_t moments, std::uint64_t cameras, const Pairs& camera_pairs) {
    Pairs pairs;
    for (std::uint64_t m = 0; m < moments; ++m) {
        for (const auto& [ca, cb] : camera_pairs) {
            pairs.emplace_back(m * cameras + ca, m * cameras + cb);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// 4 moments x 3 cameras, cap 2: key moments 0 (images 0, 1, 2) and 3
// (images 9, 10, 11). Camera pair sums over the accepted records:
// (0,1) support 30 + 25 = 55, score 55; (0,2) support 5 + 4 = 9, score
// 100 + 4 = 104; (1,2) support 20, score 20 (the 18 is not accepted).
class TemporalSharedCoarseTest : public ::testing::Test {
protected:
    Layout layout_ = cellOrder(4, 3);
    TemporalBasicPairGrid grid_ = buildTemporalBasicPairGrid(layout_.moments, layout_.cameras, 2);
    std::vector<Basic> basic_ = {{0, 1, 30},  {2, 0, 5, true, 100}, {1, 2, 20},
                                 {10, 9, 25}, {9, 11, 4},           {11, 10, 18, false}};

    Pairs both(const std::vector<Basic>& records, std::int32_t trees, std::int32_t minimum) const {
        const Pairs from_matches = selectTemporalSharedCoarsePairs(grid_, layout_.moments, layout_.cameras,
                                                                   asMatches(records), trees, minimum);
        const Pairs from_rows =
            selectTemporalSharedCoarsePairs(grid_, layout_.moments, layout_.cameras, asRows(records), trees, minimum);
        EXPECT_EQ(from_matches, from_rows);
        return from_rows;
    }

    template <typename Exception>
    void expectRefused(const std::vector<Basic>& records, std::int32_t minimum, const char* text) const {
        EXPECT_EQ(refusal<Exception>([&] {
                      selectTemporalSharedCoarsePairs(grid_, layout_.moments, layout_.cameras, asMatches(records), 1,
                                                      minimum);
                  }),
                  text);
        EXPECT_EQ(refusal<Exception>([&] {
                      selectTemporalSharedCoarsePairs(grid_, layout_.moments, layout_.cameras, asRows(records), 1,
                                                      minimum);
                  }),
                  text);
    }
};

TEST_F(TemporalSharedCoarseTest, CameraPairsRankedByScoreFilteredBySupport) {
    const struct {
        const char* name;
        std::int32_t trees;
        std::int32_t minimum;
        Pairs camera_pairs;
    } cases[] = {
        // Threshold 2 x 5 = 10 removes (0,2) with its support of 9.
        {"support threshold", 1, 5, {{0, 1}, {1, 2}}},
        // Without it (0,2) leads by score and (1,2) closes the cycle.
        {"score ranking", 1, 0, {{0, 1}, {0, 2}}},
        {"two forests", 2, 0, {{0, 1}, {0, 2}, {1, 2}}},
        {"threshold above every sum", 3, 28, {}},
        {"threshold of the largest sum", 3, 27, {{0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(both(basic_, c.trees, c.minimum), everyMoment(4, 3, c.camera_pairs));
    }
}

TEST_F(TemporalSharedCoarseTest, MergedSupportCountsOverMatches) {
    // (1,2) carries merged support 200 over 20 matches, so it passes a
    // threshold of 2 x 50 that no other camera pair reaches.
    std::vector<Basic> records = basic_;
    records[2].effective = 200;
    EXPECT_EQ(both(records, 3, 50), everyMoment(4, 3, {{1, 2}}));
}

TEST_F(TemporalSharedCoarseTest, WithoutAcceptedRecordsAZeroThresholdStillConnectsTheCameras) {
    const Layout two = cellOrder(3, 2);
    const TemporalBasicPairGrid grid = buildTemporalBasicPairGrid(two.moments, two.cameras, 2);
    const std::vector<Basic> refused = {{0, 1, 40, false}, {4, 5, 40, false}};
    EXPECT_EQ(selectTemporalSharedCoarsePairs(grid, two.moments, two.cameras, asRows(refused), 1, 0),
              (Pairs{{0, 1}, {2, 3}, {4, 5}}));
    EXPECT_EQ(selectTemporalSharedCoarsePairs(grid, two.moments, two.cameras, asMatches({}), 1, 0),
              (Pairs{{0, 1}, {2, 3}, {4, 5}}));
    EXPECT_TRUE(selectTemporalSharedCoarsePairs(grid, two.moments, two.cameras, asRows(refused), 1, 1).empty());
}

TEST_F(TemporalSharedCoarseTest, Refusals) {
    constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
    expectRefused<std::invalid_argument>({{3, 4, 5}}, 0, "TEMPORAL_BASIC_GRAPH_OUTSIDE_SAMPLE");  // moment 1
    expectRefused<std::invalid_argument>({{0, 3, 5}}, 0, "TEMPORAL_BASIC_GRAPH_OUTSIDE_SAMPLE");  // two moments
    expectRefused<std::invalid_argument>({{1, 1, 5}}, 0, "TEMPORAL_BASIC_GRAPH_OUTSIDE_SAMPLE");
    expectRefused<std::invalid_argument>({{11, 12, 5}}, 0, "TEMPORAL_BASIC_GRAPH_OUTSIDE_SAMPLE");
    // Seen is marked whether or not the record is accepted, in either order.
    expectRefused<std::invalid_argument>({{0, 1, 5, false}, {1, 0, 5}}, 0, "TEMPORAL_BASIC_DUPLICATE_CAMERA_PAIR");
    expectRefused<std::invalid_argument>(basic_, -1, "TEMPORAL_SHARED_BASIC_GUIDANCE_OVERFLOW");
    expectRefused<std::invalid_argument>(basic_, kIntMax / 2 + 1, "TEMPORAL_SHARED_BASIC_GUIDANCE_OVERFLOW");
    EXPECT_TRUE(both(basic_, 1, kIntMax / 2).empty());
    expectRefused<std::overflow_error>({{0, 1, 5, true, kIntMax}, {9, 10, 5, true, 1}}, 0,
                                       "TEMPORAL_SHARED_BASIC_SUM_OVERFLOW");
    expectRefused<std::overflow_error>(
        {{0, 1, 5, true, 1, std::numeric_limits<std::size_t>::max()}, {9, 10, 5, true, 1, 1}}, 0,
        "TEMPORAL_SHARED_BASIC_SUM_OVERFLOW");
    // The largest score sum is still a weight.
    EXPECT_EQ(both({{0, 1, 5, true, kIntMax - 1}, {9, 10, 1}}, 1, 0).size(), 8U);

    EXPECT_EQ(refusal<std::invalid_argument>([&] {
                  selectTemporalSharedCoarsePairs(grid_, layout_.moments, Ids(11, 0U), asRows({}), 1, 0);
              }),
              "TEMPORAL_SHARED_BASIC_LAYOUT_INVALID");
    EXPECT_EQ(refusal<std::invalid_argument>([&] {
                  selectTemporalSharedCoarsePairs(TemporalBasicPairGrid{}, {}, {}, asMatches({}), 1, 0);
              }),
              "TEMPORAL_SHARED_BASIC_LAYOUT_INVALID");
}

}  // namespace
}  // namespace kestrivan::algorithms
