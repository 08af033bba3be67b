#pragma once

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

// Separable Gaussian blur of a dense width x height float image: weights
// built on the host (siftGaussianBlurWeights) and uploaded into `weights`
// (a device buffer of 512 bytes), horizontal pass src -> temp, vertical pass
// temp -> dst, then a device synchronisation. A sigma needing more than 128
// weights (sigma > 15.75) fails the runtime check "kernel.size() <= 128U".
void cuda_blur_to_device(const float* src, float* dst, float* temp, float* weights, int width, int height,
                         float sigma);

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
