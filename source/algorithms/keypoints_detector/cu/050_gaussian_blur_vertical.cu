// Stage 050: the vertical pass of the separable Gaussian blur, border replicated.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_pyramid_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void gaussian_blur_vertical_kernel(const float* src, float* dst, const float* weights, int radius,
                                              int width, int height, int stride) {
    const long long n = static_cast<long long>(width) * height;
    for (long long i = gridStrideFirst(); i < n; i += gridStrideStep()) {
        const int y = static_cast<int>(i / width);
        const int x = static_cast<int>(i - static_cast<long long>(y) * width);
        dst[static_cast<long long>(y) * stride + x] =
            sift_math::blurVerticalAt(src, stride, weights, radius, height, x, y);
    }
}

}  // namespace

void gaussianBlurVertical(const float* src, float* dst, const float* weights, int radius, int width, int height,
                          int stride_bytes) {
    const sift_launch::LaunchShape shape = sift_launch::blurLaunch(radius, width, height);
    if (shape.blocks == 0) {
        return;
    }
    gaussian_blur_vertical_kernel<<<shape.blocks, shape.threads>>>(src, dst, weights, radius, width, height,
                                                                   stride_bytes / 4);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
