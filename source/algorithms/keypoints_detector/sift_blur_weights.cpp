#include "algorithms/keypoints_detector/sift_blur_weights.h"

#include <algorithm>
#include <cmath>

namespace kestrivan::algorithms::keypoints_detector {

std::vector<float> siftGaussianBlurWeights(float sigma) {
    // The radius is taken in float, as the device sees sigma. Past the
    // largest kernel (and for a sigma that is not a number) it stops at 64:
    // the 129 weights are then one more than any blur pass takes, which the
    // caller refuses, without building a huge kernel first.
    const float wanted = std::ceil(4.0F * sigma);
    const int radius = wanted <= 64.0F ? std::max(1, static_cast<int>(wanted)) : 64;
    std::vector<float> weights(static_cast<std::size_t>(2 * radius + 1));
    double sum = 0.0;
    for (int i = -radius; i <= radius; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(sigma);
        const double value = std::exp(-0.5 * t * t);
        weights[static_cast<std::size_t>(i + radius)] = static_cast<float>(value);
        sum += value;
    }
    for (float& weight : weights) {
        weight = static_cast<float>(static_cast<double>(weight) / sum);
    }
    return weights;
}

}  // namespace kestrivan::algorithms::keypoints_detector
