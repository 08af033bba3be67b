#include "algorithms/sfm/retriangulated_track_merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

std::vector<FeatureTrack> tracksWithIds(const std::vector<std::uint64_t>& ids) {
    std::vector<FeatureTrack> tracks(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        tracks[i].track_id = ids[i];
    }
    return tracks;
}

TriangulatedPoint point(int track_id, double x, const std::string& label = std::string()) {
    TriangulatedPoint p;
    p.track_id = track_id;
    p.xyz = {x, 2.0 * x, 3.0 * x};
    p.triangulation_angle_deg = 4.0 + x;
    p.observation_count = 3;
    p.label = label;
    return p;
}

// (track id, x) of every merged point, in result order.
std::vector<std::pair<int, double>> summary(const std::vector<TriangulatedPoint>& points) {
    std::vector<std::pair<int, double>> out;
    for (const TriangulatedPoint& p : points) {
        out.emplace_back(p.track_id, p.xyz[0]);
    }
    return out;
}

TEST(RetriangulatedTrackMerge, ResultFollowsTrackOrderWithNewPointsForAffectedTracks) {
    // Canonical order 30, 10, 20, 40, 50; existing points in another order,
    // one of them (99) for a track that no longer exists.
    const std::vector<FeatureTrack> tracks = tracksWithIds({30, 10, 20, 40, 50});
    const std::vector<TriangulatedPoint> existing = {point(20, 1.0), point(99, 2.0), point(10, 3.0, "kept"),
                                                     point(30, 4.0), point(40, 5.0)};
    struct Case {
        const char* name;
        std::unordered_set<int> affected;
        std::vector<TriangulatedPoint> retriangulated;
        std::vector<std::pair<int, double>> expected;
    };
    const std::vector<Case> cases = {
        {"nothing affected reorders and drops the orphan", {}, {},
         {{30, 4.0}, {10, 3.0}, {20, 1.0}, {40, 5.0}}},
        {"replaced point stands where its track stands", {40, 10}, {point(40, 7.0), point(10, 8.0)},
         {{30, 4.0}, {10, 8.0}, {20, 1.0}, {40, 7.0}}},
        {"affected track without new point loses its old one", {20, 50}, {point(50, 9.0)},
         {{30, 4.0}, {10, 3.0}, {40, 5.0}, {50, 9.0}}},
        {"new point of a track outside the list is dropped", {77}, {point(77, 6.0)},
         {{30, 4.0}, {10, 3.0}, {20, 1.0}, {40, 5.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TriangulatedPoint> merged =
            mergeRetriangulatedTrackIdSubset(tracks, existing, c.affected, c.retriangulated);
        EXPECT_EQ(summary(merged), c.expected);
    }

    // Points are copied whole, label and statistics included; the index form
    // gives the same result as the id form.
    const std::vector<TriangulatedPoint> by_index =
        mergeRetriangulatedTrackIndexSubset(tracks, existing, {3, 1}, {point(40, 7.0), point(10, 8.0, "new")});
    ASSERT_EQ(by_index.size(), 4U);
    EXPECT_EQ(by_index[1].label, "new");
    EXPECT_EQ(by_index[1].triangulation_angle_deg, 12.0);
    EXPECT_EQ(by_index[1].observation_count, 3);
    const std::vector<TriangulatedPoint> untouched = mergeRetriangulatedTrackIndexSubset(tracks, existing, {}, {});
    EXPECT_EQ(untouched[1].label, "kept");
}

TEST(RetriangulatedTrackMerge, BrokenInputsFailTheirChecks) {
    const std::vector<FeatureTrack> tracks = tracksWithIds({1, 2, 3});
    const std::vector<TriangulatedPoint> existing = {point(1, 1.0), point(2, 2.0)};
    const std::uint64_t too_large = static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + 1U;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"duplicate existing point",
         [&] { mergeRetriangulatedTrackIdSubset(tracks, {point(1, 1.0), point(1, 2.0)}, {}, {}); },
         "inserted.second"},
        {"duplicate re-triangulated point",
         [&] { mergeRetriangulatedTrackIdSubset(tracks, existing, {3}, {point(3, 1.0), point(3, 2.0)}); },
         "inserted.second"},
        {"new point of an unaffected existing track",
         [&] { mergeRetriangulatedTrackIdSubset(tracks, existing, {3}, {point(2, 5.0)}); },
         "affected_ids.count(point.track_id) == 1U"},
        {"track id beyond int",
         [&] { mergeRetriangulatedTrackIdSubset(tracksWithIds({1, too_large}), existing, {}, {}); },
         "track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max())"},
        {"track listed twice",
         [&] { mergeRetriangulatedTrackIdSubset(tracksWithIds({1, 2, 1}), existing, {}, {}); },
         "canonical_inserted.second"},
        {"position outside the track list",
         [&] { mergeRetriangulatedTrackIndexSubset(tracks, existing, {3}, {}); },
         "track_index < all_tracks.size()"},
        {"position of a track id beyond int",
         [&] { mergeRetriangulatedTrackIndexSubset(tracksWithIds({1, too_large}), existing, {1}, {}); },
         "track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max())"},
        {"position given twice", [&] { mergeRetriangulatedTrackIndexSubset(tracks, existing, {2, 0, 2}, {}); },
         "inserted.second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failedCondition(c.call), c.condition);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
