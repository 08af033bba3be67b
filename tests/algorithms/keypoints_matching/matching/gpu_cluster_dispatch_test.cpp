#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/hamming_cluster_filter_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "base/gpu/hamming_cluster_grid.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"
#include "gpu_dispatch_fixture.h"
#include "runtime_check_condition.h"

namespace {

using namespace kestrivan::algorithms;
using matching_test::ScopedApi;
using matching_test::runtimeCheckCondition;
using kestrivan::base::gpu::ApproximateClusterSettings;
using kestrivan::base::gpu::ClusterCellGrid;
using kestrivan::base::gpu::ClusterMatchPoint;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::rassert::RuntimeAssertError;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

ApproximateClusterSettings settingsOf(std::int32_t cell, std::int32_t radius, double threshold, std::int32_t support,
                                      std::int32_t k = 11) {
    ApproximateClusterSettings s;
    s.cluster_cell_size = cell;
    s.approx_big_cluster_cell_radius = radius;
    s.big_cluster_threshold = threshold;
    s.gpu_min_support = support;
    s.big_cluster_k = k;
    return s;
}

TEST(ClusterDispatchRulesTest, SupportResolution) {
    const struct {
        std::int32_t support;
        double threshold;
        std::int32_t expected;
    } cases[] = {{0, 0.5, 3}, {0, 0.1, 1}, {0, 1.0, 5}, {-3, 0.6, 3}, {0, 0.01, 1}, {2, 0.9, 2}, {6, 0.5, 6}};
    for (const auto& c : cases) {
        EXPECT_EQ(resolveClusterMinSupport(settingsOf(0, 1, c.threshold, c.support)), c.expected)
            << c.support << " " << c.threshold;
    }
}

TEST(ClusterDispatchRulesTest, CellSizeDerivation) {
    const struct {
        std::int32_t configured;
        std::int32_t width;
        std::int32_t height;
        std::uint64_t matches;
        std::int32_t expected;
    } cases[] = {
        {0, 4000, 3000, 1500, 400},     // sqrt(12e6 * 20 / 1500) = 400
        {0, 640, 480, 100000, 8},       // sqrt(61.44) rounds to 8
        {0, 64, 64, 1000000, 8},        // s <= 1
        {-1, 100, 100, 20, 100},        // sqrt(10000)
        {0, 0, 0, 10, 8},               // area taken as 1
        {32, 4000, 3000, 1500, 32},     // configured size wins
        {0, 200, 150, 30, 141},         // sqrt(20000) = 141.42
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clusterCellSizeFor(c.configured, c.width, c.height, c.matches), c.expected)
            << c.width << "x" << c.height << " " << c.matches;
    }
}

// Two 200 x 150 images of one scene: match i joins source keypoint i with
// target keypoint i; most targets are the source scaled and shifted (a
// consistent cluster), every fifth is random (an outlier).
struct Scene {
    std::vector<ImageMatchingData> features;
    std::vector<KeypointMatch> matches;
};

Scene makeScene(std::uint32_t seed, std::size_t count) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> x(0.0F, 200.0F);
    std::uniform_real_distribution<float> y(0.0F, 150.0F);
    Scene scene;
    scene.features.resize(2);
    for (ImageMatchingData& image : scene.features) {
        image.width = 200;
        image.height = 150;
        image.descriptor_bit_count = 128;
    }
    for (std::size_t i = 0; i < count; ++i) {
        SiftKeypoint a;
        a.x = x(rng);
        a.y = y(rng);
        SiftKeypoint b;
        if (i % 5 == 0) {
            b.x = x(rng);
            b.y = y(rng);
        } else {
            b.x = a.x * 0.8F + 20.0F;
            b.y = a.y * 0.8F + 10.0F;
        }
        scene.features[0].keypoints.push_back(a);
        scene.features[1].keypoints.push_back(b);
        KeypointMatch match;
        match.keypoint_index_a = i;
        match.keypoint_index_b = i;
        match.distance = static_cast<float>(i % 7);
        scene.matches.push_back(match);
    }
    return scene;
}

