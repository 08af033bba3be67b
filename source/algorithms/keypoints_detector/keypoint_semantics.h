#pragma once

// Person classification of detected keypoints: the person membership mask of
// an image (255 = person, 0 = background) read under each keypoint centre.

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "base/image/image.h"

namespace kestrivan::algorithms {

using MembershipMaskView = base::image::ConstImageView<std::uint8_t, 1>;

// One flag per keypoint, in order: kKeypointPersonClassified | kKeypointPerson
// (3) where the byte under the truncated centre is 255, kKeypointPersonClassified
// (1) where it is 0. A centre that is not finite, negative or outside the mask,
// or a mask byte other than 0 and 255, is a broken invariant: the mask and the
// keypoints must describe the same image.
std::vector<std::uint32_t> classifyPersonKeypointCenters(std::span<const SiftKeypoint> keypoints,
                                                         MembershipMaskView membership);

}  // namespace kestrivan::algorithms
