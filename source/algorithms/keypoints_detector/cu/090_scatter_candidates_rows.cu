// Stage 090: flagged pixels into their row's bucket. Rows come out in order;
// the order inside a row follows thread timing.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void scatter_candidates_rows_kernel(const std::uint8_t* flags, std::int32_t* row_cursors,
                                               kernel_contract::PackedCandidate* candidates, int width,
                                               int height) {
    const long long n = static_cast<long long>(width) * height;
    for (long long i = gridStrideFirst(); i < n; i += gridStrideStep()) {
        const std::uint8_t flag = flags[i];
        if (flag != 0) {
            const int y = static_cast<int>(i / width);
            const int x = static_cast<int>(i - static_cast<long long>(y) * width);
            const int slot = atomicAdd(&row_cursors[y], 1);
            candidates[slot] = {x, y, flag};
        }
    }
}

}  // namespace

void scatterCandidatesRows(const std::uint8_t* flags, std::int32_t* row_cursors,
                           kernel_contract::PackedCandidate* candidates, int width, int height) {
    const sift_launch::LaunchShape shape = sift_launch::imageLaunch(width, height);
    if (shape.blocks == 0) {
        return;
    }
    scatter_candidates_rows_kernel<<<shape.blocks, shape.threads>>>(flags, row_cursors, candidates, width, height);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