// The filter on the processor: both passes of the K5 test, kept where
// either passes.
std::vector<KeypointMatch> referenceFilter(const ImageMatchingData& source, const ImageMatchingData& target,
                                           const std::vector<KeypointMatch>& matches,
                                           const ApproximateClusterSettings& settings) {
    std::vector<ClusterMatchPoint> a;
    std::vector<ClusterMatchPoint> b;
    for (const KeypointMatch& m : matches) {
        a.push_back({source.keypoints[m.keypoint_index_a].x, source.keypoints[m.keypoint_index_a].y});
        b.push_back({target.keypoints[m.keypoint_index_b].x, target.keypoints[m.keypoint_index_b].y});
    }
    const std::int32_t a_cell = clusterCellSizeFor(settings.cluster_cell_size, source.width, source.height, a.size());
    const std::int32_t b_cell = clusterCellSizeFor(settings.cluster_cell_size, target.width, target.height, a.size());
    ClusterCellGrid a_grid;
    ClusterCellGrid b_grid;
    EXPECT_TRUE(kestrivan::base::gpu::buildClusterCellGrid(a.data(), a.size(), source.width, source.height, a_cell,
                                                           a_grid, nullptr));
    EXPECT_TRUE(kestrivan::base::gpu::buildClusterCellGrid(b.data(), b.size(), target.width, target.height, b_cell,
                                                           b_grid, nullptr));
    const auto support = static_cast<std::uint32_t>(resolveClusterMinSupport(settings));
    std::vector<std::uint32_t> forward;
    std::vector<std::uint32_t> reverse;
    computeClusterMaskReference(a.data(), b.data(), a.size(), a_grid, b_grid, settings.approx_big_cluster_cell_radius,
                                static_cast<float>(a_cell), static_cast<float>(b_cell), support, forward);
    computeClusterMaskReference(b.data(), a.data(), a.size(), b_grid, a_grid, settings.approx_big_cluster_cell_radius,
                                static_cast<float>(b_cell), static_cast<float>(a_cell), support, reverse);
    std::vector<KeypointMatch> kept;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (forward[i] != 0U || reverse[i] != 0U) {
            kept.push_back(matches[i]);
        }
    }
    return kept;
}

std::vector<std::tuple<std::uint64_t, std::uint64_t, float>> keys(const std::vector<KeypointMatch>& matches) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, float>> out;
    for (const KeypointMatch& m : matches) {
        out.emplace_back(m.keypoint_index_a, m.keypoint_index_b, m.distance);
    }
    return out;
}

TEST(ClusterDispatchChecksTest, NoMatchesReturnEmptyBeforeAnyCheck) {
    ImageMatchingData nothing;  // zero sizes, no keypoints
    const ApproximateClusterSettings broken = settingsOf(0, -4, 7.0, 9, -1);
    for (const GpuExecutionApi api : {GpuExecutionApi::Cuda, GpuExecutionApi::Vulkan}) {
        const ScopedApi scoped(api);
        EXPECT_TRUE(filterApproximateClustersCuda(nothing, nothing, {}, broken).empty());
    }
}

TEST(ClusterDispatchChecksTest, SinglePairChecksInOrder) {
    const Scene scene = makeScene(1, 12);
    const ApproximateClusterSettings good = settingsOf(0, 1, 0.5, 0);
    ImageMatchingData narrow = scene.features[1];
    narrow.width = 0;
    ImageMatchingData flat = scene.features[0];
    flat.height = 0;
    std::vector<KeypointMatch> out_of_range = scene.matches;
    out_of_range[3].keypoint_index_b = 12;
    const struct {
        const ImageMatchingData& source;
        const ImageMatchingData& target;
        const std::vector<KeypointMatch>& matches;
        ApproximateClusterSettings settings;
        std::string condition;
    } cases[] = {
        {scene.features[0], scene.features[1], out_of_range, settingsOf(0, -1, 0.5, 0),
         "input_matches[i].keypoint_index_b < target.keypoints.size()"},
        {flat, narrow, scene.matches, good, "source.height > 0"},
        {scene.features[0], narrow, scene.matches, good, "target.width > 0"},
        {scene.features[0], scene.features[1], scene.matches, settingsOf(0, -1, 0.5, 0),
         "approx_big_cluster_cell_radius >= 0"},
        {scene.features[0], scene.features[1], scene.matches, settingsOf(0, 1, 0.5, 0, 0), "big_cluster_k > 0"},
        {scene.features[0], scene.features[1], scene.matches, settingsOf(0, 1, 0.0, 3),
         "big_cluster_threshold > 0.0 && big_cluster_threshold <= 1.0"},
        {scene.features[0], scene.features[1], scene.matches, settingsOf(0, 1, 0.5, 6),
         "gpu_min_support > 0 && gpu_min_support <= gpu_neighbor_count"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtimeCheckCondition(
                      [&] { filterApproximateClustersCuda(c.source, c.target, c.matches, c.settings); }),
                  c.condition);
    }
}

