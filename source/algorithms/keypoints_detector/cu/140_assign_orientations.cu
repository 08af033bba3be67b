// Stage 140: up to four orientations per keypoint from a 36-bin gradient
// histogram, one block per keypoint. The histogram schedule picks how the
// block accumulates: shared atomics over all threads (order of additions not
// fixed), or 32 lanes with private copies summed lane by lane (FixedOrder,
// repeatable).

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_orientation_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

constexpr int kBins = sift_math::kOrientationBins;
constexpr int kLanes = sift_math::kHistogramLanes;

template <bool FixedOrder>
__global__ void assign_orientations_kernel(const float* kp_xy, const float* grad_mag, const float* grad_angle,
                                           std::uint32_t* orient_counts, float* orient_values, int width,
                                           int height, float coordinate_divisor) {
    extern __shared__ float shared_hist[];
    __shared__ sift_math::OrientationWindow window;
    __shared__ float bins[kBins];
    const int t = static_cast<int>(threadIdx.x);
    const long long k = blockIdx.x;
    const int entries = FixedOrder ? kBins * kLanes : kBins;
    for (int i = t; i < entries; i += blockDim.x) {
        shared_hist[i] = 0.0F;
    }
    if (t == 0) {
        const float* kp = kp_xy + 4 * k;
        window = sift_math::makeOrientationWindow(kp[0], kp[1], kp[2], coordinate_divisor, width, height);
    }
    __syncthreads();

    sift_math::OrientationVote vote;
    if constexpr (FixedOrder) {
        if (t < kLanes) {
            for (int s = t; s < window.sample_count; s += kLanes) {
                if (sift_math::orientationSampleVote(window, s, grad_mag, grad_angle, width, vote)) {
                    shared_hist[kLanes * vote.bin0 + t] += vote.value0;
                    shared_hist[kLanes * vote.bin1 + t] += vote.value1;
                }
            }
        }
        __syncthreads();
        if (t < kBins) {
            float sum = 0.0F;
            for (int lane = 0; lane < kLanes; ++lane) {
                sum += shared_hist[kLanes * t + lane];
            }
            bins[t] = sum;
        }
    } else {
        for (int s = t; s < window.sample_count; s += blockDim.x) {
            if (sift_math::orientationSampleVote(window, s, grad_mag, grad_angle, width, vote)) {
                atomicAdd(&shared_hist[vote.bin0], vote.value0);
                atomicAdd(&shared_hist[vote.bin1], vote.value1);
            }
        }
        __syncthreads();
        for (int i = t; i < kBins; i += blockDim.x) {
            bins[i] = shared_hist[i];
        }
    }
    __syncthreads();

    if (t == 0) {
        float h[kBins];
        for (int i = 0; i < kBins; ++i) {
            h[i] = bins[i];
        }
        float found[sift_math::kMaximumOrientations];
        const int count = sift_math::orientationsFromHistogram(h, found);
        for (int m = 0; m < sift_math::kMaximumOrientations; ++m) {
            orient_values[4 * k + m] = found[m];
        }
        orient_counts[k] = static_cast<std::uint32_t>(count);
    }
}

}  // namespace

void assignOrientations(const float* kp_xy, const float* grad_mag, const float* grad_angle,
                        std::uint32_t* orient_counts, float* orient_values, int width, int height,
                        int keypoint_count, float coordinate_divisor, int histogram_schedule) {
    const sift_launch::LaunchShape shape = sift_launch::orientationLaunch(keypoint_count, histogram_schedule);
    if (shape.blocks == 0) {
        return;
    }
    if (histogram_schedule == 2) {
        assign_orientations_kernel<true><<<shape.blocks, shape.threads, shape.shared_bytes>>>(
            kp_xy, grad_mag, grad_angle, orient_counts, orient_values, width, height, coordinate_divisor);
    } else {
        assign_orientations_kernel<false><<<shape.blocks, shape.threads, shape.shared_bytes>>>(
            kp_xy, grad_mag, grad_angle, orient_counts, orient_values, width, height, coordinate_divisor);
    }
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
