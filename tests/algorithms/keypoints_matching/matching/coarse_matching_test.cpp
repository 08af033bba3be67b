#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/matching/coarse_matching.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "base/gpu/hamming_cluster_filter_types.h"
#include "base/vulkan_engine_fixture.h"
#include "base/vulkan_test_support.h"
#include "matching_test_images.h"
#include "runtime_check_condition.h"
#include "scene_matching_images.h"
#include "gpu_dispatch_fixture.h"
#include "support/synthetic_scene.h"

namespace {

using namespace kestrivan::algorithms;
using kestrivan::base::gpu::GpuExecutionApi;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
namespace ts = kestrivan::test_support;
using matching_test::ScopedApi;

// Images 0 and 1 are one camera pair of a small scene (planted matches with
// bit-flip noise, distractors as outliers); image 2 has no descriptors.
struct ScenePair {
    std::vector<ImageMatchingData> features;
    std::set<std::pair<std::uint64_t, std::uint64_t>> planted;
};

ScenePair makeScenePair() {
    ts::SceneOptions scene_options;
    scene_options.seed = 7;
    scene_options.cameras = 4;
    scene_options.image_width = 160;
    scene_options.image_height = 120;
    scene_options.focal_px = 150.0;
    scene_options.points_per_face = 60;
    const ts::SyntheticScene scene = ts::makeSyntheticScene(scene_options);
    ts::ScenePairFeatureOptions options;
    options.seed = 5;
    options.bit_flip_probability = 0.05;
    options.distractors_per_image = 40;
    const ts::ScenePairFeatures pair = ts::makeScenePairFeatures(scene, 0, 1, options);
    ScenePair result;
    result.features.push_back(matching_test::sceneImage(pair.a, 0, 160, 120, options.descriptor_bits));
    result.features.push_back(matching_test::sceneImage(pair.b, 1, 160, 120, options.descriptor_bits));
    ImageMatchingData empty;
    empty.width = 160;
    empty.height = 120;
    empty.descriptor_bit_count = options.descriptor_bits;
    result.features.push_back(empty);
    for (const auto& match : pair.true_matches) {
        result.planted.insert({match[0], match[1]});
    }
    return result;
}

MatchingConfig sceneConfig() {
    MatchingConfig config;
    config.ratio_test = 0.8;
    config.min_verified_inliers = 12;
    config.cluster_cell_size = 0;
    config.approx_big_cluster_cell_radius = 1;
    config.big_cluster_threshold = 0.5;
    config.gpu_min_support = 0;
    config.big_cluster_k = 11;
    return config;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> keys(const std::vector<KeypointMatch>& matches) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> result;
    for (const KeypointMatch& m : matches) {
        result.emplace_back(m.keypoint_index_a, m.keypoint_index_b);
    }
    return result;
}

TEST(CoarseMatchingTest, NoImagesOrNoPairsReturnNothingSilently) {
    std::mt19937 rng(1);
    const std::vector<ImageMatchingData> two = {matching_test::randomImage(4, 256, rng),
                                                matching_test::randomImage(4, 256, rng)};
    std::vector<GpuStageWorkerTelemetry> telemetry(1);
    telemetry[0].stage = "earlier";
    GpuWorkerExecutionConfig execution;
    execution.devices.push_back({GpuExecutionApi::Vulkan, 0, "GPU0", 1});
    vulkan_test::OutputCapture out(1);
    EXPECT_TRUE(matchCoarse({}, Pairs{{0, 1}}, sceneConfig(), false, execution, &telemetry).empty());
    EXPECT_TRUE(matchCoarse(two, Pairs{}, sceneConfig(), true, execution, &telemetry).empty());
    EXPECT_EQ(out.text(), "");
    ASSERT_EQ(telemetry.size(), 1U);
    EXPECT_EQ(telemetry[0].stage, "earlier");
}

TEST(CoarseMatchingTest, ChecksNameTheirCondition) {
    std::mt19937 rng(2);
    std::vector<ImageMatchingData> two = {matching_test::randomImage(4, 256, rng),
                                          matching_test::randomImage(4, 256, rng)};
    MatchingConfig same_class = sceneConfig();
    same_class.same_class = true;
    EXPECT_EQ(matching_test::runtimeCheckCondition(
                  [&] { matchCoarse(two, Pairs{{0, 1}}, same_class, true, GpuWorkerExecutionConfig{}, nullptr); }),
              "!use_bucket_candidate_admission");
    vulkan_test::OutputCapture out(1);
    EXPECT_EQ(matching_test::runtimeCheckCondition(
                  [&] { matchCoarse(two, Pairs{{0, 2}}, sceneConfig(), false, GpuWorkerExecutionConfig{}, nullptr); }),
              "img_idx_a < features.size() && img_idx_b < features.size()");
}

class CoarseMatchingVulkanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << vulkanHammingMatcherContext().error;
        }
    }

    vulkan_test::ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    ScopedApi vulkan_{GpuExecutionApi::Vulkan};
};

