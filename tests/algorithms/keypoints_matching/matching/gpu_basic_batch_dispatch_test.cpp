#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/gpu/hamming_ratio_policy.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"
#include "masked_top2_reference.h"
#include "matching_test_images.h"
#include "gpu_dispatch_fixture.h"

namespace {

using namespace kestrivan::algorithms;
using matching_test::ScopedApi;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::rassert::RuntimeAssertError;
using matching_test::asTuples;
using vulkan_test::OutputCapture;
using matching_test::randomPool;
using vulkan_test::ScopedEnv;

using Tuples = std::vector<std::tuple<std::uint64_t, std::uint64_t, float>>;

template <typename Body>
RuntimeAssertError failure(Body&& body) {
    try {
        body();
    } catch (const RuntimeAssertError& error) {
        return error;
    }
    return RuntimeAssertError("(no runtime check failed)", 0, "", 0, "", "");
}

// An image of noisy copies of a shared pool of rows (so that images match
// each other), each row in one or two of `mask_bits` buckets.
ImageMatchingData bucketImage(const std::vector<std::vector<std::uint8_t>>& pool, std::size_t rows, int mask_bits,
                              std::mt19937& rng) {
    ImageMatchingData image;
    image.width = 64;
    image.height = 64;
    image.descriptor_bit_count = static_cast<int>(pool[0].size() * 8);
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<std::uint8_t> row = pool[rng() % pool.size()];
        const int flips = static_cast<int>(rng() % 24U);
        for (int f = 0; f < flips; ++f) {
            const std::size_t bit = rng() % (row.size() * 8);
            row[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        }
        image.descriptors_binary_packed.push_back(row);
        std::uint64_t mask = 1ULL << (rng() % static_cast<unsigned>(mask_bits));
        if (rng() % 3 == 0) {
            mask |= 1ULL << (rng() % static_cast<unsigned>(mask_bits));
        }
        image.basic_bucket_membership_masks.push_back(mask);
    }
    image.keypoints.resize(rows);
    return image;
}

struct ReferenceBasic {
    Tuples ratio;
    Tuples mutual;
    std::uint64_t candidates = 0;
};

// A row with fewer than two candidates is never accepted by the masked batch.
ReferenceBasic maskedReference(const ImageMatchingData& query, const ImageMatchingData& train, double ratio) {
    const auto& q_rows = query.descriptors_binary_packed;
    const auto& t_rows = train.descriptors_binary_packed;
    const matching_test::MaskedReference masked = matching_test::maskedReference(
        query.basic_bucket_membership_masks, train.basic_bucket_membership_masks,
        [&](std::size_t q, std::size_t t) { return matching_test::hamming(q_rows[q], t_rows[t]); },
        [&](std::size_t t, std::size_t q) { return matching_test::hamming(t_rows[t], q_rows[q]); }, ratio);
    const auto tuples = [](const std::vector<matching_test::MaskedMatch>& matches) {
        Tuples out;
        for (const matching_test::MaskedMatch& m : matches) {
            out.emplace_back(static_cast<std::uint64_t>(m.query), static_cast<std::uint64_t>(m.train),
                             static_cast<float>(m.distance));
        }
        return out;
    };
    return ReferenceBasic{tuples(masked.ratio), tuples(masked.mutual), masked.candidates};
}

ImageMatchingData emptyImage(int bits) {
    ImageMatchingData image;
    image.width = 64;
    image.height = 64;
    image.descriptor_bit_count = bits;
    return image;
}

TEST(BasicBatchDispatchTest, EmptyPairsAndMissingImages) {
    for (const GpuExecutionApi api : {GpuExecutionApi::Cuda, GpuExecutionApi::Vulkan}) {
        const ScopedApi scoped(api);
        OutputCapture out(1);
        EXPECT_TRUE(matchUnguidedHammingBasicBatch({}, {}, false, 0.8).empty());
        EXPECT_TRUE(matchUnguidedHammingBasicBatch({}, {}, true, 0.8).empty());
        EXPECT_TRUE(matchUnguidedHammingBasicBucketBatch({}, {}, 0.8).empty());
        EXPECT_EQ(out.text(), "");
        const RuntimeAssertError error = failure([] { matchUnguidedHammingBasicBucketBatch({}, {{0, 1}}, 0.8); });
        EXPECT_EQ(error.condition(), "!features.empty()");
        EXPECT_EQ(error.function(), "matchUnguidedHammingBasicBucketBatch");
        EXPECT_EQ(error.message(), "0");
    }
}

TEST(BasicBatchDispatchTest, MaskChecksComeBeforeAnyBackEnd) {
    std::mt19937 rng(31);
    const auto pool = randomPool(128, 8, rng);
    const ImageMatchingData a = bucketImage(pool, 10, 4, rng);
    ImageMatchingData unmasked = bucketImage(pool, 10, 4, rng);
    unmasked.basic_bucket_membership_masks.clear();
    // 129 distinct masks over two images.
    ImageMatchingData many_a = bucketImage(pool, 65, 4, rng);
    ImageMatchingData many_b = bucketImage(pool, 64, 4, rng);
    for (std::size_t r = 0; r < 65; ++r) {
        many_a.basic_bucket_membership_masks[r] = r + 1;
    }
    for (std::size_t r = 0; r < 64; ++r) {
        many_b.basic_bucket_membership_masks[r] = 1000 + r;
    }
    for (const GpuExecutionApi api : {GpuExecutionApi::Cuda, GpuExecutionApi::Vulkan}) {
        const ScopedApi scoped(api);
        const RuntimeAssertError no_masks =
            failure([&] { matchUnguidedHammingBasicBucketBatch({a, unmasked}, {{0, 1}}, 0.8); });
        EXPECT_EQ(no_masks.condition(),
                  "!masked_candidates || feature.basic_bucket_membership_masks.size() == feature.descriptorCount()");
        EXPECT_EQ(no_masks.message(), "1 1 0 10");
        const RuntimeAssertError signatures =
            failure([&] { matchUnguidedHammingBasicBucketBatch({many_a, many_b}, {{0, 1}}, 0.8); });
        EXPECT_EQ(signatures.condition(),
                  "!signatures.empty() && signatures.size() <= 128U && features.size() <= "
                  "std::numeric_limits<std::size_t>::max() / signatures.size()");
        EXPECT_EQ(signatures.message(), "129 2");
        const RuntimeAssertError index = failure([&] { matchUnguidedHammingBasicBucketBatch({a}, {{0, 1}}, 0.8); });
        EXPECT_EQ(index.condition(), "pair.first < views.size() && pair.second < views.size()");
    }
}

bool cudaDeviceUsable() {
    std::string reason;
    return kestrivan::base::gpu::isCudaHammingMatcherAvailable(&reason);
}

// Without a device the CUDA route fails with the back end's text, masked or
// not; nothing falls back to Vulkan or the processor.
TEST(BasicBatchDispatchTest, CudaWithoutDeviceReportsTheRuntimeText) {
    if (cudaDeviceUsable()) {
        GTEST_SKIP() << "a CUDA device is present; the no-device path cannot be shown";
    }
    std::mt19937 rng(32);
    const auto pool = randomPool(256, 8, rng);
    const std::vector<ImageMatchingData> features = {bucketImage(pool, 20, 4, rng), bucketImage(pool, 20, 4, rng)};
    const ScopedApi cuda(GpuExecutionApi::Cuda);
    for (const bool masked : {false, true}) {
        OutputCapture out(1);
        const RuntimeAssertError error = failure([&] { matchUnguidedHammingBasicBatch(features, {{0, 1}}, masked, 0.8); });
        out.text();
        // The call's own workspace cannot open without a device.
        EXPECT_EQ(error.condition(),
                  "cuda_workspace->available() && cuda_workspace->supports(maximum_descriptor_bytes,maximum_query_rows,"
                  "maximum_candidate_indices,maximum_candidate_ranges)");
        EXPECT_THAT(error.message(), ::testing::HasSubstr("cudaGetDeviceCount failed: "));
    }
}

class VulkanBasicBatchTest : public matching_test::VulkanDispatchFixture {};

// Masked pairs in both orders, a pair of an image with itself, and an image
// in no pair; every entry equals the processor reference.
TEST_F(VulkanBasicBatchTest, MaskedBatchEqualsTheProcessorReference) {
    std::mt19937 rng(33);
    for (const int bits : {128, 256, 512}) {
        SCOPED_TRACE("bits=" + std::to_string(bits));
        const auto pool = randomPool(bits, 40, rng);
        const std::vector<ImageMatchingData> features = {bucketImage(pool, 120, 5, rng), bucketImage(pool, 90, 5, rng),
                                                         bucketImage(pool, 60, 5, rng), bucketImage(pool, 30, 5, rng)};
        const ImageIndexPairs pairs = {{0, 1}, {1, 0}, {2, 0}, {1, 2}, {2, 2}};
        OutputCapture out(1);
        const std::vector<BasicMatchSets> sets = matchUnguidedHammingBasicBucketBatch(features, pairs, 0.8);
        const std::string text = out.text();
        ASSERT_EQ(sets.size(), pairs.size());
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            const ReferenceBasic reference = maskedReference(features[pairs[p].first], features[pairs[p].second], 0.8);
            EXPECT_EQ(asTuples(sets[p].ratio_matches), reference.ratio) << "pair " << p;
            EXPECT_EQ(asTuples(sets[p].reciprocal_matches), reference.mutual) << "pair " << p;
            EXPECT_EQ(sets[p].directional_candidate_count, reference.candidates) << "pair " << p;
        }
        EXPECT_FALSE(sets[0].reciprocal_matches.empty());
        EXPECT_THAT(text, ::testing::HasSubstr("[basic-matching-batch] backend=vulkan "
                                               "implementation=direct_masked_bounded_preallocated_chunks pair_count=5 "
                                               "pairs_per_chunk=8192 descriptor_sets=4 "));
        EXPECT_THAT(text, ::testing::HasSubstr(" data_dependent_compact_reverse_possible=1 retained_outer_workspace=0\n"));
    }
}

