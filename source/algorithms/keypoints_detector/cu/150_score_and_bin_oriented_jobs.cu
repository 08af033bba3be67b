// Stage 150: one job per found orientation, slot 4k + m, with its spatial bin
// and priority key. Slots beyond a keypoint's orientation count are left
// untouched.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_job_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void score_and_bin_oriented_jobs_kernel(const float* kp_xy, const std::uint32_t* orient_counts,
                                                   const float* orient_values, float* job_x, float* job_y,
                                                   float* job_sigma, float* job_angle, float* job_response,
                                                   std::uint32_t* job_bins, std::uint64_t* job_sort_keys,
                                                   int keypoint_count, int width, int height) {
    const long long slots = 4LL * keypoint_count;
    for (long long j = gridStrideFirst(); j < slots; j += gridStrideStep()) {
        const long long k = j / 4;
        const std::uint32_t m = static_cast<std::uint32_t>(j - 4 * k);
        if (m >= orient_counts[k]) {
            continue;
        }
        const float x = kp_xy[4 * k];
        const float y = kp_xy[4 * k + 1];
        const float sigma = kp_xy[4 * k + 2];
        const float response = kp_xy[4 * k + 3];
        const std::uint32_t bin = sift_math::jobSpatialBin(x, y, width, height);
        job_x[j] = x;
        job_y[j] = y;
        job_sigma[j] = sigma;
        job_angle[j] = orient_values[j];
        job_response[j] = response;
        job_bins[j] = bin;
        job_sort_keys[j] = sift_math::jobSortKey(bin, x, y, sigma, response);
    }
}

}  // namespace

void scoreAndBinOrientedJobs(const float* kp_xy, const std::uint32_t* orient_counts, const float* orient_values,
                             float* job_x, float* job_y, float* job_sigma, float* job_angle, float* job_response,
                             std::uint32_t* job_bins, std::uint64_t* job_sort_keys, int keypoint_count, int width,
                             int height) {
    const sift_launch::LaunchShape shape = sift_launch::jobScoringLaunch(keypoint_count);
    if (shape.blocks == 0) {
        return;
    }
    score_and_bin_oriented_jobs_kernel<<<shape.blocks, shape.threads>>>(
        kp_xy, orient_counts, orient_values, job_x, job_y, job_sigma, job_angle, job_response, job_bins,
        job_sort_keys, keypoint_count, width, height);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
