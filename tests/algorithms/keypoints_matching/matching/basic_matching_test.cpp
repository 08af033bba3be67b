#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/matching/basic_matching.h"
#include "algorithms/keypoints_matching/matching/approximate_cluster_settings.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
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
using matching_test::asTuples;
using matching_test::runtimeCheckCondition;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;
namespace ts = kestrivan::test_support;
using matching_test::ScopedApi;

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Three views of a small scene (0-1 with planted matches, 1-2 a second
// scene pair), an image without descriptors and a random one.
struct SceneFixture {
    std::vector<ImageMatchingData> images;
    std::vector<std::array<std::size_t, 2>> true_matches;  // of pair (0, 1)
};

SceneFixture sceneFixture() {
    ts::SceneOptions scene_options;
    scene_options.seed = 7;
    scene_options.cameras = 3;
    scene_options.points_per_face = 40;
    scene_options.orbit_arc_degrees = 40.0;
    const ts::SyntheticScene scene = ts::makeSyntheticScene(scene_options);
    ts::ScenePairFeatureOptions options;
    options.seed = 11;
    options.distractors_per_image = 30;
    options.bit_flip_probability = 0.2;
    const ts::ScenePairFeatures first = ts::makeScenePairFeatures(scene, 0, 1, options);
    options.seed = 12;
    const ts::ScenePairFeatures second = ts::makeScenePairFeatures(scene, 1, 2, options);
    const int w = scene_options.image_width;
    const int h = scene_options.image_height;
    SceneFixture fixture;
    fixture.images.push_back(matching_test::sceneImage(first.a, static_cast<std::uint64_t>(first.a.camera), w, h, options.descriptor_bits));
    fixture.images.push_back(matching_test::sceneImage(first.b, static_cast<std::uint64_t>(first.b.camera), w, h, options.descriptor_bits));
    fixture.images.push_back(matching_test::sceneImage(second.b, static_cast<std::uint64_t>(second.b.camera), w, h, options.descriptor_bits));
    ImageMatchingData empty;
    empty.width = w;
    empty.height = h;
    empty.descriptor_bit_count = options.descriptor_bits;
    fixture.images.push_back(empty);
    std::mt19937 rng(5);
    fixture.images.push_back(matching_test::randomImage(60, options.descriptor_bits, rng));
    fixture.true_matches = first.true_matches;
    return fixture;
}

MatchingConfig sceneConfig() {
    MatchingConfig config;
    config.ratio_test = 0.8;
    config.min_verified_inliers = 15;
    return config;
}

std::size_t countLines(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Checks that hold before any GPU work, so they run on any machine.
TEST(BasicMatching, RefusesInvalidPairsAndPolicies) {
    std::mt19937 rng(1);
    std::vector<ImageMatchingData> images;
    for (int i = 0; i < 5; ++i) {
        images.push_back(matching_test::randomImage(8, 128, rng));
    }
    const auto fused = BasicMatchingSearchPolicy::FusedForwardReverse;
    const auto dense = BasicMatchingCandidatePolicy::Dense;
    const auto bucket = BasicMatchingCandidatePolicy::BucketMembershipIntersection;
    const std::string sorted =
        "std::is_sorted(pairs.cbegin(), pairs.cend()) && std::adjacent_find(pairs.cbegin(), pairs.cend()) == "
        "pairs.cend()";
    struct Case {
        const char* name;
        Pairs pairs;
        BasicMatchingSearchPolicy search;
        BasicMatchingCandidatePolicy candidate;
        bool same_class;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"unsorted", {{0, 2}, {0, 1}}, fused, dense, false, sorted},
        {"repeated", {{0, 1}, {0, 1}}, fused, dense, false, sorted},
        {"self pair", {{1, 1}}, fused, dense, false, "i < j && j < image_count"},
        {"reversed pair", {{2, 1}}, fused, dense, false, "i < j && j < image_count"},
        {"index past the images", {{0, 5}}, fused, dense, false, "i < j && j < image_count"},
        {"search policy 3", {{0, 1}}, static_cast<BasicMatchingSearchPolicy>(3), dense, false,
         "search_policy_name != nullptr && directional_dense_passes_per_pair > 0"},
        {"bucket candidates without batching", {{0, 1}}, fused, bucket, false,
         "candidate_policy_name != nullptr && (candidate_policy == BasicMatchingCandidatePolicy::Dense || "
         "search_policy == BasicMatchingSearchPolicy::BatchedForwardReverse)"},
        {"candidate policy 2", {{0, 1}}, fused, static_cast<BasicMatchingCandidatePolicy>(2), false,
         "candidate_policy_name != nullptr && (candidate_policy == BasicMatchingCandidatePolicy::Dense || "
         "search_policy == BasicMatchingSearchPolicy::BatchedForwardReverse)"},
        {"class-separated bucket candidates", {{0, 1}}, BasicMatchingSearchPolicy::BatchedForwardReverse, bucket,
         true, "candidate_policy == BasicMatchingCandidatePolicy::Dense"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatchingConfig config;
        config.same_class = c.same_class;
        OutputCapture out(1);
        EXPECT_EQ(runtimeCheckCondition([&] {
                      matchBasicPairs(images, c.pairs, config, c.search, c.candidate, nullptr,
                                      GpuWorkerExecutionConfig{}, nullptr);
                  }),
                  c.condition);
        try {
            OutputCapture out(1);
            matchBasicPairs(images, c.pairs, config, c.search, c.candidate, nullptr, GpuWorkerExecutionConfig{},
                            nullptr);
        } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
            EXPECT_EQ(error.function(), "matchBasicPairs");
        }
    }
}

TEST(BasicMatching, NoImagesAndNoPairs) {
    BasicMatchingCandidateDiagnostics diagnostics{77};
    {
        OutputCapture out(1);
        EXPECT_TRUE(matchBasicPairs({}, {}, MatchingConfig{}, BasicMatchingSearchPolicy::FusedForwardReverse,
                                    BasicMatchingCandidatePolicy::Dense, &diagnostics, GpuWorkerExecutionConfig{},
                                    nullptr)
                        .empty());
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(diagnostics.directional_candidate_count, 77U);
    }
    std::mt19937 rng(2);
    const std::vector<ImageMatchingData> one = {matching_test::randomImage(4, 256, rng)};
    OutputCapture out(1);
    MatchingConfig config;
    config.ratio_test = 0.8;
    config.min_verified_inliers = 15;
    EXPECT_TRUE(matchBasic(one, config, BasicMatchingSearchPolicy::LegacyDuplicateForward,
                           BasicMatchingCandidatePolicy::Dense, &diagnostics)
                    .empty());
    EXPECT_EQ(out.text(),
              "[basic-matching] search_policy=legacy_duplicate_forward candidate_policy=dense "
              "outputs=ratio_and_reciprocal directional_dense_passes_per_pair=3 pair_count=0 descriptor_bits=256 "
              "ratio_test=0.8 min_verified_inliers=15\n");
    EXPECT_EQ(diagnostics.directional_candidate_count, 0U);
}

class BasicMatchingVulkanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << vulkanHammingMatcherContext().error;
        }
    }

    ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    ScopedApi vulkan_{GpuExecutionApi::Vulkan};
};

