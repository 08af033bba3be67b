#pragma once

// The pixel position of every keypoint of the images of one SfM run. Images
// with contiguous keypoint tables live in the dense rows; the sparse map
// holds images (or single keypoints) that have no dense row, so callers can
// keep only the keypoints their tracks use. Pixels are continuous with the
// origin at the image's top-left corner.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrivan::algorithms::sfm {

using KeypointPixel = std::array<double, 2>;  // x, y

struct KeypointMap {
    // Image id -> keypoint id -> pixel.
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, KeypointPixel>> map;
    // Row per image id (there may be fewer rows than images, and a row may be
    // empty), pixel by keypoint id.
    std::vector<std::vector<KeypointPixel>> dense_coordinates;

    // The dense row when it covers the keypoint, else the sparse map; nothing
    // when neither holds it. Absence is an answer, not an error.
    std::optional<KeypointPixel> pixel(std::uint64_t image, std::uint64_t keypoint) const;
    // Writes where pixel() reads: the dense row when it covers the keypoint,
    // else the sparse map.
    void insert(std::uint64_t image, std::uint64_t keypoint, const KeypointPixel& position);
};

}  // namespace kestrivan::algorithms::sfm
