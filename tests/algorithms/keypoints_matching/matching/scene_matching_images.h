#pragma once

// Matching input made from the seeded scene's keypoints with binary codes.

#include <cstdint>

#include "algorithms/keypoints_matching/matching_types.h"
#include "support/synthetic_scene.h"

namespace matching_test {

inline kestrivan::algorithms::ImageMatchingData sceneImage(const kestrivan::test_support::SceneImageFeatures& features,
                                                           std::uint64_t index, int width, int height, int bits) {
    kestrivan::algorithms::ImageMatchingData image;
    image.image_index = index;
    image.width = width;
    image.height = height;
    image.descriptor_bit_count = bits;
    image.descriptors_binary_packed = features.descriptors;
    for (const kestrivan::test_support::SceneKeypoint& k : features.keypoints) {
        kestrivan::algorithms::SiftKeypoint keypoint;
        keypoint.x = static_cast<float>(k.x);
        keypoint.y = static_cast<float>(k.y);
        keypoint.scale = static_cast<float>(k.scale);
        keypoint.orientation = static_cast<float>(k.orientation_degrees);
        image.keypoints.push_back(keypoint);
    }
    return image;
}

}  // namespace matching_test
