#include "base/gpu/hamming_cluster_filter_cuda.h"

#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu {

ApproximateGridClusterMaskResult approximateGridClusterMasksBidirectionalCuda(
    const ClusterMatchPoint* source_match_points, const ClusterMatchPoint* target_match_points,
    std::uint64_t match_count, const ApproximateGridClusterConfig& config) {
    ApproximateGridClusterMaskResult result;
    result.backend = "cuda_approx_grid_cluster_k" + std::to_string(config.neighbor_count);
    RASSERT(source_match_points != nullptr || match_count == 0U, "CUDA cluster source points are null");
    RASSERT(target_match_points != nullptr || match_count == 0U, "CUDA cluster target points are null");
    RASSERT(config.source_image_width > 0 && config.source_image_height > 0 && config.target_image_width > 0 &&
                config.target_image_height > 0,
            "CUDA cluster image dimensions are invalid");
    RASSERT(config.source_cell_size > 0 && config.target_cell_size > 0, "CUDA cluster cell sizes are invalid");
    RASSERT(config.cell_radius >= 0, "CUDA cluster cell radius is negative");
    RASSERT(config.neighbor_count == 5, "CUDA cluster wrapper currently mirrors the legacy K5 filter only");
    RASSERT(config.min_support > 0 && config.min_support <= config.neighbor_count, "CUDA cluster min support is invalid");
    result.forward_mask.assign(static_cast<std::size_t>(match_count), 0U);
    result.reverse_mask.assign(static_cast<std::size_t>(match_count), 0U);
    if (match_count == 0U) {
        result.executed = true;
        return result;
    }
    result.executed = cuda_detail::runClusterFilterPair(source_match_points, target_match_points, match_count, config,
                                                        result.forward_mask, result.reverse_mask, &result.error);
    return result;
}

ApproximateGridClusterMaskBatchResult approximateGridClusterMasksBidirectionalBatchCuda(
    const ApproximateGridClusterJob* jobs, std::size_t job_count) {
    ApproximateGridClusterMaskBatchResult result;
    result.backend = "cuda_approx_grid_cluster_k5_mask_batch";
    RASSERT(jobs != nullptr && job_count > 0U, "CUDA cluster mask batch is empty");
    result.executed = cuda_detail::runClusterFilterBatch(jobs, job_count, result.kept_masks, &result.error);
    return result;
}

ApproximateGridClusterCountBatchResult approximateGridClusterCountsBidirectionalBatchCuda(
    const ApproximateGridClusterJob* jobs, std::size_t job_count) {
    ApproximateGridClusterCountBatchResult result;
    result.backend = "cuda_approx_grid_cluster_k5_batch";
    RASSERT(jobs != nullptr && job_count > 0U, "CUDA cluster batch is empty");
    std::vector<std::vector<std::uint32_t>> kept_masks;
    result.executed = cuda_detail::runClusterFilterBatch(jobs, job_count, kept_masks, &result.error);
    if (result.executed) {
        result.kept_counts.reserve(kept_masks.size());
        for (const std::vector<std::uint32_t>& mask : kept_masks) {
            std::uint32_t kept = 0;
            for (const std::uint32_t word : mask) {
                kept += word != 0U ? 1U : 0U;
            }
            result.kept_counts.push_back(kept);
        }
    }
    return result;
}

}  // namespace kestrivan::base::gpu
