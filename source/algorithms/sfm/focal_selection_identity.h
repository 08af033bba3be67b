#pragma once

// The identity of an image's keypoint content, independent of where the
// image stands in the project: two frames with the same keypoint coordinates
// are the same geometric content, and a random process that examines a pair
// of images draws the same numbers whatever the order or ids of the two.

#include <cstdint>

#include "algorithms/sfm/keypoint_map.h"

namespace kestrivan::algorithms::sfm {

struct GeometryContentKey {
    std::uint64_t first = 0;
    std::uint64_t second = 0;

    friend bool operator==(const GeometryContentKey&, const GeometryContentKey&) = default;
};

namespace focal_selection_detail {

// True when the image has a non-empty dense row or at least one keypoint in
// the sparse map.
bool hasGeometryContent(const KeypointMap& keypoints, std::int32_t image_id);

}  // namespace focal_selection_detail

// A 128-bit key of the image's multiset of keypoint coordinates (dense row
// first, else the sparse map); storage order and the sign of zero do not
// matter. The image must have content and finite coordinates.
GeometryContentKey geometryContentKey(const KeypointMap& keypoints, std::int32_t image_id);

// One seed for a pair of images, the same in either order; only the first
// words of the keys take part.
std::uint64_t geometryContentPairSeed(const GeometryContentKey& a, const GeometryContentKey& b);

}  // namespace kestrivan::algorithms::sfm
