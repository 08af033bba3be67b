// Stage 180, shared-atomic schedules (0 and 1), and the stage's launcher.

#include "algorithms/keypoints_detector/cu/sift_descriptor_kernel.cuh"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

void launchDescriptorsAtomic(const sift_launch::LaunchShape& shape, const float* x, const float* y,
                             const float* sigma, const float* angle, const float* grad_mag, const float* grad_angle,
                             float* descriptors, int job_count, int width, int height, bool root_sift) {
    build_descriptors_rootsift_kernel<false><<<shape.blocks, shape.threads>>>(
        x, y, sigma, angle, grad_mag, grad_angle, descriptors, job_count, width, height, root_sift);
}

void buildDescriptorsRootsift(const float* x, const float* y, const float* sigma, const float* angle,
                              const float* grad_mag, const float* grad_angle, float* descriptors, int job_count,
                              int width, int height, bool root_sift, int histogram_schedule) {
    const sift_launch::LaunchShape shape = sift_launch::descriptorLaunch(job_count, histogram_schedule);
    if (shape.blocks == 0) {
        return;
    }
    if (histogram_schedule == 2) {
        launchDescriptorsFixedOrder(shape, x, y, sigma, angle, grad_mag, grad_angle, descriptors, job_count, width,
                                    height, root_sift);
    } else {
        launchDescriptorsAtomic(shape, x, y, sigma, angle, grad_mag, grad_angle, descriptors, job_count, width,
                                height, root_sift);
    }
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
