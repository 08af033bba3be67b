#include "base/gpu/hamming_guided_cuda.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/gpu/hamming_guided_cuda_passes.h"
#include "base/gpu/hamming_guided_tile_rules.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu {

void validateKeypointView(const CudaKeypointView& keypoints, std::size_t expected_count) {
    RASSERT(keypoints.count == expected_count, "CUDA guided keypoint count mismatch");
    if (expected_count > 0) {
        RASSERT(keypoints.keypoints != nullptr, "CUDA guided keypoints are null");
    }
}

void validatePredictionView(const CudaGuidedHammingPredictionView& predictions, std::size_t expected_query_count) {
    RASSERT(predictions.query_count == expected_query_count, "CUDA guided prediction query count mismatch");
    RASSERT(predictions.predictions != nullptr, "CUDA guided predictions are null");
}

HammingMatchResult matchBinaryDescriptorsGuidedTilesCuda(const BinaryDescriptorView& query,
                                                         const BinaryDescriptorView& train,
                                                         const CudaGuidedHammingPredictionView& forward_predictions,
                                                         const CudaKeypointView& train_keypoints,
                                                         const CudaGuidedHammingPredictionView* reverse_predictions,
                                                         const CudaKeypointView* query_keypoints_for_reverse,
                                                         const HammingMatchConfig& config) {
    validateDescriptorView(query);
    validateDescriptorView(train);
    RASSERT(query.bit_count == train.bit_count, "CUDA guided tile Hamming query/train bit counts differ");
    RASSERT(config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test),
            "CUDA guided tile Hamming ratio test is invalid");
    RASSERT(config.max_angle_degrees >= 0.0f && std::isfinite(config.max_angle_degrees),
            "CUDA guided tile angle tolerance is invalid");
    validatePredictionView(forward_predictions, query.descriptor_count);
    validateKeypointView(train_keypoints, train.descriptor_count);
    if (config.bidirectional) {
        RASSERT(reverse_predictions != nullptr && query_keypoints_for_reverse != nullptr,
                "CUDA guided tile reverse inputs are required");
        validatePredictionView(*reverse_predictions, train.descriptor_count);
        validateKeypointView(*query_keypoints_for_reverse, query.descriptor_count);
    }
    (void)rowBytes(query.bit_count);

    HammingMatchResult result;
    result.backend = "cuda_hamming_guided_match_" + std::to_string(query.bit_count);
    if (query.descriptor_count == 0 || train.descriptor_count == 0) {
        result.executed = true;
        return result;
    }
    std::vector<Top2Match> forward;
    std::uint64_t forward_candidates = 0;
    if (!runGuidedTileTop2Direction(query.packed_bytes, query.descriptor_count, train.packed_bytes,
                                    train.descriptor_count, query.bit_count, forward_predictions.predictions,
                                    config.max_angle_degrees, train_keypoints.keypoints, &forward,
                                    &forward_candidates, &result.error)) {
        return result;
    }
    result.candidate_count = forward_candidates;
    std::vector<Top2Match> reverse;
    if (config.bidirectional) {
        std::uint64_t reverse_candidates = 0;
        if (!runGuidedTileTop2Direction(train.packed_bytes, train.descriptor_count, query.packed_bytes,
                                        query.descriptor_count, query.bit_count, reverse_predictions->predictions,
                                        config.max_angle_degrees, query_keypoints_for_reverse->keypoints, &reverse,
                                        &reverse_candidates, &result.error)) {
            return result;
        }
        result.candidate_count += reverse_candidates;
    }
    result.executed = true;
    for (std::size_t q = 0; q < forward.size(); ++q) {
        const Top2Match& best = forward[q];
        if (!cuda_detail::passesGuidedCudaRatio(best, config.ratio_test)) {
            continue;
        }
        if (config.bidirectional) {
            RASSERT(best.best_index >= 0 && static_cast<std::size_t>(best.best_index) < reverse.size(),
                    "CUDA guided tile reverse match index out of bounds");
            const Top2Match& back = reverse[static_cast<std::size_t>(best.best_index)];
            if (!cuda_detail::passesGuidedCudaRatio(back, config.ratio_test) ||
                back.best_index != static_cast<std::int32_t>(q)) {
                continue;
            }
        }
        result.matches.push_back({static_cast<std::int32_t>(q), best.best_index, best.best_distance});
    }
    return result;
}

}  // namespace kestrivan::base::gpu
