#include "algorithms/sfm/camera_insertion_track_exclusion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/rassert/rassert.h"
#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::vector<FeatureTrack> sourceTracks(const std::vector<std::uint64_t>& ids) {
    std::vector<FeatureTrack> tracks;
    for (const std::uint64_t id : ids) {
        FeatureTrack& track = tracks.emplace_back();
        track.track_id = id;
        track.observations = {{0, id}, {1, id}};
    }
    return tracks;
}

std::vector<TriangulatedPoint> pointsOf(const std::vector<std::int32_t>& ids) {
    std::vector<TriangulatedPoint> points;
    for (const std::int32_t id : ids) {
        points.emplace_back().track_id = id;
    }
    return points;
}

TEST(CameraInsertionTrackExclusion, SortedAndDenseFormsExcludeTheSameTracks) {
    const std::vector<FeatureTrack> tracks = sourceTracks({3, 10, 17, 25, 42});
    const FeatureTrackLookup lookup(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
    const struct {
        const char* name;
        std::vector<std::int32_t> information;
        std::vector<std::int32_t> good;
        std::unordered_set<std::int32_t> stale;
        bool pnp;
        bool dormant;
        std::vector<std::int32_t> excluded;
        std::uint64_t pnp_rejected;
        std::uint64_t dormant_stale;
    } cases[] = {
        {"both switches off", {3, 10, 42}, {10}, {17}, false, false, {}, 0, 0},
        {"rejected by the good-point filter", {3, 10, 42}, {10}, {}, true, false, {3, 42}, 2, 0},
        {"listed twice counts once", {42, 3, 42, 10}, {10, 10}, {}, true, false, {3, 42}, 2, 0},
        {"good everywhere", {3, 10}, {10, 3}, {}, true, false, {}, 0, 0},
        {"stale only", {3, 10}, {}, {25, 17}, false, true, {17, 25}, 0, 2},
        {"stale and rejected counts as rejected", {3, 10, 42}, {10}, {42, 25}, true, true, {3, 25, 42}, 2, 1},
    };
    for (const auto& c : cases) {
        const std::vector<TriangulatedPoint> information = pointsOf(c.information);
        const std::vector<TriangulatedPoint> good = pointsOf(c.good);
        const SortedExcludedOriginalIds sorted =
            buildSortedExcludedOriginalIds(information, good, c.stale, lookup, c.pnp, c.dormant);
        EXPECT_EQ(sorted.ids, c.excluded) << c.name;
        EXPECT_EQ(sorted.pnp_rejected_existing_tracks, c.pnp_rejected) << c.name;
        EXPECT_EQ(sorted.dormant_stale_tracks, c.dormant_stale) << c.name;
        EXPECT_EQ(sorted.quality_id_scratch_capacity_bytes, c.pnp ? c.good.size() * 4U : 0U) << c.name;

        std::vector<std::uint8_t> mask;
        const DenseExcludedTrackCounts dense = buildDenseExcludedTrackMask(
            mask, lookup.originalExtent(), information, good, c.stale, lookup, false, c.pnp, c.dormant);
        EXPECT_EQ(mask.size(), 43U) << c.name;
        EXPECT_EQ(dense.pnp_rejected_existing_tracks, c.pnp_rejected) << c.name;
        EXPECT_EQ(dense.dormant_stale_tracks, c.dormant_stale) << c.name;
        EXPECT_EQ(dense.excluded_tracks, c.excluded.size()) << c.name;

        const auto sorted_view = CameraInsertionTrackExclusion::sortedOriginalIds(sorted.ids, lookup.originalExtent());
        const auto dense_view = CameraInsertionTrackExclusion::denseOriginalIdBytes(mask);
        for (std::uint64_t id = 0; id < 43U; ++id) {
            const bool expected = std::find(c.excluded.begin(), c.excluded.end(), static_cast<std::int32_t>(id)) !=
                                  c.excluded.end();
            EXPECT_EQ(dense_view.excludes(id), expected) << c.name << ", id " << id;
            if (!sorted.ids.empty()) {
                EXPECT_EQ(sorted_view.excludes(id), expected) << c.name << ", id " << id;
            }
        }
    }
}

TEST(CameraInsertionTrackExclusion, BrokenIdsAreRuntimeChecks) {
    const std::vector<FeatureTrack> tracks = sourceTracks({3, 10, 42});
    const FeatureTrackLookup lookup(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
    const std::vector<TriangulatedPoint> unknown = pointsOf({10, 7});
    const std::vector<TriangulatedPoint> none;
    const std::unordered_set<std::int32_t> no_stale;
    try {
        buildSortedExcludedOriginalIds(unknown, none, no_stale, lookup, true, true);
        ADD_FAILURE() << "nothing thrown";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "id >= 0 && source_tracks.find(id) != nullptr");
        EXPECT_EQ(error.function(), "operator()");
        EXPECT_EQ(error.message(), "7 43");
    }
    // The dense accessor consults the source tracks unless online
    // reactivation numbers tracks by row.
    const std::string dense_condition =
        "track_id >= 0 && (online_track_reactivation || source_track_lookup.find(track_id) != nullptr) && "
        "static_cast<std::size_t>(track_id) < insertion_excluded_track_mask.size()";
    std::vector<std::uint8_t> mask;
    EXPECT_EQ(testing::failedCondition([&] {
                  buildDenseExcludedTrackMask(mask, 43, unknown, none, no_stale, lookup, false, true, true);
              }),
              dense_condition);
    const DenseExcludedTrackCounts promoted =
        buildDenseExcludedTrackMask(mask, 43, unknown, none, no_stale, lookup, true, true, true);
    EXPECT_EQ(promoted.excluded_tracks, 2U);
    EXPECT_EQ(testing::failedCondition([&] {
                  buildDenseExcludedTrackMask(mask, 8, pointsOf({10}), none, no_stale, lookup, true, true, true);
              }),
              dense_condition);

    const std::string row_condition =
        "ids[row] >= 0 && static_cast<std::size_t>(ids[row]) < original_extent && (row == 0U || ids[row - 1U] < "
        "ids[row])";
    const struct {
        const char* name;
        std::vector<std::int32_t> ids;
        std::size_t extent;
        std::string condition;
    } views[] = {
        {"fine", {3, 10, 42}, 43, ""},
        {"descending", {10, 3}, 43, row_condition},
        {"repeated", {3, 3}, 43, row_condition},
        {"negative", {-1}, 43, row_condition},
        {"at the extent", {43}, 43, row_condition},
        {"extent beyond int ids",
         {},
         static_cast<std::size_t>(std::numeric_limits<int>::max()) + 2U,
         "original_extent <= static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1U"},
    };
    for (const auto& v : views) {
        EXPECT_EQ(testing::failedCondition([&] { CameraInsertionTrackExclusion::sortedOriginalIds(v.ids, v.extent); }),
                  v.condition)
            << v.name;
    }
    // Source ids 3, 10, 42 with 10 excluded: 43 is past the domain.
    const std::vector<std::int32_t> ten{10};
    const auto view = CameraInsertionTrackExclusion::sortedOriginalIds(ten, lookup.originalExtent());
    EXPECT_TRUE(view.excludes(10));
    EXPECT_FALSE(view.excludes(42));
    EXPECT_EQ(testing::failedCondition([&] { view.excludes(43); }), "original_id < original_extent_");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