// Dense direct run on the scene pair: the planted matches are found, the
// pair with an empty image is left out and counts no comparisons, and the
// lines report policy, pair count, ratio and 2*A*B comparisons.
TEST_F(CoarseMatchingVulkanTest, DenseFindsThePlantedMatchesAndReportsTheComparisons) {
    const ScenePair scene = makeScenePair();
    const MatchingConfig config = sceneConfig();
    vulkan_test::OutputCapture out(1);
    const std::vector<PairwiseMatches> result =
        matchCoarse(scene.features, Pairs{{0, 2}, {0, 1}, {2, 1}}, config, false, GpuWorkerExecutionConfig{}, nullptr);
    const std::string text = out.text();

    ASSERT_EQ(result.size(), 1U);
    EXPECT_EQ(result[0].image_index_a, 0U);
    EXPECT_EQ(result[0].image_index_b, 1U);
    EXPECT_EQ(result[0].selection_score, -1);
    EXPECT_EQ(result[0].effective_support, 0U);
    EXPECT_TRUE(result[0].accepted);
    std::size_t true_positive = 0;
    for (const KeypointMatch& m : result[0].matches) {
        true_positive += scene.planted.count({m.keypoint_index_a, m.keypoint_index_b});
    }
    const double recall = static_cast<double>(true_positive) / static_cast<double>(scene.planted.size());
    const double precision = static_cast<double>(true_positive) / static_cast<double>(result[0].matches.size());
    std::cout << "coarse dense recall=" << recall << " precision=" << precision << " planted=" << scene.planted.size()
              << " kept=" << result[0].matches.size() << '\n';
    // Figures of this seed: recall 0.67, precision 1.0 (the cluster filter
    // keeps only well-supported matches; see the unfiltered line).
    EXPECT_GE(recall, 0.6);
    EXPECT_GE(precision, 0.95);
    std::size_t unfiltered_true = 0;
    const std::vector<KeypointMatch> unfiltered = matchUnguidedHamming(scene.features[0], scene.features[1], true, 0.8);
    for (const KeypointMatch& m : unfiltered) {
        unfiltered_true += scene.planted.count({m.keypoint_index_a, m.keypoint_index_b});
    }
    std::cout << "before the cluster filter: matches=" << unfiltered.size() << " planted_found=" << unfiltered_true
              << '\n';

    const std::uint64_t a = scene.features[0].descriptorCount();
    const std::uint64_t b = scene.features[1].descriptorCount();
    EXPECT_NE(text.find("[coarse-matching] candidate_policy=dense pair_count=3 ratio_test=0.8\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[coarse-matching-diagnostics] candidate_policy=dense directional_candidates=" +
                        std::to_string(2U * a * b) + " output_pairs=1\n"),
              std::string::npos)
        << text;
}

