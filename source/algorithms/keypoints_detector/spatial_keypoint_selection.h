#pragma once

// Cuts a keypoint list to a limit so that the kept keypoints spread evenly
// over the image and priority keypoints (people) are kept before all others.
// Host-only and deterministic: the same input gives the same indices in the
// same order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"

namespace kestrivan::algorithms {

// Indices into `keypoints`, each at most once, in output order: the priority
// group's picks (membership 1) first, then the others from what is left of
// `max_keypoints`. A limit <= 0 or >= the keypoint count keeps every index in
// ascending order. `membership` is empty or one 0/1 byte per keypoint.
std::vector<std::size_t> selectSpatiallyBalancedKeypointIndices(const std::vector<SiftKeypoint>& keypoints,
                                                                std::int32_t image_width, std::int32_t image_height,
                                                                std::int32_t max_keypoints,
                                                                std::span<const std::uint8_t> membership);

// Picks `keep` (< rows.size()) of the keypoints listed in `rows`: about 512
// cells shaped after the image, each ranked by scale, then |response|, then
// index; the limit is dealt round-robin over the non-empty cells (sparse
// cells keep everything, dense cells are thinned) and cells are emitted in a
// serpentine walk, top row left to right, the next right to left.
std::vector<std::size_t> selectSpatialRows(const std::vector<SiftKeypoint>& keypoints,
                                           const std::vector<std::size_t>& rows, std::size_t keep,
                                           std::int32_t image_width, std::int32_t image_height);

}  // namespace kestrivan::algorithms
