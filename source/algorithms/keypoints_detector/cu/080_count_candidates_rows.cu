// Stage 080: flagged pixels counted per row and in total.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void count_candidates_rows_kernel(const std::uint8_t* flags, std::int32_t* row_counts,
                                             std::int32_t* total, int width, int height) {
    const long long n = static_cast<long long>(width) * height;
    for (long long i = gridStrideFirst(); i < n; i += gridStrideStep()) {
        if (flags[i] != 0) {
            atomicAdd(&row_counts[i / width], 1);
            atomicAdd(total, 1);
        }
    }
}

}  // namespace

void countCandidatesRows(const std::uint8_t* flags, std::int32_t* row_counts, std::int32_t* total, int width,
                         int height) {
    const sift_launch::LaunchShape shape = sift_launch::imageLaunch(width, height);
    if (shape.blocks == 0) {
        return;
    }
    count_candidates_rows_kernel<<<shape.blocks, shape.threads>>>(flags, row_counts, total, width, height);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