// Bucket admission with every keypoint in one shared bucket compares what
// dense does and keeps the same matches; masks that never intersect leave
// no candidates and no records.
TEST_F(CoarseMatchingVulkanTest, BucketAdmissionFollowsTheMasks) {
    const ScenePair scene = makeScenePair();
    const MatchingConfig config = sceneConfig();
    const Pairs pairs{{0, 1}};
    std::vector<PairwiseMatches> dense;
    {
        vulkan_test::OutputCapture out(1);
        dense = matchCoarse(scene.features, pairs, config, false, GpuWorkerExecutionConfig{}, nullptr);
    }
    ASSERT_EQ(dense.size(), 1U);

    std::vector<ImageMatchingData> shared = scene.features;
    for (ImageMatchingData& image : shared) {
        image.basic_bucket_membership_masks.assign(image.descriptors_binary_packed.size(), 0x5U);
    }
    vulkan_test::OutputCapture out(1);
    const std::vector<PairwiseMatches> bucket = matchCoarse(shared, pairs, config, true, GpuWorkerExecutionConfig{},
                                                            nullptr);
    ASSERT_EQ(bucket.size(), 1U);
    EXPECT_EQ(keys(bucket[0].matches), keys(dense[0].matches));

    std::vector<ImageMatchingData> apart = scene.features;
    apart[0].basic_bucket_membership_masks.assign(apart[0].descriptors_binary_packed.size(), 0x1U);
    apart[1].basic_bucket_membership_masks.assign(apart[1].descriptors_binary_packed.size(), 0x2U);
    apart[2].basic_bucket_membership_masks.clear();
    EXPECT_TRUE(matchCoarse(apart, pairs, config, true, GpuWorkerExecutionConfig{}, nullptr).empty());
    const std::string text = out.text();
    EXPECT_NE(text.find("[coarse-matching] candidate_policy=bucket_membership_intersection pair_count=1 "
                        "ratio_test=0.8\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("candidate_policy=bucket_membership_intersection directional_candidates=0 output_pairs=0\n"),
              std::string::npos)
        << text;
}

// The filtered count decides acceptance against min_verified_inliers; a pair
// whose matches the filter removes entirely stays, not accepted.
TEST_F(CoarseMatchingVulkanTest, AcceptanceFollowsTheFilteredCount) {
    const ScenePair scene = makeScenePair();
    MatchingConfig config = sceneConfig();
    vulkan_test::OutputCapture out(1);
    const std::vector<PairwiseMatches> base =
        matchCoarse(scene.features, Pairs{{0, 1}}, config, false, GpuWorkerExecutionConfig{}, nullptr);
    ASSERT_EQ(base.size(), 1U);
    const std::int32_t kept = static_cast<std::int32_t>(base[0].matches.size());
    ASSERT_GT(kept, 12);

    struct Case {
        std::int32_t min_verified;
        bool accepted;
    };
    for (const Case& c : {Case{kept, true}, Case{kept + 1, false}}) {
        config.min_verified_inliers = c.min_verified;
        const std::vector<PairwiseMatches> result =
            matchCoarse(scene.features, Pairs{{0, 1}}, config, false, GpuWorkerExecutionConfig{}, nullptr);
        ASSERT_EQ(result.size(), 1U) << c.min_verified;
        EXPECT_EQ(result[0].accepted, c.accepted) << c.min_verified;
    }

    // Unrelated random images: a few chance matches, scattered, which a
    // support demand above their count removes.
    std::mt19937 rng(9);
    std::vector<ImageMatchingData> noise = {matching_test::randomImage(200, 256, rng),
                                            matching_test::randomImage(200, 256, rng)};
    for (ImageMatchingData& image : noise) {
        std::uniform_real_distribution<float> pos(0.0F, 64.0F);
        for (SiftKeypoint& k : image.keypoints) {
            k.x = pos(rng);
            k.y = pos(rng);
            k.scale = 2.0F;
        }
    }
    config = sceneConfig();
    config.ratio_test = 0.99;
    config.min_verified_inliers = 1;
    config.gpu_min_support = kestrivan::base::gpu::kClusterNeighborCount;
    const std::vector<PairwiseMatches> emptied =
        matchCoarse(noise, Pairs{{0, 1}}, config, false, GpuWorkerExecutionConfig{}, nullptr);
    ASSERT_EQ(emptied.size(), 1U);
    EXPECT_TRUE(emptied[0].matches.empty());
    EXPECT_FALSE(emptied[0].accepted);
}

// Class-separated: with every keypoint classified as background the person
// pass writes nothing and the background pass is a dense direct run over
// all the pairs, so the union equals the plain dense result.
TEST_F(CoarseMatchingVulkanTest, SameClassRunsADenseDirectPassPerClass) {
    const ScenePair scene = makeScenePair();
    MatchingConfig config = sceneConfig();
    std::vector<PairwiseMatches> dense;
    {
        vulkan_test::OutputCapture out(1);
        dense = matchCoarse(scene.features, Pairs{{0, 1}, {0, 2}}, config, false, GpuWorkerExecutionConfig{}, nullptr);
    }
    std::vector<ImageMatchingData> classified = scene.features;
    for (ImageMatchingData& image : classified) {
        image.semantic_flags.assign(image.keypoints.size(), 1U);
    }
    config.same_class = true;
    vulkan_test::OutputCapture out(1);
    const std::vector<PairwiseMatches> separated =
        matchCoarse(classified, Pairs{{0, 1}, {0, 2}}, config, false, GpuWorkerExecutionConfig{}, nullptr);
    const std::string text = out.text();
    ASSERT_EQ(dense.size(), 1U);
    ASSERT_EQ(separated.size(), 1U);
    EXPECT_EQ(keys(separated[0].matches), keys(dense[0].matches));
    EXPECT_TRUE(separated[0].accepted);
    const std::size_t first = text.find("[coarse-matching] candidate_policy=dense pair_count=2 ratio_test=0.8\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("[coarse-matching]", first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("[coarse-matching-diagnostics]", first), std::string::npos) << text;
}

// Two lavapipe workers and ten pairs: the output follows the input order,
// equals the direct run, and the worker telemetry is appended.
TEST_F(CoarseMatchingVulkanTest, ParallelBatchesKeepPairOrderAndAppendTelemetry) {
    const std::optional<std::int64_t> id = vulkan_test::lavapipeDeviceId();
    if (!id) {
        GTEST_SKIP() << "lavapipe is not installed";
    }
    std::mt19937 rng(4);
    std::vector<ImageMatchingData> features;
    for (int i = 0; i < 5; ++i) {
        features.push_back(i == 0 ? matching_test::randomImage(60, 256, rng)
                                  : matching_test::perturbedImage(features[0], 60, rng));
        for (std::size_t k = 0; k < features.back().keypoints.size(); ++k) {
            features.back().keypoints[k].x = static_cast<float>(k % 8) * 8.0F;
            features.back().keypoints[k].y = static_cast<float>(k / 8) * 8.0F;
            features.back().keypoints[k].scale = 2.0F;
        }
    }
    Pairs pairs;
    for (std::uint64_t a = 0; a < 5; ++a) {
        for (std::uint64_t b = a + 1; b < 5; ++b) {
            pairs.emplace_back(b % 2 == 0 ? b : a, b % 2 == 0 ? a : b);
        }
    }
    ASSERT_EQ(pairs.size(), 10U);
    MatchingConfig config = sceneConfig();
    config.min_verified_inliers = 4;

    GpuWorkerExecutionConfig execution;
    for (int d = 0; d < 2; ++d) {
        execution.devices.push_back(
            {GpuExecutionApi::Vulkan, static_cast<std::uint64_t>(*id), "GPU" + std::to_string(d), 1});
    }
    std::vector<GpuStageWorkerTelemetry> telemetry(1);
    telemetry[0].stage = "earlier";
    const GpuWorkerContextCounters before = gpuWorkerContextCounters();
    vulkan_test::OutputCapture out(1);
    const std::vector<PairwiseMatches> parallel = matchCoarse(features, pairs, config, false, execution, &telemetry);
    const std::vector<PairwiseMatches> direct =
        matchCoarse(features, pairs, config, false, GpuWorkerExecutionConfig{}, nullptr);
    EXPECT_EQ(gpuWorkerContextCounters().live, before.live);

    ASSERT_EQ(parallel.size(), direct.size());
    ASSERT_EQ(parallel.size(), pairs.size());
    for (std::size_t i = 0; i < parallel.size(); ++i) {
        EXPECT_EQ(parallel[i].image_index_a, pairs[i].first);
        EXPECT_EQ(parallel[i].image_index_b, pairs[i].second);
        EXPECT_EQ(keys(parallel[i].matches), keys(direct[i].matches)) << i;
        EXPECT_EQ(parallel[i].accepted, direct[i].accepted) << i;
    }
    ASSERT_EQ(telemetry.size(), 3U);
    EXPECT_EQ(telemetry[0].stage, "earlier");
    EXPECT_EQ(telemetry[1].stage, "coarse_matching");
    EXPECT_EQ(telemetry[1].completed_items + telemetry[2].completed_items, 10U);
    // Bucket admission on the workers: the batched masked call manages its
    // own workspace, and the stage holds none around it.
    std::vector<ImageMatchingData> masked = features;
    for (ImageMatchingData& image : masked) {
        image.basic_bucket_membership_masks.assign(image.descriptors_binary_packed.size(), 0x3U);
    }
    const std::vector<PairwiseMatches> bucket_parallel = matchCoarse(masked, pairs, config, true, execution, nullptr);
    ASSERT_EQ(bucket_parallel.size(), direct.size());
    for (std::size_t i = 0; i < bucket_parallel.size(); ++i) {
        EXPECT_EQ(keys(bucket_parallel[i].matches), keys(direct[i].matches)) << i;
    }
    const std::string text = out.text();
    EXPECT_EQ(gpuWorkerContextCounters().live, before.live);
    // Each batch ran the direct path and reported its own pairs.
    EXPECT_NE(text.find("[coarse-matching] candidate_policy=dense pair_count=5 ratio_test=0.8\n"), std::string::npos)
        << text;
}

}  // namespace
