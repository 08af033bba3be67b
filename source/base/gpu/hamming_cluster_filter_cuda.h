#pragma once

// CUDA approximate grid cluster filter: a match is kept when enough of its
// five nearest neighbouring matches (searched in a window of grid cells) are
// the same in both images, tested with either image first (forward and
// reverse). Argument errors are runtime checks and throw; CUDA and workspace
// failures come back with executed false and the reason.
//
// Device memory is the thread's cluster workspace (CudaClusterFilterWorkspace)
// when one is open, else a temporary workspace freed before returning.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/gpu/hamming_cluster_filter_types.h"

namespace kestrivan::base::gpu {

// One pair with separate forward and reverse masks. Label
// "cuda_approx_grid_cluster_k5". No matches: executed, no device touched.
ApproximateGridClusterMaskResult approximateGridClusterMasksBidirectionalCuda(
    const ClusterMatchPoint* source_match_points, const ClusterMatchPoint* target_match_points,
    std::uint64_t match_count, const ApproximateGridClusterConfig& config);

// Many pairs in one upload; per job one mask, non-zero where either
// direction passed. All or nothing. Label
// "cuda_approx_grid_cluster_k5_mask_batch".
ApproximateGridClusterMaskBatchResult approximateGridClusterMasksBidirectionalBatchCuda(
    const ApproximateGridClusterJob* jobs, std::size_t job_count);

// As the mask batch, returning per job the number of kept matches. Label
// "cuda_approx_grid_cluster_k5_batch".
ApproximateGridClusterCountBatchResult approximateGridClusterCountsBidirectionalBatchCuda(
    const ApproximateGridClusterJob* jobs, std::size_t job_count);

namespace cuda_detail {

// The drivers behind the entries (kernels file).
bool runClusterFilterPair(const ClusterMatchPoint* source_match_points, const ClusterMatchPoint* target_match_points,
                          std::uint64_t match_count, const ApproximateGridClusterConfig& config,
                          std::vector<std::uint32_t>& forward_mask, std::vector<std::uint32_t>& reverse_mask,
                          std::string* error);
bool runClusterFilterBatch(const ApproximateGridClusterJob* jobs, std::size_t job_count,
                           std::vector<std::vector<std::uint32_t>>& kept_masks, std::string* error);

}  // namespace cuda_detail
}  // namespace kestrivan::base::gpu
