#include <gtest/gtest.h>

#include <cstdint>

#include "algorithms/keypoints_detector/sift_math/sift_job_math.h"

namespace {

namespace sm = kestrivan::algorithms::keypoints_detector::sift_math;

TEST(SiftJobMathTest, SpatialBinClampsToTheGrid) {
    const struct {
        float x, y;
        int width, height;
        std::uint32_t bin;
    } cases[] = {
        {0.0F, 0.0F, 8, 8, 0},
        {8.0F, 0.0F, 8, 8, 7},      // x = width clamps to the last column
        {3.99F, 7.5F, 8, 8, 59},    // row 7, column 3
        {-2.0F, -1.0F, 8, 8, 0},
        {100.0F, 50.0F, 100, 100, 8 * 4 + 7},
        {NAN, 1.0F, 8, 8, 8},       // row 1, column clamped from the lowest int
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(sm::jobSpatialBin(c.x, c.y, c.width, c.height), c.bin);
    }
}

TEST(SiftJobMathTest, SortKeyFields) {
    const auto key = [](std::uint64_t bin, std::uint64_t scale, std::uint64_t response, std::uint64_t x,
                        std::uint64_t y) { return bin << 48 | scale << 40 | response << 32 | x << 16 | y; };
    const struct {
        std::uint32_t bin;
        float x, y, sigma, response;
        std::uint64_t expected;
    } cases[] = {
        {5, 100.7F, 33.2F, 1.0F, 0.1F, key(5, 223, 155, 100, 33)},
        {63, 0.0F, 0.0F, 7.96875F, 0.255F, key(63, 0, 0, 0, 0)},        // codes reach 0
        {0, 1.0F, 2.0F, 7.9F, -0.3F, key(0, 2, 0, 1, 2)},               // |response|; 255 - 252.8
        {1, 70000.0F, -5.0F, 0.0F, 0.0F, key(1, 255, 255, 65535, 0)},   // coordinates clamped
        {2, 10.0F, 10.0F, 100.0F, -1e-4F, key(2, 0, 254, 10, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bin);
        EXPECT_EQ(sm::jobSortKey(c.bin, c.x, c.y, c.sigma, c.response), c.expected);
    }
    // Larger scale, then stronger response, sort first inside a bin.
    EXPECT_LT(sm::jobSortKey(3, 5.0F, 5.0F, 4.0F, 0.01F), sm::jobSortKey(3, 5.0F, 5.0F, 2.0F, 0.2F));
    EXPECT_LT(sm::jobSortKey(3, 5.0F, 5.0F, 2.0F, 0.2F), sm::jobSortKey(3, 1.0F, 1.0F, 2.0F, 0.01F));
}

}  // namespace
