#include "algorithms/keypoints_detector/cuda/cuda_sift_blur.h"

#include <vector>

#include "algorithms/keypoints_detector/cuda/cuda_sift_device.h"
#include "algorithms/keypoints_detector/cuda/cuda_sift_kernels.h"
#include "algorithms/keypoints_detector/sift_blur_weights.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

void cuda_blur_to_device(const float* src, float* dst, float* temp, float* weights, int width, int height,
                         float sigma) {
    const std::vector<float> kernel = siftGaussianBlurWeights(sigma);
    RASSERT(kernel.size() <= 128U, kernel.size(), sigma);
    const int radius = static_cast<int>(kernel.size() / 2);
    copy_to_device(weights, kernel.data(), kernel.size() * sizeof(float));
    const int stride_bytes = 4 * width;
    gaussianBlurHorizontal(src, temp, weights, radius, width, height, stride_bytes);
    gaussianBlurVertical(temp, dst, weights, radius, width, height, stride_bytes);
    sync_device();
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