// The count is taken from the mask histograms: {0b011: 2} against
// {0b010: 3, 0b100: 5} compares 2 x 3 rows each way.
TEST_F(VulkanBasicBatchTest, MaskedCandidateCountFromHistograms) {
    std::mt19937 rng(34);
    const auto pool = randomPool(128, 4, rng);
    ImageMatchingData query = bucketImage(pool, 2, 4, rng);
    query.basic_bucket_membership_masks = {0b011, 0b011};
    ImageMatchingData train = bucketImage(pool, 8, 4, rng);
    train.basic_bucket_membership_masks = {0b010, 0b100, 0b010, 0b100, 0b100, 0b010, 0b100, 0b100};
    OutputCapture out(1);
    const auto sets = matchUnguidedHammingBasicBucketBatch({query, train}, {{0, 1}}, 0.8);
    out.text();
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].directional_candidate_count, 12U);
}

// Without masks a Vulkan thread replays the dense matcher pair by pair; a
// pair with an image without descriptors gets empty sets.
TEST_F(VulkanBasicBatchTest, UnmaskedReplaysDensePairsAndKeepsEmptyOnes) {
    std::mt19937 rng(35);
    const ImageMatchingData train = matching_test::randomImage(70, 256, rng);
    const std::vector<ImageMatchingData> features = {matching_test::perturbedImage(train, 50, rng), train,
                                                     emptyImage(256)};
    OutputCapture out(1);
    const auto sets = matchUnguidedHammingBasicBatch(features, {{0, 1}, {2, 1}, {1, 0}}, false, 0.8);
    const std::string text = out.text();
    ASSERT_EQ(sets.size(), 3U);
    const matching_test::ReferenceSets forward = matching_test::referenceMatches(features[0], features[1], 0.8);
    EXPECT_EQ(asTuples(sets[0].ratio_matches), forward.ratio);
    EXPECT_EQ(asTuples(sets[0].reciprocal_matches), forward.mutual);
    EXPECT_EQ(sets[0].directional_candidate_count, 2U * 50U * 70U);
    EXPECT_TRUE(sets[1].ratio_matches.empty());
    EXPECT_TRUE(sets[1].reciprocal_matches.empty());
    EXPECT_EQ(sets[1].directional_candidate_count, 0U);
    EXPECT_EQ(asTuples(sets[2].reciprocal_matches), matching_test::referenceMatches(features[1], features[0], 0.8).mutual);
    EXPECT_EQ(text,
              "[basic-matching-batch] backend=vulkan implementation=dense_semantic_serial_pair_replay pair_count=3\n"
              "[basic-matching-batch] backend=vulkan empty_endpoint_pairs=1 empty_jobs_preserved=1\n");
}