// The three search policies give the same records; records follow the pair
// order, the featureless image's pairs are absent, matches equal the
// processor reference and the score is the reciprocal count or, from
// min_verified_inliers on, the cluster filter's kept count.
TEST_F(BasicMatchingVulkanTest, SearchPoliciesAgreeWithTheReference) {
    const SceneFixture fixture = sceneFixture();
    const MatchingConfig config = sceneConfig();
    const Pairs pairs = {{0, 1}, {0, 3}, {0, 4}, {1, 2}, {2, 3}, {2, 4}};
    const Pairs present = {{0, 1}, {0, 4}, {1, 2}, {2, 4}};
    std::optional<std::vector<PairwiseMatches>> first;
    for (const auto search : {BasicMatchingSearchPolicy::LegacyDuplicateForward,
                              BasicMatchingSearchPolicy::FusedForwardReverse,
                              BasicMatchingSearchPolicy::BatchedForwardReverse}) {
        SCOPED_TRACE(static_cast<int>(search));
        BasicMatchingCandidateDiagnostics diagnostics{5};
        OutputCapture out(1);
        const std::vector<PairwiseMatches> records = matchBasicPairs(
            fixture.images, pairs, config, search, BasicMatchingCandidatePolicy::Dense, &diagnostics,
            GpuWorkerExecutionConfig{}, nullptr);
        const std::string text = out.text();
        EXPECT_EQ(countLines(text, "[basic-matching] "), 1U);
        EXPECT_NE(text.find(search == BasicMatchingSearchPolicy::LegacyDuplicateForward
                                ? "directional_dense_passes_per_pair=3 pair_count=6 descriptor_bits=256"
                                : "directional_dense_passes_per_pair=2 pair_count=6 descriptor_bits=256"),
                  std::string::npos)
            << text;
        ASSERT_EQ(records.size(), present.size());
        std::uint64_t expected_count = 0;
        for (std::size_t r = 0; r < records.size(); ++r) {
            const PairwiseMatches& record = records[r];
            EXPECT_EQ(record.image_index_a, present[r].first);
            EXPECT_EQ(record.image_index_b, present[r].second);
            const ImageMatchingData& a = fixture.images[record.image_index_a];
            const ImageMatchingData& b = fixture.images[record.image_index_b];
            expected_count += 2U * a.descriptors_binary_packed.size() * b.descriptors_binary_packed.size();
            const matching_test::ReferenceSets reference = matching_test::referenceMatches(a, b, config.ratio_test);
            EXPECT_EQ(asTuples(record.matches), reference.ratio);
            std::int32_t score = static_cast<std::int32_t>(reference.mutual.size());
            if (score >= config.min_verified_inliers) {
                std::vector<KeypointMatch> mutual;
                for (const auto& [q, t, d] : reference.mutual) {
                    mutual.push_back(KeypointMatch{q, t, d, {}});
                }
                score = static_cast<std::int32_t>(
                    filterApproximateClustersCuda(a, b, mutual, approximateClusterSettingsOf(config)).size());
            }
            EXPECT_EQ(record.selection_score, score);
            EXPECT_EQ(record.accepted,
                      static_cast<std::int32_t>(reference.ratio.size()) >= config.min_verified_inliers);
            EXPECT_EQ(record.effective_support, 0U);
        }
        EXPECT_EQ(diagnostics.directional_candidate_count, expected_count);
        // The planted pair reaches the filter; the random image's pairs do not.
        EXPECT_GE(static_cast<std::int32_t>(records[0].matches.size()), config.min_verified_inliers);
        EXPECT_TRUE(records[0].accepted);
        EXPECT_FALSE(records[1].accepted);
        if (first) {
            for (std::size_t r = 0; r < records.size(); ++r) {
                EXPECT_EQ(asTuples(records[r].matches), asTuples((*first)[r].matches));
                EXPECT_EQ(records[r].selection_score, (*first)[r].selection_score);
            }
        } else {
            first = records;
        }
    }

    // Recall and precision of the planted matches of pair (0, 1).
    std::set<std::pair<std::uint64_t, std::uint64_t>> truth;
    for (const auto& m : fixture.true_matches) {
        truth.emplace(m[0], m[1]);
    }
    std::size_t hits = 0;
    for (const KeypointMatch& m : (*first)[0].matches) {
        hits += truth.count({m.keypoint_index_a, m.keypoint_index_b});
    }
    const double recall = static_cast<double>(hits) / static_cast<double>(truth.size());
    const double precision = static_cast<double>(hits) / static_cast<double>((*first)[0].matches.size());
    std::printf("[basic-matching-test] planted=%zu matches=%zu recall=%.3f precision=%.3f score=%d\n",
                truth.size(), (*first)[0].matches.size(), recall, precision, (*first)[0].selection_score);
    // 20 % of the bits flipped per view puts many planted pairs past the
    // ratio test against the distractors (recall about 0.6 here), but what
    // passes is right.
    EXPECT_GE(recall, 0.5);
    EXPECT_GE(precision, 0.95);
}

