#pragma once

// Fine matching: the pairs the coarse stage kept are matched again on the
// fine keypoints, each keypoint only against partners inside a search window
// that the coarse matches of the same pair predict.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "base/gpu/hamming_guided_records.h"

namespace kestrivan::algorithms {

// One guidance correspondence. The source side lies in the image whose
// keypoints are predicted, the target side in the other image. Positions in
// pixels, orientations in degrees.
struct FineGuidanceAnchor {
    double source_x = 0.0;
    double source_y = 0.0;
    double source_scale = 0.0;
    double source_orientation = 0.0;
    double target_x = 0.0;
    double target_y = 0.0;
    double target_scale = 0.0;
    double target_orientation = 0.0;
};

// The window of a keypoint nothing can be predicted for: anywhere, any
// scale, orientation 0.
inline constexpr base::gpu::CudaGuidedHammingPrediction kUnconstrainedGuidedPrediction{0.0F, 0.0F, 1e9F,
                                                                                         0.0F, 0.0F, 1e9F};

// Most anchors that vote on one prediction; larger neighbour counts act as this.
inline constexpr std::int32_t kMaxFineGuidanceNeighbors = 8;

// One search window per keypoint, in keypoint order. The min(neighbor_count,
// 8) anchors nearest to a keypoint in its own image vote: the window is
// centred on the target of the voter lying in the densest part of the
// voters' target cloud, with that cloud's local spread (at least
// `min_radius`) as radius; its orientation is the keypoint's plus the
// circular median of the voters' orientation changes; its scale range is the
// keypoint's scale times the lower and upper quartile of the voters' scale
// ratios, widened by `scale_tolerance` on both sides. Without anchors or
// with neighbor_count <= 0 every keypoint gets the unconstrained window.
std::vector<base::gpu::CudaGuidedHammingPrediction> buildFineGuidancePredictions(
    const std::vector<SiftKeypoint>& keypoints,
    const std::vector<FineGuidanceAnchor>& anchors,
    std::int32_t neighbor_count,
    float min_radius,
    double scale_tolerance);

// When a pair counts as found.
enum class FinePairAcceptance : std::int32_t {
    // Only pairs reaching min_verified_inliers are returned.
    Immediate = 0,
    // Every pair with a match is returned, flagged through `accepted`, so
    // that the union of the class passes can still reach the threshold.
    AfterClassUnion = 1,
};

// Guided matching of the candidate pairs on the fine keypoints, each pair
// guided by the guidance stage's matches of the same two images; then the
// optional bucket filter and the cluster filter. Pairs run on the GPU
// workers of `worker_config`, else on host threads (or serially) using the
// calling thread's GPU back end. Returned pairs keep candidate order.
std::vector<PairwiseMatches> matchFine(const std::vector<ImageMatchingData>& fine_features,
                                       const std::vector<ImageMatchingData>& guidance_features,
                                       const std::vector<PairwiseMatches>& guidance_matches,
                                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& candidate_pairs,
                                       const MatchingConfig& config, bool use_bucket_match_filter,
                                       const GpuWorkerExecutionConfig& worker_config,
                                       std::vector<GpuStageWorkerTelemetry>* telemetry,
                                       FinePairAcceptance acceptance);

// Host threads for the pairs without GPU workers: at most the pairs, the
// hardware threads and the configured count (or KESTRIVAN_FINE_PARALLEL_PAIRS,
// capped at 64); at least 1.
std::int32_t resolveFineParallelPairCount(std::uint64_t pair_count, std::int32_t configured_parallel_pairs);

// The same with the hardware concurrency given (0 = unknown).
std::int32_t resolveFineParallelPairCount(std::uint64_t pair_count, std::int32_t configured_parallel_pairs,
                                          unsigned hardware_threads);

// Removes the matches whose two keypoints share no basic bucket, keeping the
// order of the rest; returns how many went.
std::uint64_t filterFineReciprocalMatchesByBucketMembership(const ImageMatchingData& query,
                                                            const ImageMatchingData& train,
                                                            std::vector<KeypointMatch>& matches);

}  // namespace kestrivan::algorithms