// A featureless image must not fail masked matching of the others: pairs
// touching it come back empty, and a list where every pair touches one
// needs no GPU at all (there is not even a mask to plan with).
TEST_F(VulkanBasicBatchTest, ImagesWithoutDescriptorsGiveEmptyMaskedPairs) {
    std::mt19937 rng(36);
    const auto pool = randomPool(256, 20, rng);
    const std::vector<ImageMatchingData> features = {bucketImage(pool, 40, 4, rng), emptyImage(256),
                                                     bucketImage(pool, 50, 4, rng), emptyImage(256)};
    OutputCapture out(1);
    const auto sets = matchUnguidedHammingBasicBucketBatch(features, {{0, 1}, {0, 2}, {1, 2}, {3, 1}}, 0.8);
    ASSERT_EQ(sets.size(), 4U);
    const ReferenceBasic reference = maskedReference(features[0], features[2], 0.8);
    EXPECT_EQ(asTuples(sets[1].reciprocal_matches), reference.mutual);
    for (const std::size_t p : {0U, 2U, 3U}) {
        EXPECT_TRUE(sets[p].ratio_matches.empty() && sets[p].reciprocal_matches.empty()) << p;
        EXPECT_EQ(sets[p].directional_candidate_count, 0U) << p;
    }

    const std::vector<ImageMatchingData> featureless = {emptyImage(256), emptyImage(256)};
    const auto empty_sets = matchUnguidedHammingBasicBucketBatch(featureless, {{0, 1}, {1, 0}}, 0.8);
    out.text();
    ASSERT_EQ(empty_sets.size(), 2U);
    EXPECT_EQ(empty_sets[0].directional_candidate_count, 0U);
    EXPECT_TRUE(empty_sets[1].reciprocal_matches.empty());
}

