// Stage 100: sub-pixel refinement, one thread per candidate; record i is
// written for candidate i, accepted or rejected.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_refine_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void refine_keypoints_kernel(sift_math::GaussianOctaveLevels levels,
                                        const kernel_contract::PackedCandidate* candidates,
                                        kernel_contract::RefinedKeypointRecord* records, int width, int height,
                                        int candidate_count, int layer, float coordinate_scale, float base_sigma,
                                        float edge_ratio, float contrast_threshold) {
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= candidate_count) {
        return;
    }
    const kernel_contract::PackedCandidate candidate = candidates[i];
    records[i] = sift_math::refineCandidate(levels, width, height, candidate.x, candidate.y, layer, coordinate_scale,
                                            base_sigma, edge_ratio, contrast_threshold);
}

}  // namespace

void refineKeypoints(const float* gaussian0, const float* gaussian1, const float* gaussian2, const float* gaussian3,
                     const float* gaussian4, const kernel_contract::PackedCandidate* candidates,
                     kernel_contract::RefinedKeypointRecord* records, int width, int height, int candidate_count,
                     int layer, float coordinate_scale, float base_sigma, float edge_ratio,
                     float contrast_threshold) {
    const sift_launch::LaunchShape shape = sift_launch::refineLaunch(candidate_count);
    if (shape.blocks == 0) {
        return;
    }
    const sift_math::GaussianOctaveLevels levels{{gaussian0, gaussian1, gaussian2, gaussian3, gaussian4}};
    refine_keypoints_kernel<<<shape.blocks, shape.threads>>>(levels, candidates, records, width, height,
                                                             candidate_count, layer, coordinate_scale, base_sigma,
                                                             edge_ratio, contrast_threshold);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
