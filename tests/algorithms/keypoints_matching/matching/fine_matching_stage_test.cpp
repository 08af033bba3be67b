#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching/fine_matching.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "base/image/keypoint_semantics.h"
#include "base/vulkan_engine_fixture.h"
#include "base/vulkan_test_support.h"
#include "runtime_check_condition.h"
#include "scene_matching_images.h"
#include "support/synthetic_scene.h"

namespace {

using namespace kestrivan::algorithms;
using kestrivan::base::gpu::GpuExecutionApi;
using matching_test::runtimeCheckCondition;
using vulkan_test::ScopedEnv;

using CandidatePairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(FineParallelPairCount, FollowsConfigurationEnvironmentAndHardware) {
    struct Case {
        std::optional<std::string> env;
        std::uint64_t pairs;
        unsigned hardware;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 10, 8, 4}, {"", 10, 8, 4},     {"0", 10, 8, 4},   {"-3", 10, 8, 4},
        {"many", 10, 8, 4},       {"16", 10, 8, 8},   {"2", 10, 8, 2},   {"200", 10, 8, 8},
        {"200", 100, 96, 64},     {" 3abc", 10, 8, 3}, {std::nullopt, 3, 8, 3},
        // Unknown hardware: the configured count, even when the variable asks for more.
        {"16", 10, 0, 4},         {"16", 2, 0, 2},    {std::nullopt, 1, 8, 1},
    };
    for (const Case& c : cases) {
        const ScopedEnv env("KESTRIVAN_FINE_PARALLEL_PAIRS", c.env);
        EXPECT_EQ(resolveFineParallelPairCount(c.pairs, 4, c.hardware), c.expected)
            << "env=" << c.env.value_or("(unset)") << " pairs=" << c.pairs << " hardware=" << c.hardware;
    }
    EXPECT_EQ(resolveFineParallelPairCount(1, 0), 1);
    EXPECT_EQ(runtimeCheckCondition([] { resolveFineParallelPairCount(2, 0); }), "configured_parallel_pairs > 0");
}

ImageMatchingData maskedImage(std::vector<std::uint64_t> masks) {
    ImageMatchingData image;
    image.width = 32;
    image.height = 32;
    image.descriptor_bit_count = 8;
    image.descriptors_binary_packed.assign(masks.size(), std::vector<std::uint8_t>(1, 0));
    image.keypoints.resize(masks.size());
    image.basic_bucket_membership_masks = std::move(masks);
    return image;
}

TEST(FineBucketFilter, RemovesPairsSharingNoBucketAndKeepsOrder) {
    const ImageMatchingData query = maskedImage({0b0011, 0b0100, 0b1000});
    const ImageMatchingData train = maskedImage({0b0001, 0b0110});
    std::vector<KeypointMatch> matches(4);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> rows = {{0, 0}, {2, 1}, {1, 1}, {0, 1}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        matches[i].keypoint_index_a = rows[i].first;
        matches[i].keypoint_index_b = rows[i].second;
    }
    EXPECT_EQ(filterFineReciprocalMatchesByBucketMembership(query, train, matches), 1U);
    ASSERT_EQ(matches.size(), 3U);
    EXPECT_EQ(matches[0].keypoint_index_a, 0U);
    EXPECT_EQ(matches[1].keypoint_index_a, 1U);
    EXPECT_EQ(matches[2].keypoint_index_a, 0U);
    EXPECT_EQ(matches[2].keypoint_index_b, 1U);

    ImageMatchingData unmasked = train;
    unmasked.basic_bucket_membership_masks.clear();
    EXPECT_EQ(runtimeCheckCondition([&] { filterFineReciprocalMatchesByBucketMembership(query, unmasked, matches); }),
              "query.basic_bucket_membership_masks.size() == query.descriptorCount() && "
              "train.basic_bucket_membership_masks.size() == train.descriptorCount()");
    std::vector<KeypointMatch> outside(1);
    outside[0].keypoint_index_a = 3;
    EXPECT_EQ(runtimeCheckCondition([&] { filterFineReciprocalMatchesByBucketMembership(query, train, outside); }),
              "match.keypoint_index_a < query.basic_bucket_membership_masks.size() && "
              "match.keypoint_index_b < train.basic_bucket_membership_masks.size()");
}

