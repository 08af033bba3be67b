// Stage 060: one difference-of-Gaussians level, upper minus lower.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_pyramid_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void build_dog_kernel(const float* lower, const float* upper, float* dst, int width, int height,
                                 int stride) {
    const long long n = static_cast<long long>(width) * height;
    for (long long i = gridStrideFirst(); i < n; i += gridStrideStep()) {
        const long long y = i / width;
        const long long at = y * stride + (i - y * width);
        dst[at] = sift_math::differenceOfGaussians(lower[at], upper[at]);
    }
}

}  // namespace

void buildDog(const float* lower, const float* upper, float* dst, int width, int height, int stride_bytes) {
    const sift_launch::LaunchShape shape = sift_launch::imageLaunch(width, height);
    if (shape.blocks == 0) {
        return;
    }
    build_dog_kernel<<<shape.blocks, shape.threads>>>(lower, upper, dst, width, height, stride_bytes / 4);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
