#pragma once

// Stage 180: the 128-value descriptor of one job per block. Each of the two
// instantiations lives in a source (and so a device module) of its own:
// shared atomics over all threads, or (FixedOrder) 32 lanes adding into
// private copies that are then summed lane by lane, which fixes the order of
// every addition.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_descriptor_math.h"
#include "algorithms/keypoints_detector/sift_math/sift_orientation_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

template <bool FixedOrder>
__global__ void build_descriptors_rootsift_kernel(const float* xs, const float* ys, const float* sigmas,
                                                  const float* angles, const float* grad_mag,
                                                  const float* grad_angle, float* descriptors, int job_count,
                                                  int width, int height, bool root_sift) {
    constexpr int kDimension = sift_math::kDescriptorDimension;
    constexpr int kLanes = sift_math::kHistogramLanes;
    constexpr int kEntries = FixedOrder ? kDimension * kLanes : kDimension;
    __shared__ float s_hist[kEntries];
    __shared__ sift_math::DescriptorWindow window;
    const int t = static_cast<int>(threadIdx.x);
    const long long j = blockIdx.x;
    if (j >= job_count) {
        return;
    }
    float* out = descriptors + static_cast<long long>(kDimension) * j;
    for (int i = t; i < kEntries; i += blockDim.x) {
        s_hist[i] = 0.0F;
    }
    if (t == 0) {
        window = sift_math::makeDescriptorWindow(xs[j], ys[j], sigmas[j], angles[j], width, height);
    }
    __syncthreads();
    if (!window.inside) {
        if (t == 0) {
            for (int i = 0; i < kDimension; ++i) {
                out[i] = 0.0F;
            }
        }
        return;
    }

    sift_math::DescriptorVote vote;
    if constexpr (FixedOrder) {
        if (t < kLanes) {
            for (long long s = t; s < window.sample_count; s += kLanes) {
                sift_math::descriptorSampleVote(window, s, grad_mag, grad_angle, width, height, vote);
                for (int c = 0; c < vote.count; ++c) {
                    float& entry = s_hist[kLanes * vote.bin[c] + t];
                    entry = fmaf(vote.value[c], vote.factor[c], entry);
                }
            }
        }
        __syncthreads();
        // Each bin's lane sum goes to the bin's first lane entry.
        if (t < kDimension) {
            float sum = 0.0F;
            for (int lane = 0; lane < kLanes; ++lane) {
                sum += s_hist[kLanes * t + lane];
            }
            s_hist[kLanes * t] = sum;
        }
    } else {
        for (long long s = t; s < window.sample_count; s += blockDim.x) {
            sift_math::descriptorSampleVote(window, s, grad_mag, grad_angle, width, height, vote);
            for (int c = 0; c < vote.count; ++c) {
                atomicAdd(&s_hist[vote.bin[c]], vote.value[c] * vote.factor[c]);
            }
        }
    }
    __syncthreads();

    if (t == 0) {
        float h[kDimension];
        for (int i = 0; i < kDimension; ++i) {
            h[i] = s_hist[FixedOrder ? kLanes * i : i];
        }
        sift_math::normalizeDescriptor(h, root_sift);
        for (int i = 0; i < kDimension; ++i) {
            out[i] = h[i];
        }
    }
}

// The launches of the two instantiations, one per source.
void launchDescriptorsAtomic(const sift_launch::LaunchShape& shape, const float* x, const float* y,
                             const float* sigma, const float* angle, const float* grad_mag, const float* grad_angle,
                             float* descriptors, int job_count, int width, int height, bool root_sift);
void launchDescriptorsFixedOrder(const sift_launch::LaunchShape& shape, const float* x, const float* y,
                                 const float* sigma, const float* angle, const float* grad_mag,
                                 const float* grad_angle, float* descriptors, int job_count, int width, int height,
                                 bool root_sift);

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
