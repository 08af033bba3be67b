#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/feature_track_lookup.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::vector<FeatureTrack> tracksWithIds(const std::vector<std::uint64_t>& ids) {
    std::vector<FeatureTrack> tracks;
    for (const std::uint64_t id : ids) {
        FeatureTrack track;
        track.track_id = id;
        tracks.push_back(track);
    }
    return tracks;
}

constexpr const char* kOrderCondition =
    "id <= static_cast<std::size_t>(std::numeric_limits<int>::max()) && (row == 0U || tracks.at(row - 1U).track_id "
    "< id) && (layout != FeatureTrackIdLayout::DenseCanonical || id == row)";

struct ConstructionCase {
    const char* name;
    std::vector<std::uint64_t> ids;
    FeatureTrackIdLayout layout;
    const char* failed_condition;  // nullptr: accepted
    const char* values;
};

TEST(FeatureTrackLookupTest, ConstructionAcceptsOnlyOrderedIdsThatFitTheLayout) {
    const auto dense = FeatureTrackIdLayout::DenseCanonical;
    const auto ordered = FeatureTrackIdLayout::OrderedOriginalIds;
    const std::vector<ConstructionCase> cases = {
        {"empty dense", {}, dense, nullptr, ""},
        {"empty ordered", {}, ordered, nullptr, ""},
        {"dense rows", {0, 1, 2}, dense, nullptr, ""},
        {"single id 5 dense", {5}, dense, kOrderCondition, "0 5 1"},
        {"single id 5 ordered", {5}, ordered, nullptr, ""},
        {"gap dense", {0, 2, 3}, dense, kOrderCondition, "1 2 3"},
        {"repeat ordered", {1, 4, 4}, ordered, kOrderCondition, "2 4 3"},
        {"repeat dense", {0, 0}, dense, kOrderCondition, "1 0 2"},
        {"decrease ordered", {3, 2}, ordered, kOrderCondition, "1 2 2"},
        {"largest int", {2147483647ULL}, ordered, nullptr, ""},
        {"beyond int", {7, 2147483648ULL}, ordered, kOrderCondition, "1 2147483648 2"},
    };
    for (const ConstructionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<FeatureTrack> tracks = tracksWithIds(c.ids);
        try {
            const FeatureTrackLookup lookup(tracks, c.layout);
            EXPECT_EQ(c.failed_condition, nullptr);
        } catch (const base::rassert::RuntimeAssertError& error) {
            ASSERT_NE(c.failed_condition, nullptr) << error.what();
            EXPECT_EQ(error.condition(), c.failed_condition);
            EXPECT_EQ(error.message(), c.values);
            EXPECT_EQ(error.function(), "FeatureTrackLookup");
        }
    }
}

TEST(FeatureTrackLookupTest, AnUnknownLayoutIsRejectedBeforeAnyRow) {
    const std::vector<FeatureTrack> tracks = tracksWithIds({9, 3});  // rows would fail too
    try {
        const FeatureTrackLookup lookup(tracks, static_cast<FeatureTrackIdLayout>(2));
        FAIL() << "accepted layout 2";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(),
                  "layout == FeatureTrackIdLayout::DenseCanonical || layout == FeatureTrackIdLayout::OrderedOriginalIds");
        EXPECT_EQ(error.message(), "");
    }
}

struct FindCase {
    std::vector<std::uint64_t> ids;
    FeatureTrackIdLayout layout;
    bool ids_equal_rows;
    std::size_t extent;
    std::vector<std::pair<int, int>> lookups;  // id -> expected row, -1 for none
};

TEST(FeatureTrackLookupTest, FindsByRowOrByBinarySearch) {
    const auto dense = FeatureTrackIdLayout::DenseCanonical;
    const auto ordered = FeatureTrackIdLayout::OrderedOriginalIds;
    const std::vector<FindCase> cases = {
        {{}, dense, true, 0, {{0, -1}, {-1, -1}, {3, -1}}},
        {{}, ordered, true, 0, {{0, -1}, {-1, -1}}},
        {{5}, ordered, false, 6, {{5, 0}, {0, -1}, {6, -1}, {-1, -1}}},
        {{0, 1, 2}, ordered, true, 3, {{0, 0}, {2, 2}, {3, -1}, {-1, -1}}},
        {{0, 1, 2}, dense, true, 3, {{1, 1}, {-1, -1}, {-2147483647 - 1, -1}}},
        {{0, 2, 3}, ordered, false, 4, {{1, -1}, {2, 1}, {3, 2}, {0, 0}, {4, -1}, {-1, -1}}},
        {{10, 20, 2147483647ULL}, ordered, false, 2147483648ULL, {{2147483647, 2}, {15, -1}, {20, 1}}},
    };
    for (const FindCase& c : cases) {
        const std::vector<FeatureTrack> tracks = tracksWithIds(c.ids);
        const FeatureTrackLookup lookup(tracks, c.layout);
        EXPECT_EQ(lookup.idsEqualRows(), c.ids_equal_rows);
        EXPECT_EQ(lookup.originalExtent(), c.extent);
        for (const auto& [id, row] : c.lookups) {
            SCOPED_TRACE("id " + std::to_string(id));
            const FeatureTrack* found = lookup.find(id);
            if (row < 0) {
                EXPECT_EQ(found, nullptr);
            } else {
                EXPECT_EQ(found, &tracks[static_cast<std::size_t>(row)]);
            }
        }
    }
}

TEST(FeatureTrackLookupTest, LayoutWordsAreTheLogWords) {
    EXPECT_STREQ(lookupLayoutName(FeatureTrackIdLayout::DenseCanonical), "dense_canonical");
    EXPECT_STREQ(lookupLayoutName(FeatureTrackIdLayout::OrderedOriginalIds), "ordered_original_ids");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
