#pragma once

// The blur schedule of the SIFT scale space, shared by every back end so that
// their pyramids agree: the input is taken to carry blur 0.5 and octave
// levels step by 2^(1/3) from the base sigma 1.6.

#include <cmath>

namespace kestrivan::algorithms::keypoints_detector {

// Octave 0 level 0 blur: sqrt(1.6^2 - 0.5^2) brings the input to 1.6.
inline constexpr float kSiftBaseBlurSigma = 1.5198685F;
// 1.6 sqrt(2^(2/3) - 1) and 2^(1/3): the increments between the levels.
inline constexpr float kSiftLevelBlurSigma = 1.2262735F;
inline constexpr float kSiftLevelBlurStep = 1.2599211F;
// Sigma of the first DoG level's centre (flag level 0) in octave pixels: 1.6 x 2^(1/3).
inline constexpr float kSiftRefineBaseSigma = 2.0158737F;

// The blur that takes level - 1 of an octave to `level` (level >= 1):
// 1.6 sqrt(2^(2/3) - 1) 2^((level - 1) / 3).
inline float siftLevelBlurSigma(int level) {
    return kSiftLevelBlurSigma * std::pow(kSiftLevelBlurStep, static_cast<float>(level - 1));
}

}  // namespace kestrivan::algorithms::keypoints_detector
