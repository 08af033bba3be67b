#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"
#include "matching_test_images.h"
#include "runtime_check_condition.h"

namespace {

using kestrivan::algorithms::assignThreadGpuExecutionApi;
using kestrivan::algorithms::BasicMatchSets;
using kestrivan::algorithms::basicMatchingProfileCounters;
using kestrivan::algorithms::basicMatchingProfileEnabled;
using kestrivan::algorithms::CorrespondenceEvidence;
using kestrivan::algorithms::flattenDescriptors;
using kestrivan::algorithms::ImageMatchingData;
using kestrivan::algorithms::KeypointMatch;
using kestrivan::algorithms::matchUnguidedHamming;
using kestrivan::algorithms::matchUnguidedHammingBasicSets;
using kestrivan::algorithms::resetBasicMatchingProfileCounters;
using kestrivan::algorithms::restoreThreadGpuExecutionApi;
using kestrivan::algorithms::setThreadGpuExecutionApi;
using kestrivan::algorithms::threadGpuExecutionApi;
using kestrivan::algorithms::threadUsesVulkanMatching;
using kestrivan::algorithms::toKeypointMatches;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::gpu::HammingMatch;
using kestrivan::base::rassert::RuntimeAssertError;
using matching_test::asTuples;
using matching_test::perturbedImage;
using matching_test::randomImage;
using matching_test::referenceMatches;

using matching_test::runtimeCheckCondition;

bool cudaDeviceUsable() {
    std::string reason;
    return kestrivan::base::gpu::isCudaHammingMatcherAvailable(&reason);
}

TEST(ThreadGpuExecutionApiTest, EachThreadStartsOnCudaAndKeepsItsOwnValue) {
    std::thread([] {
        EXPECT_EQ(threadGpuExecutionApi(), GpuExecutionApi::Cuda);
        EXPECT_FALSE(threadUsesVulkanMatching());
        const GpuExecutionApi saved = setThreadGpuExecutionApi(GpuExecutionApi::Vulkan);
        EXPECT_EQ(saved, GpuExecutionApi::Cuda);
        EXPECT_TRUE(threadUsesVulkanMatching());

        bool other_thread_uses_vulkan = true;
        std::thread([&] { other_thread_uses_vulkan = threadUsesVulkanMatching(); }).join();
        EXPECT_FALSE(other_thread_uses_vulkan);

        EXPECT_EQ(setThreadGpuExecutionApi(GpuExecutionApi::Cuda), GpuExecutionApi::Vulkan);
        restoreThreadGpuExecutionApi(GpuExecutionApi::Vulkan);
        EXPECT_EQ(threadGpuExecutionApi(), GpuExecutionApi::Vulkan);
        // Only Vulkan selects Vulkan.
        assignThreadGpuExecutionApi(static_cast<GpuExecutionApi>(7));
        EXPECT_FALSE(threadUsesVulkanMatching());
        restoreThreadGpuExecutionApi(saved);
        EXPECT_EQ(threadGpuExecutionApi(), GpuExecutionApi::Cuda);
    }).join();
}

TEST(GpuMatchingDispatchTest, FlattenAndConversionKeepRowAndMatchOrder) {
    ImageMatchingData image;
    image.descriptor_bit_count = 16;
    image.descriptors_binary_packed = {{1, 2}, {3, 4}, {5, 6}};
    EXPECT_EQ(flattenDescriptors(image), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    image.descriptors_binary_packed[1].push_back(9);
    EXPECT_EQ(runtimeCheckCondition([&] { flattenDescriptors(image); }),
              "descriptors_binary_packed[i].size() == row_bytes");

    const std::vector<KeypointMatch> converted = toKeypointMatches({HammingMatch{4, 2, 17}, HammingMatch{1, 9, 3}});
    ASSERT_EQ(converted.size(), 2U);
    EXPECT_EQ(converted[0].keypoint_index_a, 4U);
    EXPECT_EQ(converted[0].keypoint_index_b, 2U);
    EXPECT_EQ(converted[0].distance, 17.0F);
    EXPECT_EQ(converted[1].keypoint_index_a, 1U);
    EXPECT_EQ(converted[1].evidence, CorrespondenceEvidence{});
    EXPECT_EQ(converted[1].evidence.weight, 1.0);
}

// Input checks come before any back end is reached, on either API.
TEST(GpuMatchingDispatchTest, EmptyImagesAndDifferentWidthsFailBeforeMatching) {
    std::mt19937 rng(3);
    const ImageMatchingData full = randomImage(8, 256, rng);
    ImageMatchingData empty;
    empty.descriptor_bit_count = 256;
    ImageMatchingData narrow = randomImage(8, 128, rng);
    for (const GpuExecutionApi api : {GpuExecutionApi::Cuda, GpuExecutionApi::Vulkan}) {
        const GpuExecutionApi saved = setThreadGpuExecutionApi(api);
        EXPECT_EQ(runtimeCheckCondition([&] { matchUnguidedHamming(empty, full, true, 0.8); }), "query_count > 0U");
        EXPECT_EQ(runtimeCheckCondition([&] { matchUnguidedHamming(full, empty, true, 0.8); }), "train_count > 0U");
        EXPECT_EQ(runtimeCheckCondition([&] { matchUnguidedHamming(narrow, full, false, 0.8); }),
                  "query.descriptor_bit_count == train.descriptor_bit_count");
        const std::string combined =
            "query_count > 0U && train_count > 0U && query.descriptor_bit_count == train.descriptor_bit_count";
        EXPECT_EQ(runtimeCheckCondition([&] { matchUnguidedHammingBasicSets(empty, full, 0.8); }), combined);
        EXPECT_EQ(runtimeCheckCondition([&] { matchUnguidedHammingBasicSets(narrow, full, 0.8); }), combined);
        try {
            matchUnguidedHammingBasicSets(full, narrow, 0.8);
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.message(), "8 8 256 128");
        }
        restoreThreadGpuExecutionApi(saved);
    }
}

// A thread that never chose an API matches on CUDA; without a device the
// back end's text comes back as a failed check, never as a silent fallback.
TEST(GpuMatchingDispatchTest, DefaultThreadUsesCudaAndReportsItsFailure) {
    if (cudaDeviceUsable()) {
        GTEST_SKIP() << "a CUDA device is present; the no-device path cannot be shown";
    }
    std::mt19937 rng(4);
    const ImageMatchingData train = randomImage(40, 256, rng);
    const ImageMatchingData query = perturbedImage(train, 30, rng);
    std::thread([&] {
        for (int entry = 0; entry < 2; ++entry) {
            try {
                if (entry == 0) {
                    matchUnguidedHamming(query, train, true, 0.8);
                } else {
                    matchUnguidedHammingBasicSets(query, train, 0.8);
                }
                ADD_FAILURE() << "no CUDA device, but the dispatch returned";
            } catch (const RuntimeAssertError& error) {
                EXPECT_EQ(error.condition(), "gpu_result.executed");
                EXPECT_THAT(error.message(), ::testing::AnyOf(::testing::StartsWith("cudaGetDeviceCount failed: "),
                                                              ::testing::Eq("no CUDA device is available")));
            }
        }
    }).join();
}

TEST(GpuMatchingDispatchTest, OneTrainDescriptorOnCudaYieldsNoMatch) {
    if (!cudaDeviceUsable()) {
        GTEST_SKIP() << "no CUDA device on this machine";
    }
    std::mt19937 rng(5);
    const ImageMatchingData train = randomImage(1, 256, rng);
    const ImageMatchingData query = perturbedImage(train, 10, rng);
    const GpuExecutionApi saved = setThreadGpuExecutionApi(GpuExecutionApi::Cuda);
    EXPECT_TRUE(matchUnguidedHamming(query, train, false, 0.8).empty());
    restoreThreadGpuExecutionApi(saved);
}

// lavapipe through the process's shared Vulkan context.
class VulkanDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = setThreadGpuExecutionApi(GpuExecutionApi::Vulkan);
        if (!kestrivan::algorithms::vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << kestrivan::algorithms::vulkanHammingMatcherContext().error;
        }
    }
    void TearDown() override { restoreThreadGpuExecutionApi(saved_); }

    vulkan_test::ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    GpuExecutionApi saved_ = GpuExecutionApi::Cuda;
};