// Acceptance follows the ratio matches, the score the reciprocal ones.
// Exact copies of query rows pass the ratio test against the same train row
// but only the first copy is mutual, so the two counts differ; a threshold
// just above the ratio count keeps the record, refused.
TEST_F(BasicMatchingVulkanTest, AcceptanceThresholdKeepsRefusedRecords) {
    SceneFixture fixture = sceneFixture();
    ImageMatchingData& query = fixture.images[0];
    for (std::size_t r = 0; r < 20; ++r) {
        query.descriptors_binary_packed.push_back(query.descriptors_binary_packed[r]);
        query.keypoints.push_back(query.keypoints[r]);
    }
    MatchingConfig config = sceneConfig();
    const Pairs pairs = {{0, 1}};
    config.min_verified_inliers = 1000000;
    std::vector<PairwiseMatches> probe;
    {
        OutputCapture out(1);
        probe = matchBasicPairs(fixture.images, pairs, config, BasicMatchingSearchPolicy::FusedForwardReverse,
                                BasicMatchingCandidatePolicy::Dense, nullptr, GpuWorkerExecutionConfig{}, nullptr);
    }
    ASSERT_EQ(probe.size(), 1U);
    const auto ratio_count = static_cast<std::int32_t>(probe[0].matches.size());
    const std::int32_t reciprocal_count = probe[0].selection_score;  // unfiltered below the threshold
    ASSERT_GT(ratio_count, reciprocal_count);
    EXPECT_FALSE(probe[0].accepted);
    for (const auto search :
         {BasicMatchingSearchPolicy::LegacyDuplicateForward, BasicMatchingSearchPolicy::BatchedForwardReverse}) {
        for (const auto& [threshold, accepted] :
             std::vector<std::pair<std::int32_t, bool>>{{ratio_count, true}, {ratio_count + 1, false}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(search)) + " threshold " + std::to_string(threshold));
            config.min_verified_inliers = threshold;
            std::vector<PairwiseMatches> records;
            {
                OutputCapture out(1);
                records = matchBasicPairs(fixture.images, pairs, config, search, BasicMatchingCandidatePolicy::Dense,
                                          nullptr, GpuWorkerExecutionConfig{}, nullptr);
            }
            ASSERT_EQ(records.size(), 1U);
            EXPECT_EQ(static_cast<std::int32_t>(records[0].matches.size()), ratio_count);
            EXPECT_EQ(records[0].accepted, accepted);
            EXPECT_EQ(records[0].selection_score, reciprocal_count);
        }
    }
}

