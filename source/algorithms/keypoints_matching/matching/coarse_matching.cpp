#include "algorithms/keypoints_matching/matching/coarse_matching.h"

#include <cstddef>
#include <iostream>
#include <limits>
#include <optional>
#include <syncstream>

#include "algorithms/keypoints_matching/matching/approximate_cluster_settings.h"
#include "algorithms/keypoints_matching/matching/class_separated_matching.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using CandidatePairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The batch and class passes run the stage again with no devices, so they
// take the class-separated or direct path on the thread they run on.
GpuWorkerExecutionConfig nestedExecution() { return GpuWorkerExecutionConfig{}; }

std::vector<PairwiseMatches> matchCoarseParallel(const std::vector<ImageMatchingData>& features,
                                                 const CandidatePairs& candidate_pairs, const MatchingConfig& config,
                                                 bool use_bucket_candidate_admission,
                                                 const GpuWorkerExecutionConfig& execution,
                                                 std::vector<GpuStageWorkerTelemetry>* telemetry) {
    detail::ParallelPairExecutionResult<std::vector<PairwiseMatches>> executed =
        detail::runParallelGpuPairBatches<std::vector<PairwiseMatches>>(
            "coarse_matching", GpuWorkerProgressStage::CoarseMatching, candidate_pairs.size(), execution,
            [&](detail::ParallelPairBatchRange range) {
                const CandidatePairs batch_pairs(candidate_pairs.begin() + static_cast<std::ptrdiff_t>(range.begin),
                                                 candidate_pairs.begin() + static_cast<std::ptrdiff_t>(range.end));
                return matchCoarse(features, batch_pairs, config, use_bucket_candidate_admission, nestedExecution(),
                                   nullptr);
            },
            [&](std::size_t pair_index) -> std::uint64_t {
                const std::pair<std::uint64_t, std::uint64_t>& pair = candidate_pairs.at(pair_index);
                const ImageMatchingData& image_a = features.at(static_cast<std::size_t>(pair.first));
                const ImageMatchingData& image_b = features.at(static_cast<std::size_t>(pair.second));
                if (image_a.descriptors_binary_packed.empty()) {
                    return 0U;
                }
                return detail::checkedPairWorkUnits(image_a.descriptors_binary_packed.size(),
                                                    image_b.descriptors_binary_packed.size());
            });

    std::vector<PairwiseMatches> output;
    output.reserve(candidate_pairs.size());
    for (std::optional<std::vector<PairwiseMatches>>& batch : executed.ordered_results) {
        if (!batch.has_value()) {
            continue;
        }
        for (PairwiseMatches& record : *batch) {
            output.push_back(std::move(record));
        }
    }
    if (telemetry != nullptr && !executed.worker_telemetry.empty()) {
        telemetry->insert(telemetry->end(), executed.worker_telemetry.begin(), executed.worker_telemetry.end());
    }
    return output;
}

