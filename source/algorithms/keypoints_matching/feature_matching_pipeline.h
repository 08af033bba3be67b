#pragma once

// Per-image filters between the detector and the matching stages: removal of
// keypoints on ignored pixels, and the cut of an image's rows to a per-image
// limit with the spatially balanced selection of the matching stages.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "algorithms/keypoints_matching/streamed_feature_detection.h"
#include "base/image/image.h"

namespace kestrivan::algorithms {

using IgnoredMaskView = base::image::ConstImageView<std::uint8_t, 1>;

// Drops every row whose keypoint centre (floored) lies on a 255 pixel of the
// mask, keeps those on 0, in input order; returns the number dropped. A
// centre outside the mask or a byte other than 0 and 255 under a keypoint is
// a broken invariant, and then both lists stay as they were.
std::size_t filterSiftFeaturesByIgnoredMask(std::vector<SiftKeypoint>& keypoints,
                                            std::vector<SiftDescriptorRow>& descriptors, IgnoredMaskView ignoredMask);

// When 0 < row_limit < rows: the rows chosen by the spatial selection over a
// width x height image, rows whose flags carry every bit of required_flags
// first, in the selection's order, with their descriptors and flags.
// Otherwise the input unchanged (moved through, never copied).
DetectedImageFeatures retainSpatialDetectorRows(DetectedImageFeatures image, int width, int height, int row_limit,
                                                std::uint32_t required_flags);

}  // namespace kestrivan::algorithms
