#pragma once

// What a back end run needs besides the image: the full-size masks of the
// source image and where the passed image (a tile or the whole image) lies
// in it. Both masks are Gray8 images of the source image's size whose pixels
// are 0 or 255.

#include <cstddef>

#include "base/image/image.h"

namespace kestrivan::algorithms {

struct SiftDetectionRegion {
    const base::image::Image* ignored = nullptr;  // 255: no keypoint may lie here
    std::size_t offset_x = 0;                     // passed image's left column in the source image
    std::size_t offset_y = 0;                     // passed image's top row in the source image
    const base::image::Image* priority_membership = nullptr;  // 255: keypoints here are kept first

    // Whether a keypoint may lie at (x, y), given in the passed image's
    // coordinates: true without an ignored mask.
    [[nodiscard]] bool allows(float x, float y) const;
    // Whether a keypoint at (x, y) belongs to the priority group: false
    // without a priority mask.
    [[nodiscard]] bool prioritizes(float x, float y) const;
};

}  // namespace kestrivan::algorithms
