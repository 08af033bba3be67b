#pragma once

// Coarse colour classes of keypoints (hue sectors, an achromatic class,
// optionally split by the sign of the DoG response) that let the matching
// stages compare only keypoints sharing a class.

#include <cstdint>

namespace kestrivan::algorithms {

// {0, false} is inactive: no classifier runs.
struct BasicColorBucketConfig {
    std::int32_t hue_n_bins = 0;          // hue sectors; 0 = no colour classes
    bool dog_response_sign_bins = false;  // split every class by the sign of the response
};

}  // namespace kestrivan::algorithms