TEST(FineMatchingEntry, RejectsContradictoryModesAndReturnsNothingForNoWork) {
    const std::string entry_condition =
        "(acceptance == FinePairAcceptance::Immediate || acceptance == FinePairAcceptance::AfterClassUnion) && "
        "(!config.same_class || (!use_bucket_match_filter && acceptance == FinePairAcceptance::Immediate))";
    MatchingConfig same_class;
    same_class.same_class = true;
    struct Case {
        MatchingConfig config;
        bool bucket;
        FinePairAcceptance acceptance;
    };
    const std::vector<Case> rejected = {
        {same_class, true, FinePairAcceptance::Immediate},
        {same_class, false, FinePairAcceptance::AfterClassUnion},
        {MatchingConfig{}, false, static_cast<FinePairAcceptance>(2)},
    };
    for (const Case& c : rejected) {
        EXPECT_EQ(runtimeCheckCondition([&] {
                      matchFine({}, {}, {}, {}, c.config, c.bucket, GpuWorkerExecutionConfig{}, nullptr, c.acceptance);
                  }),
                  entry_condition);
    }
    // Nothing to match: no look at the (out of range) pair.
    EXPECT_TRUE(matchFine({}, {}, {}, {{5, 9}}, MatchingConfig{}, false, GpuWorkerExecutionConfig{}, nullptr,
                          FinePairAcceptance::Immediate)
                    .empty());
    EXPECT_TRUE(matchFine({maskedImage({1})}, {}, {}, {}, MatchingConfig{}, false, GpuWorkerExecutionConfig{},
                          nullptr, FinePairAcceptance::Immediate)
                    .empty());
}

// Two views of a small synthetic scene: planted matches with bit noise among
// outliers; the guidance is every fourth planted match on the same rows.
class FineMatchingSceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << vulkanHammingMatcherContext().error;
        }
        kestrivan::test_support::SceneOptions scene_options;
        scene_options.seed = 11;
        scene_options.cameras = 4;
        scene_options.image_width = 240;
        scene_options.image_height = 180;
        scene_options.focal_px = 220.0;
        scene_options.points_per_face = 60;
        const auto scene = kestrivan::test_support::makeSyntheticScene(scene_options);
        kestrivan::test_support::ScenePairFeatureOptions feature_options;
        feature_options.seed = 5;
        feature_options.bit_flip_probability = 0.05;
        feature_options.distractors_per_image = 60;
        const auto pair = kestrivan::test_support::makeScenePairFeatures(scene, 0, 1, feature_options);
        images_ = {toImage(pair.a, 0, scene_options), toImage(pair.b, 1, scene_options)};
        truth_ = pair.true_matches;
        for (std::size_t i = 0; i < truth_.size(); i += 4) {
            KeypointMatch match;
            match.keypoint_index_a = truth_[i][0];
            match.keypoint_index_b = truth_[i][1];
            guidance_.matches.push_back(match);
        }
        guidance_.image_index_a = 0;
        guidance_.image_index_b = 1;
        config_.min_verified_inliers = 10;
        config_.parallel_pairs = 1;
    }

    static ImageMatchingData toImage(const kestrivan::test_support::SceneImageFeatures& features, std::uint64_t index,
                                     const kestrivan::test_support::SceneOptions& scene) {
        return matching_test::sceneImage(features, index, scene.image_width, scene.image_height, 256);
    }

    std::vector<PairwiseMatches> run(const CandidatePairs& pairs, const std::vector<PairwiseMatches>& guidance,
                                     FinePairAcceptance acceptance = FinePairAcceptance::Immediate) {
        return matchFine(images_, images_, guidance, pairs, config_, false, GpuWorkerExecutionConfig{}, nullptr,
                         acceptance);
    }

    // Matches of a pair as (row in image 0, row in image 1).
    static std::set<std::pair<std::uint64_t, std::uint64_t>> rowsOf(const PairwiseMatches& pair) {
        std::set<std::pair<std::uint64_t, std::uint64_t>> rows;
        for (const KeypointMatch& m : pair.matches) {
            rows.emplace(pair.image_index_a == 0 ? std::make_pair(m.keypoint_index_a, m.keypoint_index_b)
                                                 : std::make_pair(m.keypoint_index_b, m.keypoint_index_a));
        }
        return rows;
    }

    ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    ScopedEnv no_override_{"KESTRIVAN_FINE_PARALLEL_PAIRS", std::nullopt};
    GpuExecutionApi saved_api_ = setThreadGpuExecutionApi(GpuExecutionApi::Vulkan);
    std::vector<ImageMatchingData> images_;
    std::vector<std::array<std::size_t, 2>> truth_;
    PairwiseMatches guidance_;
    MatchingConfig config_;

    void TearDown() override { restoreThreadGpuExecutionApi(saved_api_); }
};

