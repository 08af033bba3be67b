#include "base/gpu/hamming_guided_records.h"

#include <algorithm>
#include <cfloat>

namespace kestrivan::base::gpu {

std::vector<GuidedTrainTileAabb> buildTrainTileBounds(const CudaKeypoint* keypoints, std::size_t count) {
    constexpr std::size_t kTileRows = 16;
    std::vector<GuidedTrainTileAabb> boxes((count + kTileRows - 1) / kTileRows,
                                           GuidedTrainTileAabb{FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX});
    for (std::size_t i = 0; i < count; ++i) {
        GuidedTrainTileAabb& box = boxes[i / kTileRows];
        box.min_x = std::min(box.min_x, keypoints[i].x);
        box.max_x = std::max(box.max_x, keypoints[i].x);
        box.min_y = std::min(box.min_y, keypoints[i].y);
        box.max_y = std::max(box.max_y, keypoints[i].y);
    }
    return boxes;
}

}  // namespace kestrivan::base::gpu
