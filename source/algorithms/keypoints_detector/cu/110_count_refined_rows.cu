// Stage 110: valid refined records counted per row of the input image and in total.

#include "algorithms/keypoints_detector/cu/sift_kernel_common.cuh"
#include "algorithms/keypoints_detector/sift_math/sift_stable_compact_math.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

__global__ void count_refined_rows_kernel(const kernel_contract::RefinedKeypointRecord* records,
                                          std::int32_t* row_counts, std::int32_t* total, int record_count,
                                          int rows) {
    for (long long i = gridStrideFirst(); i < record_count; i += gridStrideStep()) {
        const kernel_contract::RefinedKeypointRecord record = records[i];
        if (sift_math::stableKeepRefined(record, rows)) {
            atomicAdd(&row_counts[sift_math::truncToInt(record.y)], 1);
            atomicAdd(total, 1);
        }
    }
}

}  // namespace

void countRefinedRows(const kernel_contract::RefinedKeypointRecord* records, std::int32_t* row_counts,
                      std::int32_t* total, int record_count, int rows) {
    const sift_launch::LaunchShape shape = sift_launch::refinedRowsLaunch(record_count);
    if (shape.blocks == 0) {
        return;
    }
    count_refined_rows_kernel<<<shape.blocks, shape.threads>>>(records, row_counts, total, record_count, rows);
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