// Bucket candidates where every row shares one bucket compare every pair of
// rows: the same records as dense matching, under the bucket policy's name.
TEST_F(BasicMatchingVulkanTest, SharedBucketCandidatesEqualDenseMatching) {
    SceneFixture fixture = sceneFixture();
    fixture.images.resize(3);
    const MatchingConfig config = sceneConfig();
    const Pairs pairs = {{0, 1}, {1, 2}};
    OutputCapture out(1);
    const auto dense = matchBasicPairs(fixture.images, pairs, config, BasicMatchingSearchPolicy::BatchedForwardReverse,
                                       BasicMatchingCandidatePolicy::Dense, nullptr, GpuWorkerExecutionConfig{},
                                       nullptr);
    for (ImageMatchingData& image : fixture.images) {
        image.basic_bucket_membership_masks.assign(image.descriptors_binary_packed.size(), 1U);
    }
    BasicMatchingCandidateDiagnostics diagnostics;
    const auto bucket = matchBasicPairs(fixture.images, pairs, config,
                                        BasicMatchingSearchPolicy::BatchedForwardReverse,
                                        BasicMatchingCandidatePolicy::BucketMembershipIntersection, &diagnostics,
                                        GpuWorkerExecutionConfig{}, nullptr);
    EXPECT_NE(out.text().find("candidate_policy=bucket_membership_intersection"), std::string::npos);
    ASSERT_EQ(bucket.size(), dense.size());
    for (std::size_t r = 0; r < dense.size(); ++r) {
        EXPECT_EQ(asTuples(bucket[r].matches), asTuples(dense[r].matches));
        EXPECT_EQ(bucket[r].selection_score, dense[r].selection_score);
    }
    EXPECT_GT(diagnostics.directional_candidate_count, 0U);
}

// Class-separated mode with every row classified background: the person
// pass is skipped and the background pass is the whole image set, so the
// records and the comparison count equal those of the direct run.
TEST_F(BasicMatchingVulkanTest, ClassSeparatedRunWithOneClassEqualsTheDirectRun) {
    SceneFixture fixture = sceneFixture();
    fixture.images.resize(3);
    MatchingConfig config = sceneConfig();
    const Pairs pairs = {{0, 1}, {0, 2}, {1, 2}};
    BasicMatchingCandidateDiagnostics direct_diagnostics;
    BasicMatchingCandidateDiagnostics separated_diagnostics{9};
    std::vector<PairwiseMatches> direct;
    std::vector<PairwiseMatches> separated;
    {
        OutputCapture out(1);
        direct = matchBasicPairs(fixture.images, pairs, config, BasicMatchingSearchPolicy::FusedForwardReverse,
                                 BasicMatchingCandidatePolicy::Dense, &direct_diagnostics,
                                 GpuWorkerExecutionConfig{}, nullptr);
        for (ImageMatchingData& image : fixture.images) {
            image.semantic_flags.assign(image.keypoints.size(), 1U);  // classified, not a person
        }
        config.same_class = true;
        separated = matchBasicPairs(fixture.images, pairs, config, BasicMatchingSearchPolicy::FusedForwardReverse,
                                    BasicMatchingCandidatePolicy::Dense, &separated_diagnostics,
                                    GpuWorkerExecutionConfig{}, nullptr);
    }
    ASSERT_EQ(separated.size(), direct.size());
    for (std::size_t r = 0; r < direct.size(); ++r) {
        EXPECT_EQ(separated[r].image_index_a, direct[r].image_index_a);
        EXPECT_EQ(separated[r].image_index_b, direct[r].image_index_b);
        EXPECT_EQ(asTuples(separated[r].matches), asTuples(direct[r].matches));
        EXPECT_EQ(separated[r].selection_score, direct[r].selection_score);
        EXPECT_EQ(separated[r].accepted, direct[r].accepted);
    }
    EXPECT_EQ(separated_diagnostics.directional_candidate_count, direct_diagnostics.directional_candidate_count);
}

