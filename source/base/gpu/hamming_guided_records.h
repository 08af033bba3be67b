#pragma once

// Records of guided Hamming matching that cross to the device on both back
// ends (little-endian, no padding), and the train tile bounds built from them.
// Kept within C++17: CUDA sources include it.

#include <cstddef>
#include <vector>

namespace kestrivan::base::gpu {

// One train keypoint.
struct CudaKeypoint {
    float x;
    float y;
    float scale;
    float angle_degrees;
};
static_assert(sizeof(CudaKeypoint) == 16, "CudaKeypoint is a 16-byte device record");

// Bounds of one tile of 16 consecutive train keypoints.
struct GuidedTrainTileAabb {
    float min_x;
    float max_x;
    float min_y;
    float max_y;
};
static_assert(sizeof(GuidedTrainTileAabb) == 16, "GuidedTrainTileAabb is a 16-byte device record");

// The predicted partner of one query row: a keypoint of the other image
// is a candidate when it lies within `radius` of (x, y), its scale in
// [min_scale, max_scale] and its orientation near angle_degrees. A radius
// not greater than 0 (or NaN) admits nothing.
struct CudaGuidedHammingPrediction {
    float x;
    float y;
    float radius;
    float angle_degrees;
    float min_scale;
    float max_scale;
};
static_assert(sizeof(CudaGuidedHammingPrediction) == 24, "CudaGuidedHammingPrediction is a 24-byte device record");

// Non-owning views; the caller keeps the storage alive for the call.
struct CudaKeypointView {
    const CudaKeypoint* keypoints = nullptr;
    std::size_t count = 0;
};

struct CudaGuidedHammingPredictionView {
    const CudaGuidedHammingPrediction* predictions = nullptr;
    std::size_t query_count = 0;
};

// One box per group of 16 consecutive keypoints (the last may be shorter),
// ceil(count / 16) boxes; a box starts inverted (FLT_MAX, -FLT_MAX, FLT_MAX,
// -FLT_MAX) and grows over its keypoints' x and y.
std::vector<GuidedTrainTileAabb> buildTrainTileBounds(const CudaKeypoint* keypoints, std::size_t count);

}  // namespace kestrivan::base::gpu
