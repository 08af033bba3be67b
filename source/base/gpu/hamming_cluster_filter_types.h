#pragma once

// Records of the approximate grid cluster filter: a geometric consistency
// test that keeps a match of an image pair when enough of its five nearest
// neighbouring matches in the source image are also among its five nearest
// in the target image. Shared by the CUDA and Vulkan back ends and their
// callers. Kept within C++17: CUDA sources include it.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::base::gpu {

// One keypoint position of a match, in pixels of its image.
struct ClusterMatchPoint {
    float x = 0.0F;
    float y = 0.0F;
};
static_assert(sizeof(ClusterMatchPoint) == 8, "a match point is two 32-bit floats");

// The only neighbour count the filter supports.
constexpr std::int32_t kClusterNeighborCount = 5;

// The filter's configuration for one image pair.
struct ApproximateGridClusterConfig {
    std::int32_t source_image_width = 0;
    std::int32_t source_image_height = 0;
    std::int32_t target_image_width = 0;
    std::int32_t target_image_height = 0;
    // Edge of the square grid cells, in pixels, per image.
    std::int32_t source_cell_size = 0;
    std::int32_t target_cell_size = 0;
    // Half width in cells of the searched window, (2r + 1) cells square.
    std::int32_t cell_radius = 0;
    std::int32_t neighbor_count = kClusterNeighborCount;
    // Shared neighbours a match needs, 1..neighbor_count.
    std::int32_t min_support = 1;
};

// One image pair of a batch; point i of both arrays belongs to match i.
struct ApproximateGridClusterJob {
    const ClusterMatchPoint* source_match_points = nullptr;
    const ClusterMatchPoint* target_match_points = nullptr;
    std::uint64_t match_count = 0;
    ApproximateGridClusterConfig config;
};

// The cluster settings of a matching stage, carried as one record so the
// cell radius (an integer) and the agreement threshold (a fraction) cannot
// trade places in a call: both convert silently, and a swapped pair would
// run with radius 0 and full support.
struct ApproximateClusterSettings {
    // > 0: cell edge in pixels for both images; <= 0: derived per image.
    std::int32_t cluster_cell_size = 0;
    // Grid search radius in cells, >= 0.
    std::int32_t approx_big_cluster_cell_radius = 1;
    // Fraction of the five neighbours that must agree when gpu_min_support
    // is not given, in (0, 1].
    double big_cluster_threshold = 0.5;
    // > 0: the required support; <= 0: derived from the threshold.
    std::int32_t gpu_min_support = -1;
    // Validated only (> 0); the neighbour count is always five.
    std::int32_t big_cluster_k = 11;
};

// Cells of one image's grid over the match points of that image, numbered
// row-major. Both dimensions are 0 when the build failed.
struct ClusterCellGrid {
    std::int32_t grid_width = 0;
    std::int32_t grid_height = 0;
    // Per cell: first entry in `indices`, number of entries.
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> counts;
    // Point indices grouped by cell; ascending within a cell, which fixes
    // the tie-break of equal distances.
    std::vector<std::uint32_t> indices;

    bool empty() const { return grid_width == 0 || grid_height == 0; }
    std::uint64_t cellCount() const {
        return static_cast<std::uint64_t>(grid_width) * static_cast<std::uint64_t>(grid_height);
    }
};

namespace cuda_detail {

// One image pair on the device, 56 bytes, read by the CUDA kernel and by the
// Vulkan batch program as fourteen 32-bit members. The job's offsets and
// indices stay job-relative; only the five offset fields place the job in
// the concatenated arrays.
struct DeviceClusterBatchJob {
    std::uint32_t point_offset;
    std::uint32_t match_count;
    std::uint32_t source_cell_offset;
    std::uint32_t source_index_offset;
    std::uint32_t target_cell_offset;
    std::uint32_t target_index_offset;
    std::int32_t source_grid_width;
    std::int32_t source_grid_height;
    std::int32_t target_grid_width;
    std::int32_t target_grid_height;
    float source_cell_size;
    float target_cell_size;
    std::int32_t cell_radius;
    std::uint32_t min_support;
};
static_assert(sizeof(DeviceClusterBatchJob) == 56, "DeviceClusterBatchJob is a 56-byte device record");

}  // namespace cuda_detail

// One pair: a word per match and direction, non-zero = passed.
struct ApproximateGridClusterMaskResult {
    bool executed = false;
    std::string backend;
    std::string error;
    std::vector<std::uint32_t> forward_mask;
    std::vector<std::uint32_t> reverse_mask;
};

// A batch: per job a word per match, non-zero = kept in either direction.
struct ApproximateGridClusterMaskBatchResult {
    bool executed = false;
    std::string backend;
    std::string error;
    std::vector<std::vector<std::uint32_t>> kept_masks;
};

// A batch: per job the number of kept matches.
struct ApproximateGridClusterCountBatchResult {
    bool executed = false;
    std::string backend;
    std::string error;
    std::vector<std::uint32_t> kept_counts;
};

}  // namespace kestrivan::base::gpu
