#include "algorithms/sfm/keypoint_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace kestrivan::algorithms::sfm {
namespace {

// Image 0 has a dense row of two keypoints and a sparse entry past it (and
// one the row shadows); image 1 has an empty row and sparse keypoints; image
// 3 lies beyond the dense rows.
KeypointMap mixedMap() {
    KeypointMap keypoints;
    keypoints.dense_coordinates = {{{1.5, 2.5}, {3.5, 4.5}}, {}};
    keypoints.map[0] = {{1, {99.0, 99.0}}, {5, {10.5, 11.5}}};
    keypoints.map[1] = {{0, {20.5, 21.5}}};
    keypoints.map[3] = {{7, {30.5, 31.5}}};
    return keypoints;
}

TEST(KeypointMapPixel, DenseRowFirstThenSparseMap) {
    const KeypointMap keypoints = mixedMap();
    const struct {
        const char* name;
        std::uint64_t image;
        std::uint64_t keypoint;
        std::optional<KeypointPixel> pixel;
    } cases[] = {
        {"dense", 0, 0, KeypointPixel{1.5, 2.5}},
        {"dense row shadows the sparse entry", 0, 1, KeypointPixel{3.5, 4.5}},
        {"past the dense row", 0, 5, KeypointPixel{10.5, 11.5}},
        {"past the dense row, nowhere", 0, 2, std::nullopt},
        {"empty dense row", 1, 0, KeypointPixel{20.5, 21.5}},
        {"empty dense row, nowhere", 1, 1, std::nullopt},
        {"beyond the dense rows", 3, 7, KeypointPixel{30.5, 31.5}},
        {"unknown image", 2, 0, std::nullopt},
        {"unknown keypoint of a sparse image", 3, 6, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keypoints.pixel(c.image, c.keypoint), c.pixel) << c.name;
    }
}

TEST(KeypointMapPixel, EmptyMapHoldsNothing) {
    EXPECT_EQ(KeypointMap{}.pixel(0, 0), std::nullopt);
}

TEST(KeypointMapPixel, InsertsGoWhereLookupsRead) {
    KeypointMap keypoints;
    keypoints.dense_coordinates = {{{1, 1}, {2, 2}}, {}};
    keypoints.insert(0, 0, {3, 3});  // covered by the dense row
    keypoints.insert(1, 0, {4, 4});  // the row is empty: sparse
    EXPECT_EQ(keypoints.dense_coordinates[0][0], (KeypointPixel{3, 3}));
    EXPECT_TRUE(keypoints.dense_coordinates[1].empty());
    EXPECT_EQ(keypoints.pixel(1, 0), (KeypointPixel{4, 4}));
}

TEST(KeypointMapPixel, NaNDenseEntryReadsAsAbsent) {
    // Pooled rows mark keypoints they do not hold with NaN pairs; such an
    // entry must not be handed out as a pixel.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    KeypointMap keypoints;
    keypoints.dense_coordinates = {{{1.5, 2.5}, {nan, nan}, {nan, nan}}};
    keypoints.map[0] = {{2, {7.5, 8.5}}};
    EXPECT_EQ(keypoints.pixel(0, 0), (KeypointPixel{1.5, 2.5}));
    EXPECT_EQ(keypoints.pixel(0, 1), std::nullopt);
    EXPECT_EQ(keypoints.pixel(0, 2), (KeypointPixel{7.5, 8.5}));
}

TEST(KeypointSourceViewId, DenseRowThenRangesThenSparseRows) {
    KeypointMap keypoints;
    // Image 0: dense ids (-1 falls through to the ranges of image 0, which it has none of).
    keypoints.dense_source_view_ids = {{3, -1}, {}};
    // Image 1: ranges [0,2) of view 4 and [2,5) of view 6; keypoint 3 has no coordinate.
    keypoints.source_view_ranges = {{}, {{0, 2, 4}, {2, 5, 6}}};
    keypoints.map[1] = {{0, {1, 1}}, {2, {1, 1}}, {4, {1, 1}}, {7, {1, 1}}};
    // Image 2: sparse rows only.
    keypoints.source_view_by_row[2] = {{9, 8}};
    keypoints.source_view_by_row[0] = {{1, 5}};
    const struct {
        std::uint64_t image;
        std::uint64_t keypoint;
        std::int32_t view;
    } cases[] = {
        {0, 0, 3}, {0, 1, 5}, {1, 0, 4}, {1, 2, 6}, {1, 4, 6}, {1, 3, -1},  // inside a range but no coordinate
        {1, 7, -1},                                                        // past the last range
        {2, 9, 8}, {2, 1, -1}, {5, 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keypointSourceViewId(keypoints, c.image, c.keypoint), c.view) << c.image << ":" << c.keypoint;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
