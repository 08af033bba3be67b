#include "algorithms/keypoints_matching/matching/basic_matching.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <syncstream>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching/approximate_cluster_settings.h"
#include "algorithms/keypoints_matching/matching/class_separated_matching.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

namespace {

using PairList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct SearchPolicyEntry {
    const char* name;
    // Dense directional passes one pair costs: the legacy form runs the
    // forward direction twice (once without, once with the mutual check).
    int directional_dense_passes_per_pair;
};

// Indexed by the policy value.
constexpr std::array<SearchPolicyEntry, 3> kSearchPolicies = {{
    {"legacy_duplicate_forward", 3},
    {"fused_forward_reverse", 2},
    {"batched_forward_reverse", 2},
}};

// Nested calls (per range, per class pass) run where they are called and
// never spread work again.
GpuWorkerExecutionConfig singleDeviceExecution() {
    GpuWorkerExecutionConfig execution;
    execution.gpu_workers_per_device = 1;
    execution.queue_capacity_per_worker = 4;
    return execution;
}

}  // namespace

std::vector<PairwiseMatches> matchBasicPairs(const std::vector<ImageMatchingData>& images, const PairList& pairs,
                                             const MatchingConfig& config, BasicMatchingSearchPolicy search_policy,
                                             BasicMatchingCandidatePolicy candidate_policy,
                                             BasicMatchingCandidateDiagnostics* diagnostics,
                                             const GpuWorkerExecutionConfig& execution,
                                             std::vector<GpuStageWorkerTelemetry>* telemetry) {
    if (images.empty()) {
        return {};
    }
    if (!execution.devices.empty()) {
        struct BatchResult {
            std::vector<PairwiseMatches> pair_matches;
            BasicMatchingCandidateDiagnostics diagnostics;
        };

        detail::ParallelPairExecutionResult<BatchResult> run = detail::runParallelGpuPairBatches<BatchResult>(
            "basic_matching", GpuWorkerProgressStage::BasicMatching, pairs.size(), execution,
            [&](const detail::ParallelPairBatchRange& range) {
                const PairList sub_pairs(pairs.begin() + static_cast<std::ptrdiff_t>(range.begin),
                                         pairs.begin() + static_cast<std::ptrdiff_t>(range.end));
                BatchResult batch;
                batch.pair_matches = matchBasicPairs(images, sub_pairs, config, search_policy, candidate_policy,
                                                     &batch.diagnostics, singleDeviceExecution(), nullptr);
                return batch;
            },
            [&](std::size_t position) {
                const auto& pair = pairs.at(position);
                return detail::checkedPairWorkUnits(images.at(pair.first).descriptors_binary_packed.size(),
                                                    images.at(pair.second).descriptors_binary_packed.size());
            });

        std::vector<PairwiseMatches> output;
        output.reserve(pairs.size());
        BasicMatchingCandidateDiagnostics combined;
        for (std::optional<BatchResult>& batch : run.ordered_results) {
            if (!batch.has_value()) {
                continue;
            }
            RASSERT(batch->diagnostics.directional_candidate_count <=
                        std::numeric_limits<std::uint64_t>::max() - combined.directional_candidate_count,
                    batch->diagnostics.directional_candidate_count, combined.directional_candidate_count);
            combined.directional_candidate_count += batch->diagnostics.directional_candidate_count;
            std::move(batch->pair_matches.begin(), batch->pair_matches.end(), std::back_inserter(output));
        }
        if (diagnostics != nullptr) {
            diagnostics->directional_candidate_count = combined.directional_candidate_count;
        }
        if (telemetry != nullptr) {
            std::move(run.worker_telemetry.begin(), run.worker_telemetry.end(), std::back_inserter(*telemetry));
        }
        return output;
    }
    if (config.same_class) {
        // Class passes carry no bucket masks.
        RASSERT(candidate_policy == BasicMatchingCandidatePolicy::Dense, static_cast<int>(candidate_policy));
        MatchingConfig pass_config = config;
        pass_config.same_class = false;
        if (diagnostics != nullptr) {
            diagnostics->directional_candidate_count = 0;
        }
        return matchSeparatedClasses(
            ClassMatchingStage::Basic, images, pairs, config.min_verified_inliers,
            [&](const ClassMatchingPass& pass) {
                BasicMatchingCandidateDiagnostics part;
                std::vector<PairwiseMatches> records = matchBasicPairs(
                    pass.features, pairs, pass_config, search_policy, candidate_policy, &part, singleDeviceExecution(),
                    nullptr);
                if (diagnostics != nullptr) {
                    RASSERT(part.directional_candidate_count <=
                                std::numeric_limits<std::uint64_t>::max() - diagnostics->directional_candidate_count,
                            part.directional_candidate_count, diagnostics->directional_candidate_count);
                    diagnostics->directional_candidate_count += part.directional_candidate_count;
                }
                return records;
            },
            {}, {});
    }
    RASSERT(std::is_sorted(pairs.cbegin(), pairs.cend()) && std::adjacent_find(pairs.cbegin(), pairs.cend()) == pairs.cend(),
            pairs.size());

    const auto search_value = static_cast<std::int32_t>(search_policy);
    const char* search_policy_name = nullptr;
    int directional_dense_passes_per_pair = 0;
    if (search_value >= 0 && static_cast<std::size_t>(search_value) < kSearchPolicies.size()) {
        search_policy_name = kSearchPolicies[static_cast<std::size_t>(search_value)].name;
        directional_dense_passes_per_pair =
            kSearchPolicies[static_cast<std::size_t>(search_value)].directional_dense_passes_per_pair;
    }
    RASSERT(search_policy_name != nullptr && directional_dense_passes_per_pair > 0, search_value);

    const char* candidate_policy_name = nullptr;
    if (candidate_policy == BasicMatchingCandidatePolicy::Dense) {
        candidate_policy_name = "dense";
    } else if (candidate_policy == BasicMatchingCandidatePolicy::BucketMembershipIntersection) {
        candidate_policy_name = "bucket_membership_intersection";
    }
    RASSERT(candidate_policy_name != nullptr && (candidate_policy == BasicMatchingCandidatePolicy::Dense ||
                                                 search_policy == BasicMatchingSearchPolicy::BatchedForwardReverse),
            static_cast<int>(candidate_policy), search_value);

    if (diagnostics != nullptr) {
        diagnostics->directional_candidate_count = 0;
    }
    const bool profile = basicMatchingProfileEnabled();
    if (profile) {
        resetBasicMatchingProfileCounters();
    }

    std::vector<PairwiseMatches> output;
    output.reserve(pairs.size());
    std::osyncstream(std::cout) << "[basic-matching] search_policy=" << search_policy_name
              << " candidate_policy=" << candidate_policy_name << " outputs=ratio_and_reciprocal"
              << " directional_dense_passes_per_pair=" << directional_dense_passes_per_pair
              << " pair_count=" << pairs.size() << " descriptor_bits=" << images.front().descriptor_bit_count
              << " ratio_test=" << config.ratio_test << " min_verified_inliers=" << config.min_verified_inliers
              << '\n';

    const base::gpu::ApproximateClusterSettings cluster_settings = approximateClusterSettingsOf(config);
    const bool batched = search_policy == BasicMatchingSearchPolicy::BatchedForwardReverse;
    std::vector<BasicMatchSets> batched_match_sets;
    std::vector<std::int32_t> batched_selection_scores;
    if (batched) {
        batched_match_sets = candidate_policy == BasicMatchingCandidatePolicy::BucketMembershipIntersection
                                 ? matchUnguidedHammingBasicBucketBatch(images, pairs, config.ratio_test)
                                 : matchUnguidedHammingBasicBatch(images, pairs, false, config.ratio_test);
        if (!batched_match_sets.empty()) {
            RASSERT(batched_match_sets.size() == pairs.size(), batched_match_sets.size(), pairs.size());
        }
        batched_selection_scores = scoreApproximateClustersBatchCuda(
            images, pairs, batched_match_sets, config.min_verified_inliers, cluster_settings);
        RASSERT(batched_selection_scores.size() == pairs.size(), batched_selection_scores.size(), pairs.size());
    }

    const std::size_t image_count = images.size();
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const std::uint64_t i = pairs[k].first;
        const std::uint64_t j = pairs[k].second;
        RASSERT(i < j && j < image_count, i, j, image_count);
        const ImageMatchingData& img_a = images[i];
        const ImageMatchingData& img_b = images[j];
        if (img_a.descriptorCount() == 0U || img_b.descriptorCount() == 0U) {
            continue;
        }

        BasicMatchSets basic_match_sets;
        switch (search_policy) {
            case BasicMatchingSearchPolicy::LegacyDuplicateForward:
                basic_match_sets.ratio_matches = matchUnguidedHamming(img_a, img_b, false, config.ratio_test);
                basic_match_sets.reciprocal_matches = matchUnguidedHamming(img_a, img_b, true, config.ratio_test);
                RASSERT(img_b.descriptorCount() <= std::numeric_limits<std::uint64_t>::max() / 2U &&
                            img_a.descriptorCount() <=
                                std::numeric_limits<std::uint64_t>::max() / (2U * img_b.descriptorCount()),
                        img_b.descriptorCount(), img_a.descriptorCount());
                basic_match_sets.directional_candidate_count =
                    2U * static_cast<std::uint64_t>(img_a.descriptorCount()) * img_b.descriptorCount();
                break;
            case BasicMatchingSearchPolicy::FusedForwardReverse:
                basic_match_sets = matchUnguidedHammingBasicSets(img_a, img_b, config.ratio_test);
                break;
            case BasicMatchingSearchPolicy::BatchedForwardReverse:
                basic_match_sets = std::move(batched_match_sets.at(k));
                break;
        }

        if (diagnostics != nullptr) {
            RASSERT(basic_match_sets.directional_candidate_count <=
                        std::numeric_limits<std::uint64_t>::max() - diagnostics->directional_candidate_count,
                    basic_match_sets.directional_candidate_count, diagnostics->directional_candidate_count);
            diagnostics->directional_candidate_count += basic_match_sets.directional_candidate_count;
        }

        std::int32_t score = 0;
        if (batched) {
            score = batched_selection_scores.at(k);
        } else {
            // Small pairs cannot reach acceptance through the filter anyway:
            // their reciprocal count is their score.
            const auto reciprocal = static_cast<std::int32_t>(basic_match_sets.reciprocal_matches.size());
            if (reciprocal < config.min_verified_inliers) {
                score = reciprocal;
            } else {
                score = static_cast<std::int32_t>(
                    filterApproximateClustersCuda(img_a, img_b, basic_match_sets.reciprocal_matches, cluster_settings)
                        .size());
            }
        }

        PairwiseMatches record;
        record.image_index_a = i;
        record.image_index_b = j;
        record.matches = std::move(basic_match_sets.ratio_matches);
        record.selection_score = score;
        record.fiducial_correspondence_count = 0;
        record.distinct_fiducial_tag_count = 0;
        record.effective_support = 0;
        record.accepted = static_cast<std::int32_t>(record.matches.size()) >= config.min_verified_inliers;
        output.push_back(std::move(record));
    }

    if (profile) {
        const BasicMatchingProfileCounters counters = basicMatchingProfileCounters();
        std::osyncstream(std::cout) << "[basic-matching-profile] search_policy=" << search_policy_name
                  << " flatten_calls=" << counters.flatten_calls << " flatten_bytes=" << counters.flatten_bytes
                  << " flatten_ms=" << static_cast<double>(counters.flatten_ns) / 1000000.0
                  << " backend_calls=" << counters.backend_calls
                  << " backend_ms=" << static_cast<double>(counters.backend_ns) / 1000000.0 << '\n';
    }
    return output;
}

std::vector<PairwiseMatches> matchBasic(const std::vector<ImageMatchingData>& images, const MatchingConfig& config,
                                        BasicMatchingSearchPolicy search_policy,
                                        BasicMatchingCandidatePolicy candidate_policy,
                                        BasicMatchingCandidateDiagnostics* diagnostics) {
    const std::size_t imageCount = images.size();
    if (imageCount >= 2U) {
        RASSERT(imageCount < 2U || imageCount - 1U <= std::numeric_limits<std::size_t>::max() / imageCount,
                imageCount);
    }
    PairList pairs;
    pairs.reserve(imageCount == 0U ? 0U : imageCount * (imageCount - 1U) / 2U);
    for (std::size_t i = 0; i < imageCount; ++i) {
        for (std::size_t j = i + 1U; j < imageCount; ++j) {
            pairs.emplace_back(i, j);
        }
    }
    return matchBasicPairs(images, pairs, config, search_policy, candidate_policy, diagnostics,
                           singleDeviceExecution(), nullptr);
}

}  // namespace kestrivan::algorithms
