// Stage 130: gradient magnitude and angle of one Gaussian level.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_orientation_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void compute_gradients_kernel(const float* image, float* grad_mag, float* grad_angle, int width,
                                         int height) {
    const long long n = static_cast<long long>(width) * height;
    for (long long i = gridStrideFirst(); i < n; i += gridStrideStep()) {
        const int y = static_cast<int>(i / width);
        const int x = static_cast<int>(i - static_cast<long long>(y) * width);
        const sift_math::Gradient g = sift_math::gradientAt(image, width, height, x, y);
        grad_mag[i] = g.magnitude;
        grad_angle[i] = g.angle;
    }
}

}  // namespace

void computeGradients(const float* image, float* grad_mag, float* grad_angle, int width, int height) {
    const sift_launch::LaunchShape shape = sift_launch::imageLaunch(width, height);
    if (shape.blocks == 0) {
        return;
    }
    compute_gradients_kernel<<<shape.blocks, shape.threads>>>(image, grad_mag, grad_angle, width, height);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