std::vector<PairwiseMatches> matchCoarseDirect(const std::vector<ImageMatchingData>& features,
                                               const CandidatePairs& candidate_pairs, const MatchingConfig& config,
                                               bool use_bucket_candidate_admission) {
    // One batched bucket call for all pairs. It manages its own batch
    // workspace, so this stage holds none around it (workspaces do not nest).
    std::vector<BasicMatchSets> bucket_match_sets;
    if (use_bucket_candidate_admission) {
        bucket_match_sets = matchUnguidedHammingBasicBucketBatch(features, candidate_pairs, config.ratio_test);
        RASSERT(bucket_match_sets.size() == candidate_pairs.size(), bucket_match_sets.size(),
                candidate_pairs.size());
    }

    const char* const candidate_policy = use_bucket_candidate_admission ? "bucket_membership_intersection" : "dense";
    std::osyncstream(std::cout) << "[coarse-matching] candidate_policy=" << candidate_policy << " pair_count=" << candidate_pairs.size()
              << " ratio_test=" << config.ratio_test << '\n';

    std::uint64_t directional_candidate_count = 0;
    std::vector<std::vector<KeypointMatch>> matches_by_pair(candidate_pairs.size());
    for (std::size_t i = 0; i < candidate_pairs.size(); ++i) {
        const std::uint64_t img_idx_a = candidate_pairs[i].first;
        const std::uint64_t img_idx_b = candidate_pairs[i].second;
        RASSERT(img_idx_a < features.size() && img_idx_b < features.size(), img_idx_a, img_idx_b, features.size());
        const ImageMatchingData& img_a = features[static_cast<std::size_t>(img_idx_a)];
        const ImageMatchingData& img_b = features[static_cast<std::size_t>(img_idx_b)];
        if (img_a.descriptorCount() == 0U || img_b.descriptorCount() == 0U) {
            continue;
        }
        if (use_bucket_candidate_admission) {
            BasicMatchSets& match_set = bucket_match_sets[i];
            RASSERT(match_set.directional_candidate_count <=
                        std::numeric_limits<std::uint64_t>::max() - directional_candidate_count,
                    match_set.directional_candidate_count, directional_candidate_count);
            directional_candidate_count += match_set.directional_candidate_count;
            matches_by_pair[i] = std::move(match_set.reciprocal_matches);
        } else {
            RASSERT(img_b.descriptorCount() <= std::numeric_limits<std::uint64_t>::max() / 2U &&
                        img_a.descriptorCount() <=
                            std::numeric_limits<std::uint64_t>::max() / (2U * img_b.descriptorCount()),
                    img_a.descriptorCount(), img_b.descriptorCount());
            // Both directions of the mutual check compare every row with every row.
            const std::uint64_t pair_candidates = 2U * static_cast<std::uint64_t>(img_a.descriptorCount()) *
                                                  static_cast<std::uint64_t>(img_b.descriptorCount());
            RASSERT(pair_candidates <= std::numeric_limits<std::uint64_t>::max() - directional_candidate_count,
                    pair_candidates, directional_candidate_count);
            directional_candidate_count += pair_candidates;
            matches_by_pair[i] = matchUnguidedHamming(img_a, img_b, true, config.ratio_test);
        }
    }

    std::vector<std::vector<KeypointMatch>> verified_by_pair = filterApproximateClustersBatch(
        features, candidate_pairs, matches_by_pair, config.min_verified_inliers, approximateClusterSettingsOf(config));
    RASSERT(verified_by_pair.size() == candidate_pairs.size(), verified_by_pair.size(), candidate_pairs.size());

    std::vector<PairwiseMatches> output;
    output.reserve(candidate_pairs.size());
    for (std::size_t i = 0; i < candidate_pairs.size(); ++i) {
        // A pair the filter emptied stays, so callers see it was tried.
        if (matches_by_pair[i].empty()) {
            continue;
        }
        PairwiseMatches record;
        record.image_index_a = static_cast<std::size_t>(candidate_pairs[i].first);
        record.image_index_b = static_cast<std::size_t>(candidate_pairs[i].second);
        record.matches = std::move(verified_by_pair[i]);
        record.selection_score = -1;
        record.fiducial_correspondence_count = 0;
        record.distinct_fiducial_tag_count = 0;
        record.effective_support = 0;
        record.accepted = config.min_verified_inliers <= 0 ||
                          record.matches.size() >= static_cast<std::size_t>(config.min_verified_inliers);
        output.push_back(std::move(record));
    }

    std::osyncstream(std::cout) << "[coarse-matching-diagnostics] candidate_policy=" << candidate_policy
              << " directional_candidates=" << directional_candidate_count << " output_pairs=" << output.size()
              << '\n';
    return output;
}

}  // namespace

std::vector<PairwiseMatches> matchCoarse(const std::vector<ImageMatchingData>& features,
                                         const CandidatePairs& candidate_pairs, const MatchingConfig& config,
                                         bool use_bucket_candidate_admission,
                                         const GpuWorkerExecutionConfig& execution,
                                         std::vector<GpuStageWorkerTelemetry>* telemetry) {
    if (features.empty() || candidate_pairs.empty()) {
        return {};
    }
    if (!execution.devices.empty()) {
        return matchCoarseParallel(features, candidate_pairs, config, use_bucket_candidate_admission, execution,
                                   telemetry);
    }
    if (config.same_class) {
        RASSERT(!use_bucket_candidate_admission);
        MatchingConfig pass_config = config;
        pass_config.same_class = false;
        return matchSeparatedClasses(
            ClassMatchingStage::Coarse, features, candidate_pairs, config.min_verified_inliers,
            [&candidate_pairs, &pass_config](const ClassMatchingPass& pass) {
                return matchCoarse(pass.features, candidate_pairs, pass_config, false, nestedExecution(), nullptr);
            },
            {}, {});
    }
    return matchCoarseDirect(features, candidate_pairs, config, use_bucket_candidate_admission);
}

}  // namespace kestrivan::algorithms
