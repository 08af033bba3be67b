#pragma once

// The basic matching stage: every listed image pair is matched densely (or,
// with bucket candidates, within shared buckets) on the GPU, keeping the
// ratio-test matches and the reciprocal subset, and scored by how many
// reciprocal matches survive the approximate grid cluster filter. The stage
// has no GPU code of its own; it composes the matching dispatch, the pair
// executor and the class-separated driver.

#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"

namespace kestrivan::algorithms {

struct BasicMatchingCandidateDiagnostics {
    // Descriptor comparisons made, both directions counted.
    std::uint64_t directional_candidate_count = 0;
};

// Pairs (first, second) with first < second < image count, strictly
// increasing. One record per pair whose two images both have descriptors,
// in pair order; records of pairs below min_verified_inliers are kept with
// accepted = false. An empty device list in `execution` runs on the calling
// thread's GPU execution API; otherwise the pairs are spread over the
// configured workers. Telemetry records are appended, never replaced.
std::vector<PairwiseMatches> matchBasicPairs(const std::vector<ImageMatchingData>& images,
                                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs,
                                             const MatchingConfig& config, BasicMatchingSearchPolicy search_policy,
                                             BasicMatchingCandidatePolicy candidate_policy,
                                             BasicMatchingCandidateDiagnostics* diagnostics,
                                             const GpuWorkerExecutionConfig& execution,
                                             std::vector<GpuStageWorkerTelemetry>* telemetry);

// Every pair of the image set, on the calling thread.
std::vector<PairwiseMatches> matchBasic(const std::vector<ImageMatchingData>& images, const MatchingConfig& config,
                                        BasicMatchingSearchPolicy search_policy,
                                        BasicMatchingCandidatePolicy candidate_policy,
                                        BasicMatchingCandidateDiagnostics* diagnostics);

}  // namespace kestrivan::algorithms
