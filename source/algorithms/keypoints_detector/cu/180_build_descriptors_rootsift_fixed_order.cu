// Stage 180, fixed-order schedule (2): 32 lanes with private histograms.

#include "algorithms/keypoints_detector/cu/sift_descriptor_kernel.cuh"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

void launchDescriptorsFixedOrder(const sift_launch::LaunchShape& shape, const float* x, const float* y,
                                 const float* sigma, const float* angle, const float* grad_mag,
                                 const float* grad_angle, float* descriptors, int job_count, int width, int height,
                                 bool root_sift) {
    build_descriptors_rootsift_kernel<true><<<shape.blocks, shape.threads>>>(
        x, y, sigma, angle, grad_mag, grad_angle, descriptors, job_count, width, height, root_sift);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
