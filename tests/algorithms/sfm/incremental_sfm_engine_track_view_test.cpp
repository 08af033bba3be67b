// The final filter's track view and the fixed-rank percentile of the
// complete bundle adjustment's movement figures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_track_view.h"
#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

FeatureTrack track(std::uint64_t id, std::vector<std::uint64_t> images) {
    FeatureTrack t;
    t.track_id = id;
    for (const std::uint64_t image : images) {
        t.observations.push_back(FeatureTrackObservation{image, 10 + image});
    }
    t.fiducial_family = "label" + std::to_string(id);
    return t;
}

TriangulatedPoint point(std::int32_t id) {
    TriangulatedPoint p;
    p.track_id = id;
    return p;
}

std::vector<RegisteredCamera> cameras(std::vector<std::int32_t> ids) {
    std::vector<RegisteredCamera> result;
    for (const std::int32_t id : ids) {
        result.push_back(RegisteredCamera{id, {}});
    }
    return result;
}

TEST(FinalFilterTrackView, OneTrackPerPointInTrackOrderCutToRegisteredImages) {
    const std::vector<FeatureTrack> tracks = {track(9, {0, 1, 2}), track(4, {3, 5}), track(7, {0, 2, 4}),
                                              track(2, {1})};
    const std::vector<FeatureTrack> view =
        finalFilterTrackView(cameras({0, 2, 4}), {point(7), point(4), point(9)}, tracks);
    ASSERT_EQ(view.size(), 3U);
    // The order of the track list, not of the points.
    EXPECT_EQ(view[0].track_id, 9U);
    EXPECT_EQ(view[1].track_id, 4U);
    EXPECT_EQ(view[2].track_id, 7U);
    EXPECT_EQ(view[0].observations, (std::vector<FeatureTrackObservation>{{0, 10}, {2, 12}}));
    // Nothing registered: kept with no observations.
    EXPECT_TRUE(view[1].observations.empty());
    EXPECT_EQ(view[2].observations.size(), 3U);
    EXPECT_EQ(view[2].fiducial_family, "label7");  // the rest of the track is copied
}

TEST(FinalFilterTrackView, BrokenInputsAreRuntimeChecks) {
    const std::vector<FeatureTrack> tracks = {track(1, {0, 1}), track(2, {0, 1})};
    EXPECT_EQ(testing::failedCondition([&] { finalFilterTrackView(cameras({0, 0}), {point(1)}, tracks); }),
              "inserted.second");
    EXPECT_EQ(testing::failedCondition([&] { finalFilterTrackView(cameras({0}), {point(1), point(1)}, tracks); }),
              "inserted.second");
    EXPECT_EQ(testing::failedCondition([&] { finalFilterTrackView(cameras({0}), {point(1), point(3)}, tracks); }),
              "result.size() == point_track_ids.size()");
    EXPECT_EQ(testing::failedCondition([&] {
                  finalFilterTrackView(cameras({0}), {point(1)}, {track(std::uint64_t{1} << 31, {0})});
              }),
              "track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max())");
    EXPECT_EQ(testing::failedCondition([&] {
                  finalFilterTrackView(cameras({0}), {point(1)}, {track(1, {std::uint64_t{1} << 31})});
              }),
              "observation.image_index <= static_cast<std::size_t>( std::numeric_limits<int>::max())");
}

TEST(DeterministicPercentile, FixedRankOfTheSortedValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> twenty;
    for (int i = 20; i >= 1; --i) {
        twenty.push_back(i);
    }
    struct Case {
        const char* name;
        std::vector<double> values;
        double expected;
    };
    const Case cases[] = {
        {"empty", {}, 0.0},
        {"one value", {7.5}, 7.5},
        {"five values", {5, 1, 4, 2, 3}, 4.0},
        {"ten values", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 8.0},
        {"twenty values: the second largest", twenty, 19.0},
        {"ties", {2, 2, 2, 1}, 2.0},
        // A solve that went non-finite must not make the sort read outside
        // the list; the finite values decide.
        {"NaN among values", {nan, 5, 1, nan, 4, 2, 3, nan}, 4.0},
        {"infinities", {inf, 5, 1, -inf, 4, 2, 3}, 4.0},
        {"only NaN", {nan, nan}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values = c.values;
        EXPECT_EQ(deterministicPercentile(values), c.expected);
        EXPECT_EQ(values.size(), c.values.size());  // taken by value: the caller's list is unchanged
    }
}

// Many NaN among few values: with a plain sort the unguarded insertion
// passes could read before the list; the result must stay the finite p95.
TEST(DeterministicPercentile, LongListsWithManyNaNStayWithinTheFiniteValues) {
    std::vector<double> values;
    for (int i = 0; i < 200; ++i) {
        values.push_back(i % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(i));
    }
    std::vector<double> finite;
    for (const double v : values) {
        if (std::isfinite(v)) {
            finite.push_back(v);
        }
    }
    std::sort(finite.begin(), finite.end());
    const double expected = finite[static_cast<std::size_t>(0.95 * static_cast<double>(finite.size() - 1))];
    EXPECT_EQ(deterministicPercentile(values), expected);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