TEST_F(VulkanDispatchTest, MatchesEqualTheProcessorReference) {
    std::mt19937 rng(11);
    const struct {
        int bits;
        std::size_t queries;
        std::size_t trains;
        double ratio;
    } cases[] = {{128, 120, 90, 0.8}, {256, 200, 260, 0.75}, {512, 64, 150, 0.9}};
    for (const auto& c : cases) {
        SCOPED_TRACE("bits=" + std::to_string(c.bits));
        const ImageMatchingData train = randomImage(c.trains, c.bits, rng);
        const ImageMatchingData query = perturbedImage(train, c.queries, rng);
        const matching_test::ReferenceSets reference = referenceMatches(query, train, c.ratio);
        ASSERT_LT(reference.mutual.size(), reference.ratio.size());
        ASSERT_FALSE(reference.mutual.empty());

        EXPECT_EQ(asTuples(matchUnguidedHamming(query, train, false, c.ratio)), reference.ratio);
        const std::vector<KeypointMatch> mutual = matchUnguidedHamming(query, train, true, c.ratio);
        EXPECT_EQ(asTuples(mutual), reference.mutual);
        for (const KeypointMatch& m : mutual) {
            EXPECT_EQ(m.evidence, CorrespondenceEvidence{});
        }

        const BasicMatchSets sets = matchUnguidedHammingBasicSets(query, train, c.ratio);
        EXPECT_EQ(asTuples(sets.ratio_matches), reference.ratio);
        EXPECT_EQ(asTuples(sets.reciprocal_matches), reference.mutual);
        EXPECT_EQ(sets.directional_candidate_count, 2U * c.queries * c.trains);
    }
}

