// Stage 120: valid refined records into their row's bucket; rows in order,
// the order inside a row by thread timing.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_stable_compact_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void scatter_refined_keypoints_kernel(const kernel_contract::RefinedKeypointRecord* records,
                                                 std::int32_t* row_cursors,
                                                 kernel_contract::RefinedKeypointRecord* records_out,
                                                 int record_count, int rows) {
    for (long long i = gridStrideFirst(); i < record_count; i += gridStrideStep()) {
        const kernel_contract::RefinedKeypointRecord record = records[i];
        if (sift_math::stableKeepRefined(record, rows)) {
            const int slot = atomicAdd(&row_cursors[sift_math::truncToInt(record.y)], 1);
            records_out[slot] = record;
        }
    }
}

}  // namespace

void scatterRefinedKeypoints(const kernel_contract::RefinedKeypointRecord* records, std::int32_t* row_cursors,
                             kernel_contract::RefinedKeypointRecord* records_out, int record_count, int rows) {
    const sift_launch::LaunchShape shape = sift_launch::refinedRowsLaunch(record_count);
    if (shape.blocks == 0) {
        return;
    }
    scatter_refined_keypoints_kernel<<<shape.blocks, shape.threads>>>(records, row_cursors, records_out,
                                                                      record_count, rows);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