TEST(ClusterDispatchChecksTest, BatchArgumentChecks) {
    const ApproximateClusterSettings good = settingsOf(0, 1, 0.5, 0);
    const std::string counts = "pairs.size() == input_matches.size() && min_verified > 0";
    EXPECT_EQ(runtimeCheckCondition([&] { filterApproximateClustersBatch({}, {}, {}, 0, good); }), counts);
    EXPECT_EQ(runtimeCheckCondition([&] { filterApproximateClustersBatch({}, {{0, 1}}, {}, 3, good); }), counts);
    EXPECT_EQ(runtimeCheckCondition([&] { scoreApproximateClustersBatchCuda({}, {}, {}, 0, good); }),
              "pairs.size() == match_sets.size() && min_verified > 0");
    EXPECT_EQ(runtimeCheckCondition([&] { filterApproximateClustersBatch({}, {}, {}, 3, settingsOf(0, 1, 0.5, 6)); }),
              "approx_big_cluster_cell_radius >= 0 && big_cluster_k > 0 && big_cluster_threshold > 0.0 && "
              "big_cluster_threshold <= 1.0 && gpu_min_support > 0 && gpu_min_support <= gpu_neighbor_count");

    // A GPU job whose image index is out of range.
    const Scene scene = makeScene(2, 10);
    EXPECT_EQ(runtimeCheckCondition([&] { filterApproximateClustersBatch(scene.features, {{0, 2}}, {scene.matches}, 10, good); }),
              "pair.first < features.size() && pair.second < features.size()");
}

// Pairs below min_verified never reach a back end: the lists come back as
// given, nothing is written and the verification switch is not consulted.
TEST(ClusterDispatchChecksTest, SmallPairsStayOnTheHostOnEitherApi) {
    const Scene scene = makeScene(3, 9);
    const ScopedEnv verify("KESTRIVAN_COARSE_CLUSTER_BATCH_VERIFY_SERIAL", "1");
    for (const GpuExecutionApi api : {GpuExecutionApi::Cuda, GpuExecutionApi::Vulkan}) {
        const ScopedApi scoped(api);
        OutputCapture out(1);
        const auto result = filterApproximateClustersBatch(scene.features, {{0, 1}, {1, 0}}, {scene.matches, {}}, 10,
                                                           settingsOf(0, 1, 0.5, 0));
        EXPECT_EQ(out.text(), "");
        ASSERT_EQ(result.size(), 2U);
        EXPECT_EQ(keys(result[0]), keys(scene.matches));
        EXPECT_TRUE(result[1].empty());
    }
    const ScopedApi cuda(GpuExecutionApi::Cuda);
    BasicMatchSets sets;
    sets.reciprocal_matches = scene.matches;
    OutputCapture out(1);
    EXPECT_EQ(scoreApproximateClustersBatchCuda(scene.features, {{0, 1}, {0, 1}}, {sets, BasicMatchSets{}}, 10,
                                                settingsOf(0, 1, 0.5, 0)),
              (std::vector<std::int32_t>{9, 0}));
    EXPECT_EQ(out.text(), "");
}

bool cudaDeviceUsable() {
    std::string reason;
    return kestrivan::base::gpu::isCudaHammingMatcherAvailable(&reason);
}

// Without a device the CUDA route reports the runtime's text as a failed
// check: no silent fallback to Vulkan or the processor.
TEST(ClusterDispatchChecksTest, CudaWithoutDeviceFailsWithTheRuntimeText) {
    if (cudaDeviceUsable()) {
        GTEST_SKIP() << "a CUDA device is present; the no-device path cannot be shown";
    }
    const Scene scene = makeScene(4, 40);
    const ScopedApi cuda(GpuExecutionApi::Cuda);
    const ApproximateClusterSettings settings = settingsOf(0, 1, 0.5, 0);
    BasicMatchSets sets;
    sets.reciprocal_matches = scene.matches;
    const auto expectNoDevice = [](const auto& body, const std::string& condition) {
        try {
            body();
            ADD_FAILURE() << "no CUDA device, but the dispatch returned";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), condition);
            EXPECT_THAT(error.message(), ::testing::HasSubstr("cudaGetDeviceCount failed: "));
        }
    };
    expectNoDevice([&] { filterApproximateClustersCuda(scene.features[0], scene.features[1], scene.matches, settings); },
                   "gpu_result.executed");
    expectNoDevice([&] { filterApproximateClustersBatch(scene.features, {{0, 1}}, {scene.matches}, 10, settings); },
                   "gpu_result.executed && gpu_result.kept_masks.size() == requests.size()");
    expectNoDevice([&] { scoreApproximateClustersBatchCuda(scene.features, {{0, 1}}, {sets}, 10, settings); },
                   "result.executed && result.kept_counts.size() == requests.size()");
}

// lavapipe through the process's shared Vulkan context.
class VulkanClusterDispatchTest : public matching_test::VulkanDispatchFixture {};