// 20,000 pairs run as chunks of 8192, 8192 and 3616 jobs over one plan.
TEST_F(VulkanBasicBatchTest, LongPairListsRunInBoundedChunks) {
    std::mt19937 rng(37);
    const auto pool = randomPool(128, 6, rng);
    const std::vector<ImageMatchingData> features = {bucketImage(pool, 6, 2, rng), bucketImage(pool, 5, 2, rng),
                                                     bucketImage(pool, 4, 2, rng)};
    ImageIndexPairs pairs;
    for (std::size_t p = 0; p < 20000; ++p) {
        pairs.emplace_back(p % 3, (p + 1) % 3);
    }
    OutputCapture out(1);
    const auto sets = matchUnguidedHammingBasicBucketBatch(features, pairs, 0.9);
    const std::string text = out.text();
    ASSERT_EQ(sets.size(), pairs.size());
    for (std::size_t p = 0; p < 3; ++p) {
        const ReferenceBasic reference = maskedReference(features[pairs[p].first], features[pairs[p].second], 0.9);
        for (std::size_t q = p; q < pairs.size(); q += 3) {
            ASSERT_EQ(asTuples(sets[q].reciprocal_matches), reference.mutual) << q;
            ASSERT_EQ(sets[q].directional_candidate_count, reference.candidates) << q;
        }
    }
    EXPECT_THAT(text, ::testing::HasSubstr(" pair_count=20000 pairs_per_chunk=8192 "));
    EXPECT_THAT(text, ::testing::HasSubstr("[vulkan-hamming-masked-batch] jobs=8192 "));
    EXPECT_THAT(text, ::testing::HasSubstr("[vulkan-hamming-masked-batch] jobs=3616 "));
}

}  // namespace

namespace {

// The profile switch is read once per process: the child turns it on before
// the first read, runs 20,000 masked pairs on Vulkan and exits with 10 when
// the counters show three images flattened and three chunks sent.
void profiledChunksScenario() {
    ::setenv("KESTRIVAN_BASIC_MATCHING_PROFILE", "1", 1);
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 1);
    if (!basicMatchingProfileEnabled() || !vulkanHammingMatcherContext().ok) {
        std::_Exit(3);
    }
    std::mt19937 rng(38);
    const auto pool = randomPool(128, 6, rng);
    const std::vector<ImageMatchingData> features = {bucketImage(pool, 6, 2, rng), bucketImage(pool, 5, 2, rng),
                                                     bucketImage(pool, 4, 2, rng)};
    ImageIndexPairs pairs;
    for (std::size_t p = 0; p < 20000; ++p) {
        pairs.emplace_back(p % 3, (p + 2) % 3);
    }
    assignThreadGpuExecutionApi(GpuExecutionApi::Vulkan);
    resetBasicMatchingProfileCounters();
    OutputCapture out(1);
    matchUnguidedHammingBasicBucketBatch(features, pairs, 0.8);
    out.text();
    const BasicMatchingProfileCounters counters = basicMatchingProfileCounters();
    const bool ok = counters.flatten_calls == 3U && counters.flatten_bytes == 15U * 16U && counters.backend_calls == 3U;
    std::_Exit(ok ? 10 : 4);
}

TEST(BasicBatchProfileTest, CountsOneBackendCallPerChunk) {
    const ScopedEnv allow_software("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
    if (!vulkanHammingMatcherContext().ok) {
        GTEST_SKIP() << "no usable Vulkan device";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(profiledChunksScenario(), ::testing::ExitedWithCode(10), "");
}

}  // namespace
