#pragma once

// What SIFT detection produces: keypoint records and their fp16 descriptor
// rows, two parallel lists where row i describes keypoint i.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrivan::algorithms {

// Position in pixels of the image passed to detection (x to the right, y
// down), scale (sigma) in those pixels, orientation in degrees, the signed
// DoG response (finite and non-zero from a back end), the robust colour
// (0..1 per channel, zero until the colour step fills it) and the octave.
struct SiftKeypoint {
    float x = 0.0F;
    float y = 0.0F;
    float scale = 0.0F;
    float orientation = 0.0F;
    float response = 0.0F;
    std::array<float, 3> robust_color_rgb{0.0F, 0.0F, 0.0F};
    std::int32_t octave = 0;
};
static_assert(sizeof(SiftKeypoint) == 36U, "keypoint records are copied as 36-byte rows");

inline constexpr std::size_t kSiftDescriptorDimension = 128U;

// IEEE 754 binary16 bit patterns, one per descriptor component.
using SiftDescriptorRow = std::array<std::uint16_t, kSiftDescriptorDimension>;
static_assert(sizeof(SiftDescriptorRow) == 256U);

// First the keypoints, second their descriptor rows; always equally long.
using SiftDetectionResult = std::pair<std::vector<SiftKeypoint>, std::vector<SiftDescriptorRow>>;

}  // namespace kestrivan::algorithms