TEST_F(VulkanClusterDispatchTest, SinglePairEqualsTheProcessorReference) {
    const Scene scene = makeScene(5, 150);
    const ApproximateClusterSettings cases[] = {settingsOf(0, 1, 0.5, 0), settingsOf(16, 0, 1.0, 0),
                                                settingsOf(0, 2, 0.1, 0), settingsOf(24, 1, 0.5, 2, 1)};
    bool some_removed_some_kept = false;
    for (const ApproximateClusterSettings& settings : cases) {
        const std::vector<KeypointMatch> expected =
            referenceFilter(scene.features[0], scene.features[1], scene.matches, settings);
        some_removed_some_kept =
            some_removed_some_kept || (!expected.empty() && expected.size() < scene.matches.size());
        EXPECT_EQ(keys(filterApproximateClustersCuda(scene.features[0], scene.features[1], scene.matches, settings)),
                  keys(expected));
    }
    EXPECT_TRUE(some_removed_some_kept);
    // big_cluster_k is only validated.
    EXPECT_EQ(keys(filterApproximateClustersCuda(scene.features[0], scene.features[1], scene.matches,
                                                 settingsOf(0, 1, 0.5, 0, 1))),
              keys(filterApproximateClustersCuda(scene.features[0], scene.features[1], scene.matches,
                                                 settingsOf(0, 1, 0.5, 0, 99))));
}

// Three pairs over three images: one at exactly min_verified matches (a GPU
// job), one a match short (kept as given), one large; the verification
// switch re-runs the GPU jobs one by one and reports PASS before the summary.
TEST_F(VulkanClusterDispatchTest, BatchEqualsTheReferenceAndVerifiesSerially) {
    Scene scene = makeScene(6, 120);
    const Scene other = makeScene(7, 120);
    scene.features.push_back(other.features[1]);
    const std::vector<KeypointMatch> at_limit(scene.matches.begin(), scene.matches.begin() + 40);
    const std::vector<KeypointMatch> below(other.matches.begin(), other.matches.begin() + 39);
    const ImageIndexPairs pairs = {{0, 1}, {0, 2}, {0, 1}};
    const std::vector<std::vector<KeypointMatch>> input = {at_limit, below, scene.matches};
    const ApproximateClusterSettings settings = settingsOf(0, 1, 0.5, 0);

    const ScopedEnv verify("KESTRIVAN_COARSE_CLUSTER_BATCH_VERIFY_SERIAL", "1");
    OutputCapture out(1);
    const auto result = filterApproximateClustersBatch(scene.features, pairs, input, 40, settings);
    const std::string text = out.text();
    ASSERT_EQ(result.size(), 3U);
    EXPECT_EQ(keys(result[0]), keys(referenceFilter(scene.features[0], scene.features[1], at_limit, settings)));
    EXPECT_EQ(keys(result[1]), keys(below));
    EXPECT_EQ(keys(result[2]), keys(referenceFilter(scene.features[0], scene.features[1], scene.matches, settings)));
    EXPECT_LT(result[2].size(), scene.matches.size());

    const std::size_t pass = text.find("[coarse-cluster-filter-batch-verify] result=PASS pair_count=3\n");
    const std::string summary = "[coarse-cluster-filter-batch] backend=vulkan pair_count=3 gpu_jobs=2 "
                                "direct_small_jobs=1 input_matches=160 output_matches=" +
                                std::to_string(result[0].size() + result[2].size()) + " elapsed_ms=";
    const std::size_t line = text.find(summary);
    ASSERT_NE(pass, std::string::npos) << text;
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_LT(pass, line);
    EXPECT_THAT(text, ::testing::EndsWith(" semantics=forward_or_reverse_k5_mask\n"));
}

// On a Vulkan thread the scorer counts the batch filter's lists, and the
// line is the filter's.
TEST_F(VulkanClusterDispatchTest, ScoresCountTheFilteredReciprocalMatches) {
    const Scene scene = makeScene(8, 100);
    const ApproximateClusterSettings settings = settingsOf(0, 1, 0.6, 0);
    BasicMatchSets large;
    large.reciprocal_matches = scene.matches;
    BasicMatchSets small;
    small.reciprocal_matches.assign(scene.matches.begin(), scene.matches.begin() + 5);
    OutputCapture out(1);
    const std::vector<std::int32_t> scores =
        scoreApproximateClustersBatchCuda(scene.features, {{0, 1}, {0, 1}}, {large, small}, 20, settings);
    const std::string text = out.text();
    const auto expected =
        static_cast<std::int32_t>(referenceFilter(scene.features[0], scene.features[1], scene.matches, settings).size());
    EXPECT_EQ(scores, (std::vector<std::int32_t>{expected, 5}));
    EXPECT_THAT(text, ::testing::StartsWith("[coarse-cluster-filter-batch] backend=vulkan pair_count=2 gpu_jobs=1 "));
    EXPECT_EQ(text.find("[basic-cluster-score-batch]"), std::string::npos);
}

}  // namespace
