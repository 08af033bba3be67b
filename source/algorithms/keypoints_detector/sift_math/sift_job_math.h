#pragma once

// The spatial bin and the priority key of one oriented keypoint ("job").

#include <cstdint>

#include "algorithms/keypoints_detector/sift_math/sift_host_device.h"

namespace kestrivan::algorithms::keypoints_detector::sift_math {

// 8 x 8 grid over the level: 8 row + column, both clamped to 0 ... 7.
KESTRIVAN_SIFT_HD std::uint32_t jobSpatialBin(float x, float y, int width, int height) {
    const int row = clampInt(truncToInt(8.0F * y / static_cast<float>(height)), 0, 7);
    const int column = clampInt(truncToInt(8.0F * x / static_cast<float>(width)), 0, 7);
    return static_cast<std::uint32_t>(8 * row + column);
}

// 255 - min(factor |value|, 255), at least 0: larger values get smaller codes.
KESTRIVAN_SIFT_HD std::uint64_t jobDescendingCode(float value, float factor) {
    const float code = fmaxf(0.0F, 255.0F - fminf(factor * value, 255.0F));
    return static_cast<std::uint64_t>(truncToInt(code)) & 0xFFU;
}

KESTRIVAN_SIFT_HD std::uint64_t jobCoordinateCode(float value) {
    return static_cast<std::uint64_t>(truncToInt(fminf(fmaxf(value, 0.0F), 65535.0F))) & 0xFFFFU;
}

// Ascending keys are preferred first: spatial bin (bits 63-48), then larger
// sigma (47-40), then stronger |response| (39-32), then x (31-16) and y (15-0).
KESTRIVAN_SIFT_HD std::uint64_t jobSortKey(std::uint32_t bin, float x, float y, float sigma, float response) {
    return (static_cast<std::uint64_t>(bin & 0xFFFFU) << 48) | (jobDescendingCode(sigma, 32.0F) << 40) |
           (jobDescendingCode(fabsf(response), 1000.0F) << 32) | (jobCoordinateCode(x) << 16) |
           jobCoordinateCode(y);
}

}  // namespace kestrivan::algorithms::keypoints_detector::sift_math
