#pragma once

#include <cstdint>

namespace kestrivan::domain {

// One detected keypoint as the keypoint packs carry it.
struct KeypointRecord {
    float x = 0.0F;
    float y = 0.0F;
    float scale = 0.0F;
    float orientation = 0.0F;
    float response = 0.0F;
    // Robust colour of the keypoint's neighbourhood, each within [0, 1].
    float robustR = 0.0F;
    float robustG = 0.0F;
    float robustB = 0.0F;
    std::int32_t octave = 0;
    std::uint32_t semanticFlags = 0;
};

}  // namespace kestrivan::domain
