#include "algorithms/sfm/keypoint_map.h"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace kestrivan::algorithms::sfm