TEST_F(VulkanDispatchTest, CandidateCountOfAThousandByEightHundred) {
    std::mt19937 rng(12);
    const ImageMatchingData train = randomImage(800, 128, rng);
    const ImageMatchingData query = perturbedImage(train, 1000, rng);
    EXPECT_EQ(matchUnguidedHammingBasicSets(query, train, 0.8).directional_candidate_count, 1600000U);
}

TEST_F(VulkanDispatchTest, OneTrainDescriptorOnVulkanStillMatches) {
    std::mt19937 rng(13);
    const ImageMatchingData train = randomImage(1, 256, rng);
    const ImageMatchingData query = perturbedImage(train, 10, rng);
    EXPECT_EQ(matchUnguidedHamming(query, train, false, 0.8).size(), 10U);
}

// With the switch off the counters keep their values whatever runs.
TEST_F(VulkanDispatchTest, CountersStayPutWithTheProfileOff) {
    if (basicMatchingProfileEnabled()) {
        GTEST_SKIP() << "KESTRIVAN_BASIC_MATCHING_PROFILE=1 in this process";
    }
    std::mt19937 rng(14);
    const ImageMatchingData train = randomImage(20, 128, rng);
    resetBasicMatchingProfileCounters();
    matchUnguidedHamming(train, train, true, 0.8);
    matchUnguidedHammingBasicSets(train, train, 0.8);
    const auto counters = basicMatchingProfileCounters();
    EXPECT_EQ(counters.flatten_calls, 0U);
    EXPECT_EQ(counters.flatten_bytes, 0U);
    EXPECT_EQ(counters.backend_calls, 0U);
}

// The switch is read once per process, so every case runs in a child of its
// own. The child counts on the CUDA route, which counts a call whether or
// not a device answers it.
void profileScenario(const char* value) {
    if (value != nullptr) {
        ::setenv("KESTRIVAN_BASIC_MATCHING_PROFILE", value, 1);
    } else {
        ::unsetenv("KESTRIVAN_BASIC_MATCHING_PROFILE");
    }
    const bool enabled = basicMatchingProfileEnabled();
    // Later changes are not seen.
    ::setenv("KESTRIVAN_BASIC_MATCHING_PROFILE", enabled ? "0" : "1", 1);
    if (basicMatchingProfileEnabled() != enabled) {
        std::_Exit(3);
    }
    std::mt19937 rng(15);
    const ImageMatchingData train = randomImage(20, 128, rng);
    const ImageMatchingData query = randomImage(10, 128, rng);
    resetBasicMatchingProfileCounters();
    assignThreadGpuExecutionApi(GpuExecutionApi::Cuda);
    try {
        matchUnguidedHamming(query, train, false, 0.8);
    } catch (const RuntimeAssertError&) {
    }
    const auto counters = basicMatchingProfileCounters();
    const bool counted = counters.flatten_calls == 2U && counters.flatten_bytes == 30U * 16U &&
                         counters.backend_calls == 1U;
    const bool untouched = counters.flatten_calls == 0U && counters.flatten_bytes == 0U &&
                           counters.backend_calls == 0U && counters.flatten_ns == 0U && counters.backend_ns == 0U;
    std::_Exit(enabled ? (counted ? 10 : 4) : (untouched ? 20 : 5));
}

TEST(BasicMatchingProfileTest, OnlyTheSingleCharacterOneEnablesTheCounters) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(profileScenario("1"), ::testing::ExitedWithCode(10), "");
    for (const char* off : {"true", "01", "1 ", "", "0"}) {
        SCOPED_TRACE(std::string("value=\"") + off + "\"");
        EXPECT_EXIT(profileScenario(off), ::testing::ExitedWithCode(20), "");
    }
    EXPECT_EXIT(profileScenario(nullptr), ::testing::ExitedWithCode(20), "");
}

}  // namespace
