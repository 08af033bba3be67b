#pragma once

// Coarse matching: exact Hamming top-2 matches with a ratio test and a mutual
// check for every candidate pair, thinned by the approximate grid cluster
// filter. Runs over the GPU workers in batches of pairs, class-separated, or
// directly on the calling thread (the first two end in the last).

#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"

namespace kestrivan::algorithms {

// One record per pair that produced ratio-and-mutual matches, in pair order
// and orientation; `accepted` when the filtered matches reach
// config.min_verified_inliers. With bucket admission two keypoints are
// compared only when their bucket membership masks intersect.
std::vector<PairwiseMatches> matchCoarse(const std::vector<ImageMatchingData>& features,
                                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& candidate_pairs,
                                         const MatchingConfig& config, bool use_bucket_candidate_admission,
                                         const GpuWorkerExecutionConfig& execution,
                                         std::vector<GpuStageWorkerTelemetry>* telemetry);

}  // namespace kestrivan::algorithms