// matchBasic lists every pair i < j, i then j ascending.
TEST_F(BasicMatchingVulkanTest, MatchBasicListsEveryPairInOrder) {
    std::mt19937 rng(9);
    std::vector<ImageMatchingData> images;
    for (int i = 0; i < 4; ++i) {
        images.push_back(matching_test::randomImage(12, 128, rng));
    }
    OutputCapture out(1);
    const auto records = matchBasic(images, sceneConfig(), BasicMatchingSearchPolicy::FusedForwardReverse,
                                    BasicMatchingCandidatePolicy::Dense, nullptr);
    const Pairs expected = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t r = 0; r < expected.size(); ++r) {
        EXPECT_EQ(records[r].image_index_a, expected[r].first);
        EXPECT_EQ(records[r].image_index_b, expected[r].second);
    }
}

// Two workers on lavapipe and 7 pairs: ranges of 4 and 3 pairs, one line
// each, records in input order equal to the direct run, the diagnostics
// summed and the telemetry appended after what the caller held.
TEST_F(BasicMatchingVulkanTest, ParallelRangesJoinInPairOrder) {
    const std::optional<std::int64_t> device = vulkan_test::lavapipeDeviceId();
    if (!device) {
        GTEST_SKIP() << "lavapipe is not installed";
    }
    const GpuWorkerContextCounters before = gpuWorkerContextCounters();
    SceneFixture fixture = sceneFixture();
    const MatchingConfig config = sceneConfig();
    const Pairs pairs = {{0, 1}, {0, 2}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 4}};
    BasicMatchingCandidateDiagnostics direct_diagnostics;
    std::vector<PairwiseMatches> direct;
    {
        OutputCapture out(1);
        direct = matchBasicPairs(fixture.images, pairs, config, BasicMatchingSearchPolicy::BatchedForwardReverse,
                                 BasicMatchingCandidatePolicy::Dense, &direct_diagnostics,
                                 GpuWorkerExecutionConfig{}, nullptr);
    }
    GpuWorkerExecutionConfig execution;
    execution.devices.push_back({GpuExecutionApi::Vulkan, static_cast<std::uint64_t>(*device), "GPU0", 1});
    execution.devices.push_back({GpuExecutionApi::Vulkan, static_cast<std::uint64_t>(*device), "GPU1", 1});
    std::vector<GpuStageWorkerTelemetry> telemetry(1);
    telemetry[0].stage = "earlier";
    BasicMatchingCandidateDiagnostics diagnostics;
    OutputCapture out(1);
    const auto records =
        matchBasicPairs(fixture.images, pairs, config, BasicMatchingSearchPolicy::BatchedForwardReverse,
                        BasicMatchingCandidatePolicy::Dense, &diagnostics, execution, &telemetry);
    const std::string text = out.text();
    EXPECT_EQ(countLines(text, "[basic-matching] "), 2U) << text;
    EXPECT_EQ(countLines(text, "directional_dense_passes_per_pair=2 pair_count=4 "), 1U) << text;
    EXPECT_EQ(countLines(text, "directional_dense_passes_per_pair=2 pair_count=3 "), 1U) << text;
    ASSERT_EQ(records.size(), direct.size());
    for (std::size_t r = 0; r < direct.size(); ++r) {
        EXPECT_EQ(records[r].image_index_a, direct[r].image_index_a);
        EXPECT_EQ(records[r].image_index_b, direct[r].image_index_b);
        EXPECT_EQ(asTuples(records[r].matches), asTuples(direct[r].matches));
        EXPECT_EQ(records[r].selection_score, direct[r].selection_score);
    }
    EXPECT_EQ(diagnostics.directional_candidate_count, direct_diagnostics.directional_candidate_count);
    ASSERT_EQ(telemetry.size(), 3U);
    EXPECT_EQ(telemetry[0].stage, "earlier");
    EXPECT_EQ(telemetry[1].stage, "basic_matching");
    EXPECT_EQ(gpuWorkerContextCounters().live, before.live);
}

}  // namespace
