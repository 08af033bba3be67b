#include "base/gpu/hamming_matcher_cuda.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/gpu/hamming_matcher_cuda_kernels.h"
#include "base/gpu/hamming_ratio_policy.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu {
namespace {

bool hasSecond(const Top2Match& top2) { return top2.best_index >= 0 && top2.second_distance != INT_MAX; }

bool passesRatio(const Top2Match& top2, double ratio_test) {
    return hasSecond(top2) && passesHammingRatioTest(top2.best_distance, top2.second_distance, ratio_test);
}

std::vector<HammingMatch>& appendMatch(std::vector<HammingMatch>& matches, std::size_t query, const Top2Match& top2) {
    matches.push_back({static_cast<std::int32_t>(query), top2.best_index, top2.best_distance});
    return matches;
}

}  // namespace

std::size_t rowBytes(int bit_count) {
    RASSERT(isSupportedBitCount(bit_count), "unsupported CUDA Hamming descriptor bit count");
    return static_cast<std::size_t>(bit_count) / 8U;
}

void validateDescriptorView(const BinaryDescriptorView& descriptors) {
    RASSERT(isSupportedBitCount(descriptors.bit_count), "CUDA Hamming descriptor bit count is unsupported");
    if (descriptors.descriptor_count > 0) {
        RASSERT(descriptors.packed_bytes != nullptr, "CUDA Hamming descriptor bytes are null");
    }
}

void validateCandidateView(const HammingCandidateView& candidates, std::size_t expected_query_count,
                           std::size_t expected_train_count) {
    RASSERT(candidates.query_count == expected_query_count, "CUDA Hamming candidate query count mismatch");
    if (expected_query_count > 0) {
        RASSERT(candidates.query_offsets != nullptr, "CUDA Hamming candidate offsets are null");
    }
    if (candidates.candidate_count > 0) {
        RASSERT(candidates.train_indices != nullptr, "CUDA Hamming candidate train indices are null");
    }
    RASSERT(expected_train_count <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            "CUDA Hamming candidate train count does not fit int indices");
}

HammingMatchResult matchBinaryDescriptorsCuda(const BinaryDescriptorView& query, const BinaryDescriptorView& train,
                                              const HammingMatchConfig& config) {
    validateDescriptorView(query);
    validateDescriptorView(train);
    RASSERT(query.bit_count == train.bit_count, "CUDA Hamming query/train bit counts differ");
    RASSERT(config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test),
            "CUDA Hamming ratio test is invalid");
    (void)rowBytes(query.bit_count);

    HammingMatchResult result;
    result.backend = "cuda_hamming_batch_" + std::to_string(query.bit_count);
    if (query.descriptor_count == 0 || train.descriptor_count == 0) {
        result.executed = true;
        return result;
    }
    std::vector<Top2Match> forward;
    std::vector<Top2Match> reverse;
    if (!computeDenseTop2(query.packed_bytes, query.descriptor_count, train.packed_bytes, train.descriptor_count,
                          query.bit_count, &forward, config.bidirectional ? &reverse : nullptr, &result.error)) {
        return result;
    }
    result.executed = true;
    for (std::size_t q = 0; q < forward.size(); ++q) {
        const Top2Match& best = forward[q];
        if (config.keep_forward_best && best.best_index >= 0) {
            appendMatch(result.forward_best, q, best);
        }
        if (!passesRatio(best, config.ratio_test)) {
            continue;
        }
        if (config.bidirectional) {
            appendMatch(result.ratio_matches, q, best);
            RASSERT(best.best_index >= 0 && static_cast<std::size_t>(best.best_index) < reverse.size(),
                    "CUDA Hamming reverse match index out of bounds");
            if (reverse[static_cast<std::size_t>(best.best_index)].best_index != static_cast<std::int32_t>(q)) {
                continue;
            }
        }
        appendMatch(result.matches, q, best);
    }
    return result;
}

HammingMatchResult matchBinaryDescriptorCandidatesCuda(const BinaryDescriptorView& query,
                                                       const BinaryDescriptorView& train,
                                                       const HammingCandidateView& forward_candidates,
                                                       const HammingCandidateView* reverse_candidates,
                                                       const HammingMatchConfig& config) {
    validateDescriptorView(query);
    validateDescriptorView(train);
    RASSERT(query.bit_count == train.bit_count, "CUDA guided Hamming query/train bit counts differ");
    RASSERT(config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test),
            "CUDA guided Hamming ratio test is invalid");
    validateCandidateView(forward_candidates, query.descriptor_count, train.descriptor_count);
    if (config.bidirectional) {
        RASSERT(reverse_candidates != nullptr, "CUDA guided Hamming reverse candidates are required");
        validateCandidateView(*reverse_candidates, train.descriptor_count, query.descriptor_count);
    }
    (void)rowBytes(query.bit_count);

    HammingMatchResult result;
    result.backend = "cuda_hamming_guided_match_" + std::to_string(query.bit_count);
    result.candidate_count = forward_candidates.candidate_count;
    if (query.descriptor_count == 0 || train.descriptor_count == 0) {
        result.executed = true;
        return result;
    }
    std::vector<Top2Match> forward;
    std::vector<Top2Match> reverse;
    const bool with_reverse = config.bidirectional;
    if (!computeCandidateTop2(
            query.packed_bytes, query.descriptor_count, train.packed_bytes, train.descriptor_count, query.bit_count,
            forward_candidates.query_offsets, forward_candidates.train_indices, forward_candidates.candidate_count,
            &forward, with_reverse ? reverse_candidates->query_offsets : nullptr,
            with_reverse ? reverse_candidates->train_indices : nullptr,
            with_reverse ? reverse_candidates->candidate_count : 0U, with_reverse ? &reverse : nullptr,
            &result.error)) {
        return result;
    }
    result.executed = true;
    for (std::size_t q = 0; q < forward.size(); ++q) {
        const Top2Match& best = forward[q];
        if (config.keep_forward_best && best.best_index >= 0) {
            appendMatch(result.forward_best, q, best);
        }
        if (!passesRatio(best, config.ratio_test)) {
            continue;
        }
        if (config.bidirectional) {
            RASSERT(best.best_index >= 0 && static_cast<std::size_t>(best.best_index) < reverse.size(),
                    "CUDA guided Hamming reverse match index out of bounds");
            // The reverse side must itself be a clear match, not only point back.
            const Top2Match& back = reverse[static_cast<std::size_t>(best.best_index)];
            if (!passesRatio(back, config.ratio_test) || back.best_index != static_cast<std::int32_t>(q)) {
                continue;
            }
        }
        appendMatch(result.matches, q, best);
    }
    return result;
}

bool isCudaHammingMatcherAvailable(std::string* error) {
    std::vector<Top2Match> forward;
    std::string text;
    if (computeDenseTop2(nullptr, 0, nullptr, 0, 128, &forward, nullptr, &text)) {
        return true;
    }
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

}  // namespace kestrivan::base::gpu
