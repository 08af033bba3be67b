#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "base/gpu/hamming_guided_tile_rules.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"
#include "matching_test_images.h"
#include "gpu_dispatch_fixture.h"
#include "runtime_check_condition.h"

namespace {

using namespace kestrivan::algorithms;
using matching_test::ScopedApi;
using matching_test::runtimeCheckCondition;
using kestrivan::base::gpu::CudaGuidedHammingPrediction;
using kestrivan::base::gpu::CudaKeypoint;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::gpu::cuda_detail::isGuidedCandidate;
using kestrivan::base::rassert::RuntimeAssertError;
using matching_test::asTuples;
using vulkan_test::ScopedEnv;

using Predictions = std::vector<CudaGuidedHammingPrediction>;
using Tuples = std::vector<std::tuple<std::uint64_t, std::uint64_t, float>>;

// Two views of one scene: query row i (i < shared) is a noisy copy of train
// row i a few pixels away, and each side predicts the other's position; a
// third of the copies are heavily perturbed so the ratio test bites.
struct GuidedPair {
    ImageMatchingData query;
    ImageMatchingData train;
    Predictions forward;
    Predictions reverse;
};

GuidedPair makeGuidedPair(std::mt19937& rng, std::size_t query_rows, std::size_t train_rows, std::size_t shared) {
    std::uniform_real_distribution<float> position(0.0F, 200.0F);
    std::uniform_real_distribution<float> angle(0.0F, 40.0F);
    std::uniform_real_distribution<float> jitter(-2.0F, 2.0F);
    GuidedPair pair;
    pair.train = matching_test::randomImage(train_rows, 256, rng);
    pair.query = matching_test::randomImage(query_rows, 256, rng);
    for (std::size_t i = 0; i < train_rows; ++i) {
        SiftKeypoint& k = pair.train.keypoints[i];
        k.x = position(rng);
        k.y = position(rng);
        k.scale = 1.0F + static_cast<float>(rng() % 3U);
        k.orientation = angle(rng);
    }
    for (std::size_t i = 0; i < query_rows; ++i) {
        SiftKeypoint& k = pair.query.keypoints[i];
        k.x = position(rng);
        k.y = position(rng);
        k.scale = 1.0F + static_cast<float>(rng() % 3U);
        k.orientation = angle(rng);
    }
    for (std::size_t i = 0; i < shared; ++i) {
        std::vector<std::uint8_t> row = pair.train.descriptors_binary_packed[i];
        const int flips = i % 3 == 0 ? 90 : static_cast<int>(rng() % 8U);
        for (int f = 0; f < flips; ++f) {
            const std::size_t bit = rng() % 256U;
            row[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        }
        pair.query.descriptors_binary_packed[i] = row;
        const SiftKeypoint& t = pair.train.keypoints[i];
        SiftKeypoint& q = pair.query.keypoints[i];
        q.x = t.x + jitter(rng);
        q.y = t.y + jitter(rng);
        q.scale = t.scale;
        q.orientation = t.orientation + jitter(rng);
    }
    for (const SiftKeypoint& q : pair.query.keypoints) {
        pair.forward.push_back({q.x + jitter(rng), q.y + jitter(rng), 12.0F, q.orientation, 0.5F, 8.0F});
    }
    for (const SiftKeypoint& t : pair.train.keypoints) {
        pair.reverse.push_back({t.x + jitter(rng), t.y + jitter(rng), 12.0F, t.orientation, 0.5F, 8.0F});
    }
    return pair;
}

struct Top2 {
    int best = -1;
    int best_distance = INT_MAX;
    int second_distance = INT_MAX;
};

std::vector<Top2> guidedDirection(const ImageMatchingData& query, const Predictions& predictions,
                                  const ImageMatchingData& train, float tolerance, std::uint64_t* candidates) {
    std::vector<Top2> out(query.descriptors_binary_packed.size());
    for (std::size_t q = 0; q < out.size(); ++q) {
        std::vector<std::pair<int, int>> entries;
        for (std::size_t t = 0; t < train.descriptors_binary_packed.size(); ++t) {
            const SiftKeypoint& k = train.keypoints[t];
            if (isGuidedCandidate(predictions[q], CudaKeypoint{k.x, k.y, k.scale, k.orientation}, tolerance)) {
                entries.emplace_back(
                    matching_test::hamming(query.descriptors_binary_packed[q], train.descriptors_binary_packed[t]),
                    static_cast<int>(t));
            }
        }
        std::sort(entries.begin(), entries.end());
        *candidates += entries.size();
        if (!entries.empty()) {
            out[q].best = entries[0].second;
            out[q].best_distance = entries[0].first;
        }
        if (entries.size() > 1) {
            out[q].second_distance = entries[1].first;
        }
    }
    return out;
}

// Accepted as on Vulkan: a single candidate passes (nothing to compare).
bool accepts(const Top2& top, double ratio) {
    return top.best >= 0 && (top.second_distance == INT_MAX ||
                             static_cast<double>(top.second_distance) * ratio > static_cast<double>(top.best_distance));
}

Tuples guidedReference(const GuidedPair& pair, const Predictions* reverse, bool bidirectional, double ratio,
                       float tolerance, std::uint64_t* candidates) {
    *candidates = 0;
    const std::vector<Top2> forward = guidedDirection(pair.query, pair.forward, pair.train, tolerance, candidates);
    std::vector<Top2> backward;
    if (bidirectional) {
        const Predictions everywhere(pair.train.keypoints.size(),
                                     CudaGuidedHammingPrediction{0.0F, 0.0F, 1e9F, 0.0F, 0.0F, 1e9F});
        backward = guidedDirection(pair.train, reverse != nullptr ? *reverse : everywhere, pair.query, tolerance,
                                   candidates);
    }
    Tuples out;
    for (std::size_t q = 0; q < forward.size(); ++q) {
        if (!accepts(forward[q], ratio)) {
            continue;
        }
        if (bidirectional) {
            const Top2& back = backward[static_cast<std::size_t>(forward[q].best)];
            if (!accepts(back, ratio) || back.best != static_cast<int>(q)) {
                continue;
            }
        }
        out.emplace_back(q, static_cast<std::uint64_t>(forward[q].best), static_cast<float>(forward[q].best_distance));
    }
    return out;
}

TEST(GuidedDispatchChecksTest, InputChecksInOrderOnEitherApi) {
    std::mt19937 rng(41);
    const GuidedPair pair = makeGuidedPair(rng, 12, 10, 5);
    ImageMatchingData empty;
    empty.descriptor_bit_count = 256;
    const ImageMatchingData narrow = matching_test::randomImage(10, 128, rng);
    const Predictions short_reverse(pair.reverse.begin(), pair.reverse.end() - 1);
    for (const GpuExecutionApi api : {GpuExecutionApi::Cuda, GpuExecutionApi::Vulkan}) {
        const ScopedApi scoped(api);
        EXPECT_EQ(runtimeCheckCondition([&] { matchGuidedHamming(empty, pair.train, {}, nullptr, true, 0.8, 30, nullptr); }),
                  "query_count > 0U");
        EXPECT_EQ(runtimeCheckCondition(
                      [&] { matchGuidedHamming(pair.query, empty, pair.forward, nullptr, true, 0.8, 30, nullptr); }),
                  "train_count > 0U");
        EXPECT_EQ(runtimeCheckCondition(
                      [&] { matchGuidedHamming(pair.query, narrow, pair.forward, nullptr, true, 0.8, 30, nullptr); }),
                  "query_fine.descriptor_bit_count == train_fine.descriptor_bit_count");
        EXPECT_EQ(runtimeCheckCondition([&] {
                      matchGuidedHamming(pair.query, pair.train, pair.reverse, nullptr, true, 0.8, 30, nullptr);
                  }),
                  "forward_predictions.size() == query_count");
        EXPECT_EQ(runtimeCheckCondition([&] {
                      matchGuidedHamming(pair.query, pair.train, pair.forward, &short_reverse, true, 0.8, 30, nullptr);
                  }),
                  "reverse_predictions->size() == train_count");
    }
}

bool cudaDeviceUsable() {
    std::string reason;
    return kestrivan::base::gpu::isCudaHammingMatcherAvailable(&reason);
}

// The CUDA route without a device: the diagnostics are written before the
// failure is thrown, and the failure carries the runtime's text and sizes.
TEST(GuidedDispatchChecksTest, CudaWithoutDeviceStillFillsDiagnostics) {
    if (cudaDeviceUsable()) {
        GTEST_SKIP() << "a CUDA device is present; the no-device path cannot be shown";
    }
    std::mt19937 rng(42);
    const GuidedPair pair = makeGuidedPair(rng, 30, 20, 10);
    const ScopedApi cuda(GpuExecutionApi::Cuda);
    GuidedHammingDiagnostics diagnostics;
    diagnostics.backend_calls = 7;
    try {
        matchGuidedHamming(pair.query, pair.train, pair.forward, &pair.reverse, true, 0.8, 30, &diagnostics);
        ADD_FAILURE() << "no CUDA device, but the dispatch returned";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "gpu_result.executed");
        EXPECT_THAT(error.message(), ::testing::HasSubstr("cudaGetDeviceCount failed: "));
        EXPECT_THAT(error.message(), ::testing::EndsWith(" 30 20"));
    }
    EXPECT_EQ(diagnostics.backend_calls, 1U);
}

class VulkanGuidedDispatchTest : public matching_test::VulkanDispatchFixture {};

TEST_F(VulkanGuidedDispatchTest, MatchesEqualTheProcessorReference) {
    std::mt19937 rng(43);
    const GuidedPair pair = makeGuidedPair(rng, 260, 220, 180);
    const struct {
        bool bidirectional;
        bool with_reverse;
        double ratio;
        double tolerance;
    } cases[] = {{true, true, 0.85, 30.0}, {false, false, 0.8, 20.0}, {true, false, 0.9, 45.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bidirectional ? "bidirectional" : "forward") +
                     (c.with_reverse ? " with reverse" : " default reverse"));
        GuidedHammingDiagnostics diagnostics;
        const std::vector<KeypointMatch> matches =
            matchGuidedHamming(pair.query, pair.train, pair.forward, c.with_reverse ? &pair.reverse : nullptr,
                               c.bidirectional, c.ratio, c.tolerance, &diagnostics);
        std::uint64_t candidates = 0;
        const Tuples expected = guidedReference(pair, c.with_reverse ? &pair.reverse : nullptr, c.bidirectional,
                                                c.ratio, static_cast<float>(c.tolerance), &candidates);
        EXPECT_GT(expected.size(), 50U);
        EXPECT_EQ(asTuples(matches), expected);
        EXPECT_EQ(diagnostics.directional_candidate_count, candidates);
        EXPECT_EQ(diagnostics.backend_calls, 1U);
        EXPECT_GT(diagnostics.backend_nanoseconds, 0U);
        for (const KeypointMatch& m : matches) {
            EXPECT_EQ(m.evidence, CorrespondenceEvidence{});
        }
    }
}

// The default reverse prediction still tests orientation, against 0
// degrees: with every keypoint turned 90 degrees the reverse direction
// finds nothing, so no forward match is mutual.
TEST_F(VulkanGuidedDispatchTest, DefaultReverseKeepsTheOrientationTest) {
    std::mt19937 rng(44);
    GuidedPair pair = makeGuidedPair(rng, 20, 20, 20);
    for (ImageMatchingData* image : {&pair.query, &pair.train}) {
        for (SiftKeypoint& k : image->keypoints) {
            k.orientation = 90.0F;
        }
    }
    for (CudaGuidedHammingPrediction& p : pair.forward) {
        p.angle_degrees = 90.0F;
    }
    EXPECT_FALSE(matchGuidedHamming(pair.query, pair.train, pair.forward, nullptr, false, 0.9, 30, nullptr).empty());
    EXPECT_TRUE(matchGuidedHamming(pair.query, pair.train, pair.forward, nullptr, true, 0.9, 30, nullptr).empty());
}

}  // namespace
