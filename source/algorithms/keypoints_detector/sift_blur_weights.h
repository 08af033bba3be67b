#pragma once

#include <cstddef>
#include <vector>

namespace kestrivan::algorithms::keypoints_detector {

// Largest Gaussian kernel the blur passes take: 128 weights (512 bytes).
inline constexpr std::size_t kMaximumBlurWeights = 128;

// Normalised 1-D Gaussian of standard deviation sigma, radius ceil(4 sigma)
// (at least 1), 2 radius + 1 weights. Each weight is computed in double,
// stored as float, and divided by the double sum of the unrounded values.
// A radius above 64 (sigma > 16, or sigma not a number) is cut to 64: the
// 129 weights are more than any blur takes, so the caller's size check fails.
std::vector<float> siftGaussianBlurWeights(float sigma);

}  // namespace kestrivan::algorithms::keypoints_detector
