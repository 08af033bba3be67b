// Stage 070: the extremum flag of every pixel of one DoG level.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_pyramid_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void detect_extrema_flags_kernel(const float* previous, const float* centre, const float* next,
                                            std::uint8_t* flags, float threshold, int width, int height,
                                            int stride) {
    const long long n = static_cast<long long>(width) * height;
    for (long long i = gridStrideFirst(); i < n; i += gridStrideStep()) {
        const int y = static_cast<int>(i / width);
        const int x = static_cast<int>(i - static_cast<long long>(y) * width);
        flags[i] = sift_math::extremumFlagAt(previous, centre, next, stride, threshold, width, height, x, y);
    }
}

}  // namespace

void detectExtremaFlags(const float* previous_dog, const float* centre_dog, const float* next_dog,
                        std::uint8_t* flags, float threshold, int width, int height, int stride_bytes) {
    const sift_launch::LaunchShape shape = sift_launch::imageLaunch(width, height);
    if (shape.blocks == 0) {
        return;
    }
    detect_extrema_flags_kernel<<<shape.blocks, shape.threads>>>(previous_dog, centre_dog, next_dog, flags,
                                                                 threshold, width, height, stride_bytes / 4);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
