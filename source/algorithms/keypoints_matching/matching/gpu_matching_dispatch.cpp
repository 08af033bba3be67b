#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/rassert/rassert.h"

#ifdef KESTRIVAN_HAVE_CUDA
#include "base/gpu/hamming_matcher_cuda.h"
#endif

namespace kestrivan::algorithms {
namespace {

thread_local BasicMatchingProfileCounters profile_counters;

std::uint64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

base::gpu::HammingMatchResult matchOnThreadBackend(const base::gpu::BinaryDescriptorView& query,
                                                   const base::gpu::BinaryDescriptorView& train,
                                                   const base::gpu::HammingMatchConfig& config) {
    if (threadUsesVulkanMatching()) {
        return matchBinaryDescriptorsVulkan(query, train, config);
    }
#ifdef KESTRIVAN_HAVE_CUDA
    return base::gpu::matchBinaryDescriptorsCuda(query, train, config);
#else
    base::gpu::HammingMatchResult result;
    result.backend = "cuda_hamming_batch_" + std::to_string(query.bit_count);
    result.error = "the CUDA back end is not part of this build";
    return result;
#endif
}

// Flattens both images and runs one dense call on the thread's back end,
// feeding the profile counters when they are on.
base::gpu::HammingMatchResult denseMatch(const ImageMatchingData& query, const ImageMatchingData& train,
                                         std::uint64_t query_count, std::uint64_t train_count, bool bidirectional,
                                         double ratio_test) {
    const bool profile = basicMatchingProfileEnabled();
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::uint8_t> query_bytes = flattenDescriptors(query);
    const std::vector<std::uint8_t> train_bytes = flattenDescriptors(train);
    if (profile) {
        profile_counters.flatten_calls += 2;
        profile_counters.flatten_bytes += query_bytes.size() + train_bytes.size();
        profile_counters.flatten_ns += nanosecondsSince(t0);
    }

    const base::gpu::BinaryDescriptorView query_view{query_bytes.data(), query_count, query.descriptor_bit_count,
                                                     nullptr};
    const base::gpu::BinaryDescriptorView train_view{train_bytes.data(), train_count, train.descriptor_bit_count,
                                                     nullptr};
    base::gpu::HammingMatchConfig config;
    config.ratio_test = ratio_test;
    config.bidirectional = bidirectional;
    config.max_angle_degrees = 30.0F;
    config.keep_forward_best = false;

    const auto t1 = std::chrono::steady_clock::now();
    base::gpu::HammingMatchResult gpu_result = matchOnThreadBackend(query_view, train_view, config);
    if (profile) {
        profile_counters.backend_calls += 1;
        profile_counters.backend_ns += nanosecondsSince(t1);
    }
    RASSERT(gpu_result.executed, gpu_result.error);
    return gpu_result;
}

}  // namespace

std::vector<KeypointMatch> matchUnguidedHamming(const ImageMatchingData& query, const ImageMatchingData& train,
                                                bool bidirectional, double ratio_test) {
    const std::size_t query_count = query.descriptorCount();
    const std::size_t train_count = train.descriptorCount();
    RASSERT(query_count > 0U, query_count);
    RASSERT(train_count > 0U, train_count);
    RASSERT(query.descriptor_bit_count == train.descriptor_bit_count, query.descriptor_bit_count,
            train.descriptor_bit_count);
    const base::gpu::HammingMatchResult gpu_result =
        denseMatch(query, train, query_count, train_count, bidirectional, ratio_test);
    return toKeypointMatches(gpu_result.matches);
}

BasicMatchSets matchUnguidedHammingBasicSets(const ImageMatchingData& query, const ImageMatchingData& train,
                                             double ratio_test) {
    const std::size_t query_count = query.descriptorCount();
    const std::size_t train_count = train.descriptorCount();
    RASSERT(query_count > 0U && train_count > 0U && query.descriptor_bit_count == train.descriptor_bit_count,
            query_count, train_count, query.descriptor_bit_count, train.descriptor_bit_count);
    const base::gpu::HammingMatchResult gpu_result =
        denseMatch(query, train, query_count, train_count, true, ratio_test);
    RASSERT(train_count <= std::numeric_limits<std::uint64_t>::max() / 2U &&
                query_count <= std::numeric_limits<std::uint64_t>::max() / (2U * train_count),
            query_count, train_count);
    BasicMatchSets sets;
    sets.ratio_matches = toKeypointMatches(gpu_result.ratio_matches);
    sets.reciprocal_matches = toKeypointMatches(gpu_result.matches);
    sets.directional_candidate_count =
        2U * static_cast<std::uint64_t>(query_count) * static_cast<std::uint64_t>(train_count);
    return sets;
}

std::vector<std::uint8_t> flattenDescriptors(const ImageMatchingData& image) {
    const std::size_t count = image.descriptorCount();
    const std::size_t row_bytes = static_cast<std::size_t>(image.descriptor_bit_count) / 8U;
    RASSERT(row_bytes > 0U && count <= std::numeric_limits<std::size_t>::max() / row_bytes, count, row_bytes,
            image.descriptor_bit_count);
    std::vector<std::uint8_t> bytes(count * row_bytes, 0U);
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<std::uint8_t>& block = image.descriptors_binary_packed[i];
        RASSERT(block.size() == row_bytes, i, block.size(), row_bytes);
        std::memcpy(bytes.data() + i * row_bytes, block.data(), row_bytes);
    }
    return bytes;
}

std::vector<KeypointMatch> toKeypointMatches(const std::vector<base::gpu::HammingMatch>& matches) {
    std::vector<KeypointMatch> out;
    out.reserve(matches.size());
    for (const base::gpu::HammingMatch& match : matches) {
        KeypointMatch entry;
        entry.keypoint_index_a = static_cast<std::uint64_t>(match.query_index);
        entry.keypoint_index_b = static_cast<std::uint64_t>(match.train_index);
        entry.distance = static_cast<float>(match.distance);
        entry.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::NaturalMatch, 1.0,
                                                kNoSemanticEvidenceGroup};
        out.push_back(entry);
    }
    return out;
}

bool basicMatchingProfileEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("KESTRIVAN_BASIC_MATCHING_PROFILE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void resetBasicMatchingProfileCounters() {
    profile_counters = BasicMatchingProfileCounters{};
}

BasicMatchingProfileCounters basicMatchingProfileCounters() {
    return profile_counters;
}

}  // namespace kestrivan::algorithms
