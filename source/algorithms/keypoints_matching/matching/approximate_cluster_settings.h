#pragma once

// The cluster filter settings of a matching stage, taken from its
// configuration field by field, so the stages hand the filter one record
// instead of five loose numbers whose order could be confused.

#include "algorithms/keypoints_matching/matching_types.h"
#include "base/gpu/hamming_cluster_filter_types.h"

namespace kestrivan::algorithms {

inline base::gpu::ApproximateClusterSettings approximateClusterSettingsOf(const MatchingConfig& config) {
    base::gpu::ApproximateClusterSettings settings;
    settings.cluster_cell_size = config.cluster_cell_size;
    settings.approx_big_cluster_cell_radius = config.approx_big_cluster_cell_radius;
    settings.big_cluster_threshold = config.big_cluster_threshold;
    settings.gpu_min_support = config.gpu_min_support;
    settings.big_cluster_k = config.big_cluster_k;
    return settings;
}

}  // namespace kestrivan::algorithms