TEST_F(FineMatchingSceneTest, RecoversPlantedMatchesFromPartialGuidance) {
    const std::vector<PairwiseMatches> result = run({{0, 1}}, {guidance_});
    ASSERT_EQ(result.size(), 1U);
    const PairwiseMatches& pair = result[0];
    EXPECT_EQ(pair.image_index_a, 0U);
    EXPECT_EQ(pair.image_index_b, 1U);
    EXPECT_TRUE(pair.accepted);
    EXPECT_EQ(pair.selection_score, -1);

    std::set<std::pair<std::uint64_t, std::uint64_t>> planted;
    for (const auto& t : truth_) {
        planted.emplace(t[0], t[1]);
    }
    const auto found = rowsOf(pair);
    std::size_t correct = 0;
    for (const auto& row : found) {
        correct += planted.count(row);
    }
    const double recall = static_cast<double>(correct) / static_cast<double>(planted.size());
    const double precision = found.empty() ? 0.0 : static_cast<double>(correct) / static_cast<double>(found.size());
    std::cout << "[fine-stage-figures] planted=" << planted.size() << " guidance=" << guidance_.matches.size()
              << " returned=" << found.size() << " correct=" << correct << " recall=" << recall
              << " precision=" << precision << '\n';
    EXPECT_GE(recall, 0.6);
    EXPECT_GE(precision, 0.9);
}

TEST_F(FineMatchingSceneTest, ReversedGuidanceRecordAndHostThreadsGiveTheSameMatches) {
    const std::vector<PairwiseMatches> serial = run({{0, 1}}, {guidance_});
    ASSERT_EQ(serial.size(), 1U);

    PairwiseMatches reversed = guidance_;
    reversed.image_index_a = 1;
    reversed.image_index_b = 0;
    for (KeypointMatch& m : reversed.matches) {
        std::swap(m.keypoint_index_a, m.keypoint_index_b);
    }
    const std::vector<PairwiseMatches> from_reversed = run({{0, 1}}, {reversed});
    ASSERT_EQ(from_reversed.size(), 1U);
    EXPECT_EQ(rowsOf(from_reversed[0]), rowsOf(serial[0]));

    // Three pairs on two host threads; the middle one has no guidance and is
    // left out without a gap.
    config_.parallel_pairs = 2;
    PairwiseMatches unrelated = guidance_;
    unrelated.image_index_a = 7;
    const std::vector<PairwiseMatches> threaded = run({{0, 1}, {1, 1}, {0, 1}}, {guidance_, unrelated});
    ASSERT_EQ(threaded.size(), 2U);
    for (const PairwiseMatches& pair : threaded) {
        EXPECT_EQ(rowsOf(pair), rowsOf(serial[0]));
        EXPECT_EQ(threadGpuExecutionApi(), GpuExecutionApi::Vulkan);
    }
}

