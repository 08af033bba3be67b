#pragma once

// Host side of the approximate grid cluster filter: the cell grid of one
// image over its match points, and the concatenated arrays a batch of image
// pairs is uploaded as. Shared by the CUDA and Vulkan back ends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/gpu/hamming_cluster_filter_types.h"

namespace kestrivan::base::gpu {

// Builds the grid of an image of width x height pixels with square cells of
// cell_size pixels: ceil(width / cell_size) x ceil(height / cell_size) cells
// (at least one each way), every point counted in the cell of its truncated
// coordinates (clamped into the grid), offsets as the exclusive prefix sum
// of the counts, and the point indices grouped by cell in index order.
// Returns false with an empty grid and the reason in *error (when not null):
// "CUDA cluster grid dimensions are invalid" or "CUDA cluster grid cell
// count exceeds uint32".
bool buildClusterCellGrid(const ClusterMatchPoint* points, std::uint64_t point_count, std::int32_t width,
                          std::int32_t height, std::int32_t cell_size, ClusterCellGrid& grid, std::string* error);

// A batch of image pairs as concatenated arrays, in job order: points of
// both images, each grid's offsets, counts and indices, and one device job
// record per pair that places it in these arrays.
struct ClusterBatchUpload {
    std::vector<ClusterMatchPoint> source_points;
    std::vector<ClusterMatchPoint> target_points;
    std::vector<std::uint32_t> source_offsets;
    std::vector<std::uint32_t> source_counts;
    std::vector<std::uint32_t> source_indices;
    std::vector<std::uint32_t> target_offsets;
    std::vector<std::uint32_t> target_counts;
    std::vector<std::uint32_t> target_indices;
    std::vector<cuda_detail::DeviceClusterBatchJob> jobs;
    std::uint64_t largest_match_count = 0;
};

enum class ClusterBatchStatus {
    Ok,
    // A job with no matches, null points, a bad size, radius, neighbour count
    // or support, or more than 2^32 - 1 points in all.
    InvalidJob,
    // A grid could not be built; its reason is in the error text.
    InvalidGrid,
    // A concatenated offsets or indices array outgrew 32-bit positions.
    ArraysTooLarge,
};

// Validates every job (all or nothing) and concatenates the batch.
ClusterBatchStatus buildClusterBatchUpload(const ApproximateGridClusterJob* jobs, std::size_t job_count,
                                           ClusterBatchUpload& upload, std::string* grid_error);

// True when a job's configuration is one the filter supports.
bool isValidClusterConfig(const ApproximateGridClusterConfig& config);

// Cuts a batch's concatenated keep mask into one mask per job.
std::vector<std::vector<std::uint32_t>> splitClusterBatchMask(const ClusterBatchUpload& upload,
                                                              const std::vector<std::uint32_t>& mask);

}  // namespace kestrivan::base::gpu
