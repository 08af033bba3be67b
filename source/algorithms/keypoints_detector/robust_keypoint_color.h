#pragma once

// Robust keypoint colours: a cone-weighted mean of the RGB pixels in a disc
// around each keypoint whose radius grows with its scale, so one stray pixel
// at the exact position does not decide the colour.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "base/image/image.h"

namespace kestrivan::algorithms {

using RgbView = base::image::ConstImageView<std::uint8_t, 3>;
using RobustKeypointColor = std::array<float, 3>;

// One point of the sampling pattern, in units of the sampling radius.
struct RobustColorSample {
    double dx = 0.0;
    double dy = 0.0;
    double weight = 0.0;
};

inline constexpr std::size_t kRobustKeypointColorSampleCount = 49U;

// The 9 x 9 lattice of step 0.25 on [-1, 1]^2 cut to the unit disc, row-major,
// each weighted 1 - distance (the rim at distance 1 weighs 0). Built once.
const std::vector<RobustColorSample>& robustColorSamplePattern();

// Red, green, blue in 0..1 of one keypoint, which must lie inside the image
// with a finite, positive scale.
RobustKeypointColor robustKeypointColor(const SiftKeypoint& keypoint, RgbView rgb);

// One colour per keypoint, in keypoint order, computed in parallel. When
// keypoints fail, all are still attempted and the first failure is rethrown.
std::vector<RobustKeypointColor> collectRobustKeypointColorRows(const std::vector<SiftKeypoint>& keypoints,
                                                                RgbView rgb);

// Writes the colours into the keypoints; on failure they stay unchanged.
void attachRobustKeypointColors(std::vector<SiftKeypoint>& keypoints, RgbView rgb);

}  // namespace kestrivan::algorithms