TEST_F(FineMatchingSceneTest, PairBelowThresholdOnlyReturnedForTheClassUnion) {
    config_.min_verified_inliers = 100000;
    EXPECT_TRUE(run({{0, 1}}, {guidance_}).empty());
    const std::vector<PairwiseMatches> union_result = run({{0, 1}}, {guidance_}, FinePairAcceptance::AfterClassUnion);
    ASSERT_EQ(union_result.size(), 1U);
    EXPECT_FALSE(union_result[0].accepted);
    EXPECT_FALSE(union_result[0].matches.empty());

    config_.min_verified_inliers = -1;
    EXPECT_TRUE(run({{0, 1}}, {guidance_}).empty());
}

TEST_F(FineMatchingSceneTest, ClassSeparationForTheWholeStageAndPerPairAgree) {
    const std::vector<PairwiseMatches> dense = run({{0, 1}}, {guidance_});
    ASSERT_EQ(dense.size(), 1U);
    // Every keypoint classified as background: the background pass is the
    // whole pair, so class separation must find the same matches.
    for (ImageMatchingData& image : images_) {
        image.semantic_flags.assign(image.keypoints.size(), kestrivan::base::kKeypointPersonClassified);
    }
    config_.same_class = true;
    const std::vector<PairwiseMatches> whole_stage = run({{0, 1}}, {guidance_});
    ASSERT_EQ(whole_stage.size(), 1U);
    EXPECT_EQ(rowsOf(whole_stage[0]), rowsOf(dense[0]));

    config_.parallel_pairs = 2;
    testing::internal::CaptureStdout();
    const std::vector<PairwiseMatches> per_pair = run({{0, 1}, {0, 1}}, {guidance_});
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(per_pair.size(), 2U);
    EXPECT_EQ(rowsOf(per_pair[1]), rowsOf(dense[0]));
    EXPECT_NE(log.find("[fine-matching] backend=vulkan candidate_pairs=1 "), std::string::npos) << log;
    EXPECT_NE(log.find("[fine-matching-diagnostics] candidate_policy=same_class counters_scope=see_class_passes "
                       "post_reciprocal_filter=disabled directional_candidates=0 backend_calls=0 backend_ms=0 "),
              std::string::npos)
        << log;
}

TEST_F(FineMatchingSceneTest, GpuWorkersMatchLikeTheCallingThreadAndAppendTelemetry) {
    const std::optional<std::int64_t> device_id = vulkan_test::lavapipeDeviceId();
    if (!device_id) {
        GTEST_SKIP() << "lavapipe is not installed";
    }
    const std::vector<PairwiseMatches> serial = run({{0, 1}}, {guidance_});
    ASSERT_EQ(serial.size(), 1U);

    GpuWorkerExecutionConfig workers;
    for (const char* name : {"GPU0", "GPU1"}) {
        workers.devices.push_back({GpuExecutionApi::Vulkan, static_cast<std::uint64_t>(*device_id), name, 1});
    }
    std::vector<GpuStageWorkerTelemetry> telemetry(1);
    telemetry[0].stage = "earlier";
    const std::vector<PairwiseMatches> result =
        matchFine(images_, images_, {guidance_}, {{0, 1}, {1, 1}, {0, 1}}, config_, false, workers, &telemetry,
                  FinePairAcceptance::Immediate);
    ASSERT_EQ(result.size(), 2U);
    for (const PairwiseMatches& pair : result) {
        EXPECT_EQ(rowsOf(pair), rowsOf(serial[0]));
    }
    ASSERT_EQ(telemetry.size(), 3U);
    EXPECT_EQ(telemetry[0].stage, "earlier");
    EXPECT_EQ(telemetry[1].stage, "fine_matching");
    EXPECT_EQ(telemetry[2].stage, "fine_matching");
}

TEST_F(FineMatchingSceneTest, HostThreadFailureSurfacesAfterTheOtherPairs) {
    config_.parallel_pairs = 2;
    // Pair 1 names an image beyond the fine images: its check fails, the
    // other pairs still run, and the failure is what the stage reports.
    EXPECT_EQ(runtimeCheckCondition([&] { run({{0, 1}, {0, 5}, {0, 1}}, {guidance_}); }),
              "img_idx_a < fine_features.size() && img_idx_b < fine_features.size()");
    EXPECT_EQ(threadGpuExecutionApi(), GpuExecutionApi::Vulkan);
}

}  // namespace
