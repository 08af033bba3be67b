#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_guided_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/hamming_guided_records.h"
#include "base/gpu/hamming_guided_tile_rules.h"
#include "base/gpu/hamming_match_types.h"
#include "base/vulkan_test_support.h"

namespace {

using kestrivan::algorithms::matchBinaryDescriptorsGuidedTilesVulkan;
using kestrivan::algorithms::openVulkanGuidedHammingWorkspace;
using kestrivan::algorithms::tryGpuGuidedDirection;
using kestrivan::algorithms::vulkanHammingMatcherContext;
using kestrivan::algorithms::VulkanGuidedHammingWorkspaceScope;
using kestrivan::base::gpu::BinaryDescriptorView;
using kestrivan::base::gpu::CudaGuidedHammingPrediction;
using kestrivan::base::gpu::CudaGuidedHammingPredictionView;
using kestrivan::base::gpu::CudaKeypoint;
using kestrivan::base::gpu::CudaKeypointView;
using kestrivan::base::gpu::HammingMatch;
using kestrivan::base::gpu::HammingMatchConfig;
using kestrivan::base::gpu::HammingMatchResult;
using kestrivan::base::gpu::Top2Match;
using kestrivan::base::gpu::cuda_detail::isGuidedCandidate;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

constexpr std::int32_t kNone = 2147483647;

// One image's side of a guided pair: descriptor rows, a keypoint per row and
// a prediction per row (used when the side is the query side).
struct Side {
    int bits = 256;
    std::vector<std::uint8_t> bytes;
    std::vector<CudaKeypoint> keypoints;
    std::vector<CudaGuidedHammingPrediction> predictions;

    std::size_t rows() const { return keypoints.size(); }
    std::size_t rowBytes() const { return static_cast<std::size_t>(bits / 8); }
    BinaryDescriptorView view() const { return {bytes.empty() ? nullptr : bytes.data(), rows(), bits, nullptr}; }
    CudaKeypointView keypointView() const { return {keypoints.data(), rows()}; }
    CudaGuidedHammingPredictionView predictionView() const { return {predictions.data(), predictions.size()}; }
};

// Descriptors drawn from a few base rows with few flipped bits, so equal
// distances, clear matches and ambiguous ones all occur; positions in a
// 200 x 200 image; a tenth of the predictions admit nothing (radius 0 or
// below).
Side makeSide(std::size_t rows, int bits, std::mt19937& rng, float radius_max = 40.0F) {
    Side side;
    side.bits = bits;
    std::vector<std::uint8_t> bases(8 * side.rowBytes());
    for (std::uint8_t& b : bases) {
        b = static_cast<std::uint8_t>(rng());
    }
    std::uniform_real_distribution<float> position(0.0F, 200.0F);
    std::uniform_real_distribution<float> angle(0.0F, 360.0F);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t base = rng() % 8U;
        std::vector<std::uint8_t> row(bases.begin() + static_cast<std::ptrdiff_t>(base * side.rowBytes()),
                                      bases.begin() + static_cast<std::ptrdiff_t>((base + 1) * side.rowBytes()));
        const int flips = static_cast<int>(rng() % 6U);
        for (int f = 0; f < flips; ++f) {
            const std::size_t bit = rng() % static_cast<std::size_t>(bits);
            row[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        }
        side.bytes.insert(side.bytes.end(), row.begin(), row.end());
        side.keypoints.push_back({position(rng), position(rng), 1.0F + static_cast<float>(rng() % 4U), angle(rng)});
        const float radius = r % 10 == 0 ? -static_cast<float>(rng() % 2U)
                                         : 5.0F + static_cast<float>(rng() % 1000U) * (radius_max - 5.0F) / 1000.0F;
        side.predictions.push_back({position(rng), position(rng), radius, angle(rng), 1.5F, 4.0F});
    }
    return side;
}

int distance(const Side& a, std::size_t i, const Side& b, std::size_t j) {
    int d = 0;
    for (std::size_t k = 0; k < a.rowBytes(); ++k) {
        d += __builtin_popcount(static_cast<unsigned>(a.bytes[i * a.rowBytes() + k] ^ b.bytes[j * b.rowBytes() + k]));
    }
    return d;
}

// Plain reference of one direction: the candidates of each query under the
// shared rule, sorted by (distance, row).
std::vector<Top2Match> cpuDirection(const Side& query, const std::vector<CudaGuidedHammingPrediction>& predictions,
                                    const Side& train, float tolerance, std::uint64_t* candidates) {
    std::vector<Top2Match> out(query.rows());
    *candidates = 0;
    for (std::size_t q = 0; q < query.rows(); ++q) {
        std::vector<std::pair<int, int>> entries;
        for (std::size_t t = 0; t < train.rows(); ++t) {
            if (isGuidedCandidate(predictions[q], train.keypoints[t], tolerance)) {
                entries.emplace_back(distance(query, q, train, t), static_cast<int>(t));
            }
        }
        std::sort(entries.begin(), entries.end());
        *candidates += entries.size();
        if (!entries.empty()) {
            out[q] = Top2Match{entries[0].second, entries[0].first, kNone};
        }
        if (entries.size() > 1) {
            out[q].second_distance = entries[1].first;
        }
    }
    return out;
}

bool cpuAccepts(const Top2Match& top2, double ratio) {
    return top2.best_distance != kNone &&
           (top2.second_distance == kNone ||
            static_cast<double>(top2.second_distance) * ratio > static_cast<double>(top2.best_distance));
}

HammingMatchResult cpuMatch(const Side& query, const Side& train, const HammingMatchConfig& config) {
    HammingMatchResult result;
    const std::vector<Top2Match> forward =
        cpuDirection(query, query.predictions, train, config.max_angle_degrees, &result.candidate_count);
    std::vector<Top2Match> reverse;
    if (config.bidirectional) {
        std::uint64_t reverse_candidates = 0;
        reverse = cpuDirection(train, train.predictions, query, config.max_angle_degrees, &reverse_candidates);
        result.candidate_count += reverse_candidates;
    }
    for (std::size_t q = 0; q < forward.size(); ++q) {
        if (!cpuAccepts(forward[q], config.ratio_test)) {
            continue;
        }
        if (config.bidirectional) {
            const Top2Match& back = reverse[static_cast<std::size_t>(forward[q].best_index)];
            if (!cpuAccepts(back, config.ratio_test) || back.best_index != static_cast<int>(q)) {
                continue;
            }
        }
        result.matches.push_back({static_cast<int>(q), forward[q].best_index, forward[q].best_distance});
    }
    return result;
}

void expectSameTop2(const std::vector<Top2Match>& gpu, const std::vector<Top2Match>& cpu) {
    ASSERT_EQ(gpu.size(), cpu.size());
    for (std::size_t q = 0; q < gpu.size(); ++q) {
        ASSERT_EQ(gpu[q].best_index, cpu[q].best_index) << "query " << q;
        ASSERT_EQ(gpu[q].best_distance, cpu[q].best_distance) << "query " << q;
        ASSERT_EQ(gpu[q].second_distance, cpu[q].second_distance) << "query " << q;
    }
}

// lavapipe through the process's shared Vulkan context.
class VulkanGuidedHammingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << vulkanHammingMatcherContext().error;
        }
    }

    // Runs one direction on the GPU and compares it with the reference.
    void expectDirection(const Side& query, const Side& train, float tolerance) {
        std::vector<Top2Match> gpu;
        std::uint64_t gpu_candidates = 0;
        ASSERT_TRUE(tryGpuGuidedDirection(query.bytes.data(), query.rows(), train.bytes.data(), train.rows(),
                                          static_cast<std::uint64_t>(query.bits / 32), query.predictions.data(),
                                          tolerance, train.keypoints.data(), &gpu, &gpu_candidates));
        std::uint64_t cpu_candidates = 0;
        const std::vector<Top2Match> cpu = cpuDirection(query, query.predictions, train, tolerance, &cpu_candidates);
        expectSameTop2(gpu, cpu);
        EXPECT_EQ(gpu_candidates, cpu_candidates);
    }

    ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
};

TEST_F(VulkanGuidedHammingTest, DirectionMatchesCpuReference) {
    std::mt19937 rng(21);
    const struct {
        int bits;
        std::size_t queries;
        std::size_t trains;
        float tolerance;
    } cases[] = {{128, 1, 1, 180.0F}, {256, 70, 33, 180.0F}, {512, 300, 500, 40.0F}, {256, 500, 300, 20.0F}};
    for (const auto& c : cases) {
        SCOPED_TRACE("bits=" + std::to_string(c.bits) + " q=" + std::to_string(c.queries) +
                     " t=" + std::to_string(c.trains));
        const Side query = makeSide(c.queries, c.bits, rng);
        const Side train = makeSide(c.trains, c.bits, rng);
        expectDirection(query, train, c.tolerance);
    }
}

// Two views of one scene: query row i (i < 300) is a noisy copy of train
// row i, a few pixels away, and each side predicts the other's position;
// the partners of a third of the rows are far copies, so the ratio test
// rejects some.
std::pair<Side, Side> makePair(std::mt19937& rng) {
    Side train = makeSide(350, 256, rng);
    for (std::uint8_t& b : train.bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    Side query = makeSide(400, 256, rng);
    std::uniform_real_distribution<float> jitter(-2.0F, 2.0F);
    for (std::size_t i = 0; i < 300; ++i) {
        std::copy_n(train.bytes.begin() + static_cast<std::ptrdiff_t>(i * 32), 32,
                    query.bytes.begin() + static_cast<std::ptrdiff_t>(i * 32));
        const int flips = i % 3 == 0 ? 90 : static_cast<int>(rng() % 8U);
        for (int f = 0; f < flips; ++f) {
            const std::size_t bit = rng() % 256U;
            query.bytes[i * 32 + bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        }
        const CudaKeypoint& t = train.keypoints[i];
        query.keypoints[i] = {t.x + jitter(rng), t.y + jitter(rng), t.scale, t.angle_degrees + jitter(rng)};
        query.predictions[i] = {t.x + jitter(rng), t.y + jitter(rng), 8.0F, t.angle_degrees, 0.5F, 8.0F};
        const CudaKeypoint& k = query.keypoints[i];
        train.predictions[i] = {k.x + jitter(rng), k.y + jitter(rng), 8.0F, k.angle_degrees, 0.5F, 8.0F};
    }
    return {std::move(query), std::move(train)};
}

TEST_F(VulkanGuidedHammingTest, MatchingEqualsCpuReferenceBothWays) {
    std::mt19937 rng(22);
    for (const bool bidirectional : {false, true}) {
        SCOPED_TRACE(bidirectional ? "bidirectional" : "forward");
        const auto [query, train] = makePair(rng);
        HammingMatchConfig config;
        config.bidirectional = bidirectional;
        config.ratio_test = 0.9;
        config.max_angle_degrees = 60.0F;
        const CudaGuidedHammingPredictionView reverse = train.predictionView();
        const CudaKeypointView reverse_keypoints = query.keypointView();
        const HammingMatchResult gpu = matchBinaryDescriptorsGuidedTilesVulkan(
            query.view(), train.view(), query.predictionView(), train.keypointView(), &reverse, &reverse_keypoints,
            config);
        ASSERT_TRUE(gpu.executed) << gpu.error;
        EXPECT_EQ(gpu.backend, "vulkan_guided_shader");
        const HammingMatchResult cpu = cpuMatch(query, train, config);
        EXPECT_GT(cpu.matches.size(), 100U);
        EXPECT_LT(cpu.matches.size(), query.rows());
        EXPECT_EQ(gpu.matches, cpu.matches);
        EXPECT_EQ(gpu.candidate_count, cpu.candidate_count);
        EXPECT_TRUE(gpu.ratio_matches.empty());
        EXPECT_TRUE(gpu.forward_best.empty());
    }
}

TEST_F(VulkanGuidedHammingTest, EdgeRulesOfTheCandidateAndTheTop2) {
    Side train;
    train.bits = 128;
    train.bytes.assign(6 * 16, 0);
    // Rows 1 and 4 carry the same descriptor (tie); row 2 differs by one bit.
    for (const std::size_t row : {1U, 4U}) {
        train.bytes[row * 16] = 0x01;
    }
    train.bytes[2 * 16] = 0x03;
    train.keypoints = {{0, 0, 1, 0}, {10, 10, 1, 350}, {10, 11, 2, 0}, {50, 50, 1, 0}, {10, 12, 1, 5}, {90, 90, 1, 0}};
    Side query;
    query.bits = 128;
    query.bytes.assign(5 * 16, 0);
    for (std::size_t q = 0; q < 5; ++q) {
        query.bytes[q * 16] = 0x01;
        query.keypoints.push_back({0, 0, 1, 0});
    }
    query.predictions = {
        // Wrap: 350 against 10 is -20; scales 1..3 inclusive: rows 1, 2, 4.
        {10, 11, 3, 10, 1, 3},
        // Radius 0 exactly on row 3: nothing.
        {50, 50, 0, 0, 0, 10},
        // Only row 5 (the single candidate).
        {90, 90, 1, 0, 0, 10},
        // Scale 2 only: row 2.
        {10, 11, 3, 0, 2, 2},
        // Rows 1 and 4 tie at distance 0.
        {10, 11, 3, 0, 1, 1.5F},
    };
    std::vector<Top2Match> gpu;
    std::uint64_t candidates = 0;
    ASSERT_TRUE(tryGpuGuidedDirection(query.bytes.data(), 5, train.bytes.data(), 6, 4, query.predictions.data(), 30.0F,
                                      train.keypoints.data(), &gpu, &candidates));
    ASSERT_EQ(gpu.size(), 5U);
    EXPECT_EQ(gpu[0].best_index, 1);
    EXPECT_EQ(gpu[0].best_distance, 0);
    EXPECT_EQ(gpu[0].second_distance, 0);
    EXPECT_EQ(gpu[1].best_index, -1);
    EXPECT_EQ(gpu[1].best_distance, kNone);
    EXPECT_EQ(gpu[2].best_index, 5);
    EXPECT_EQ(gpu[2].second_distance, kNone);
    EXPECT_EQ(gpu[3].best_index, 2);
    EXPECT_EQ(gpu[3].best_distance, 1);
    EXPECT_EQ(gpu[4].best_index, 1);
    EXPECT_EQ(gpu[4].second_distance, 0);
    EXPECT_EQ(candidates, 3U + 0U + 1U + 1U + 2U);
    std::uint64_t cpu_candidates = 0;
    expectSameTop2(gpu, cpuDirection(query, query.predictions, train, 30.0F, &cpu_candidates));

    // The lone candidate of query 2 is accepted here, and so is query 3's;
    // the ties of queries 0 and 4 fail the ratio test.
    HammingMatchConfig config;
    config.max_angle_degrees = 30.0F;
    const HammingMatchResult result = matchBinaryDescriptorsGuidedTilesVulkan(
        query.view(), train.view(), query.predictionView(), train.keypointView(), nullptr, nullptr, config);
    ASSERT_TRUE(result.executed) << result.error;
    EXPECT_EQ(result.matches, (std::vector<HammingMatch>{{2, 5, 1}, {3, 2, 1}}));
}

// 70000 queries need a 65535 x 2 grid of single-invocation groups; the last
// query row is served and nothing beyond it is written.
TEST_F(VulkanGuidedHammingTest, ManyQueriesFoldIntoTwoRowsOfGroups) {
    std::mt19937 rng(23);
    const Side query = makeSide(70000, 128, rng, 10.0F);
    const Side train = makeSide(20, 128, rng);
    expectDirection(query, train, 180.0F);
}

// A train set above the CUDA pass limit runs in one direction. The train
// keypoints lie in row order on a grid, so each tile is a short segment and
// an invocation walks few rows: lavapipe stops any invocation after 65535
// loop iterations in total, which a walk over every row of 70000 would
// exceed (a real device has no such cap).
TEST_F(VulkanGuidedHammingTest, LargeTrainSetRunsWithoutChunking) {
    std::mt19937 rng(24);
    const Side query = makeSide(40, 128, rng, 6.0F);
    Side train = makeSide(70000, 128, rng);
    for (std::size_t r = 0; r < train.rows(); ++r) {
        train.keypoints[r].x = static_cast<float>(r % 280) * 0.7F;
        train.keypoints[r].y = static_cast<float>(r / 280) * 0.8F;
    }
    expectDirection(query, train, 90.0F);
}

TEST(VulkanGuidedHammingInputs, BadInputsAreReportedNotThrown) {
    std::mt19937 rng(25);
    const Side query = makeSide(4, 256, rng);
    const Side train = makeSide(5, 256, rng);
    const Side other = makeSide(5, 128, rng);
    Side odd = makeSide(5, 256, rng);
    odd.bits = 192;
    HammingMatchConfig forward;
    HammingMatchConfig bidirectional;
    bidirectional.bidirectional = true;
    const CudaGuidedHammingPredictionView predictions = query.predictionView();
    const CudaGuidedHammingPredictionView short_predictions{query.predictions.data(), 3};
    const CudaGuidedHammingPredictionView null_predictions{nullptr, 4};
    const CudaGuidedHammingPredictionView reverse = train.predictionView();
    const CudaGuidedHammingPredictionView reverse_short{train.predictions.data(), 4};
    const CudaKeypointView reverse_keypoints = query.keypointView();
    const BinaryDescriptorView huge{train.bytes.data(), 2147483648ULL, 256, nullptr};
    const CudaKeypointView huge_keypoints{train.keypoints.data(), 2147483648ULL};
    const struct {
        const char* name;
        BinaryDescriptorView train_view;
        CudaGuidedHammingPredictionView predictions;
        CudaKeypointView keypoints;
        const CudaGuidedHammingPredictionView* reverse;
        const CudaKeypointView* reverse_keypoints;
        const HammingMatchConfig* config;
        std::string error;
    } cases[] = {
        {"null predictions", train.view(), null_predictions, train.keypointView(), nullptr, nullptr, &forward,
         "Vulkan guided tile: null input pointer(s)"},
        {"bit counts", other.view(), predictions, other.keypointView(), nullptr, nullptr, &forward,
         "Vulkan guided tile: query/train bit count mismatch"},
        {"prediction count", train.view(), short_predictions, train.keypointView(), nullptr, nullptr, &forward,
         "Vulkan guided tile: forward metadata count mismatch"},
        {"keypoint count", train.view(), predictions, query.keypointView(), nullptr, nullptr, &forward,
         "Vulkan guided tile: forward metadata count mismatch"},
        {"index range", huge, predictions, huge_keypoints, nullptr, nullptr, &forward,
         "Vulkan guided tile: descriptor count exceeds index range"},
        {"reverse missing", train.view(), predictions, train.keypointView(), &reverse, nullptr, &bidirectional,
         "Vulkan guided tile: bidirectional requires reverse inputs"},
        {"reverse count", train.view(), predictions, train.keypointView(), &reverse_short, &reverse_keypoints,
         &bidirectional, "Vulkan guided tile: reverse metadata count mismatch"},
    };
    for (const auto& c : cases) {
        const HammingMatchResult result = matchBinaryDescriptorsGuidedTilesVulkan(
            query.view(), c.train_view, c.predictions, c.keypoints, c.reverse, c.reverse_keypoints, *c.config);
        EXPECT_FALSE(result.executed) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.backend, "vulkan_guided_shader") << c.name;
    }
    Side odd_query = query;
    odd_query.bits = 192;
    const HammingMatchResult unsupported = matchBinaryDescriptorsGuidedTilesVulkan(
        odd_query.view(), odd.view(), predictions, odd.keypointView(), nullptr, nullptr, forward);
    EXPECT_EQ(unsupported.error, "Vulkan guided tile: unsupported bit count 192");

    // An empty side executes without looking at anything else.
    const HammingMatchResult empty = matchBinaryDescriptorsGuidedTilesVulkan(
        query.view(), BinaryDescriptorView{nullptr, 0, 128, nullptr}, null_predictions, CudaKeypointView{}, nullptr,
        nullptr, bidirectional);
    EXPECT_TRUE(empty.executed);
    EXPECT_TRUE(empty.error.empty());
    EXPECT_EQ(empty.candidate_count, 0U);
}

TEST(VulkanGuidedHammingWorkspace, RefusesBadCapacitiesAndNesting) {
    ScopedEnv allow_software{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    const struct {
        std::uint64_t rows;
        int bits;
    } invalid[] = {{0, 256}, {67108864ULL, 256}, {100, 200}};
    for (const auto& c : invalid) {
        VulkanGuidedHammingWorkspaceScope scope;
        openVulkanGuidedHammingWorkspace(scope, c.rows, c.bits);
        EXPECT_FALSE(scope.available());
        EXPECT_EQ(scope.error(), "Invalid Vulkan guided workspace capacity") << c.rows << " " << c.bits;
    }
    if (!vulkanHammingMatcherContext().ok) {
        GTEST_SKIP() << "no usable Vulkan device: " << vulkanHammingMatcherContext().error;
    }
    OutputCapture capture(2);
    {
        VulkanGuidedHammingWorkspaceScope first;
        openVulkanGuidedHammingWorkspace(first, 100, 256);
        ASSERT_TRUE(first.available()) << first.error();
        VulkanGuidedHammingWorkspaceScope second;
        openVulkanGuidedHammingWorkspace(second, 100, 256);
        EXPECT_FALSE(second.available());
        EXPECT_EQ(second.error(), "Nested Vulkan guided workspace");

        // Within the workspace: served. Beyond it: the logged dispatch
        // failure, and the workspace stays usable.
        std::mt19937 rng(26);
        const Side query = makeSide(100, 256, rng);
        const Side train = makeSide(100, 256, rng);
        const Side too_many = makeSide(101, 256, rng);
        HammingMatchConfig config;
        const HammingMatchResult fits = matchBinaryDescriptorsGuidedTilesVulkan(
            query.view(), train.view(), query.predictionView(), train.keypointView(), nullptr, nullptr, config);
        ASSERT_TRUE(fits.executed) << fits.error;
        EXPECT_EQ(fits.matches, cpuMatch(query, train, config).matches);
        const HammingMatchResult beyond = matchBinaryDescriptorsGuidedTilesVulkan(
            too_many.view(), train.view(), too_many.predictionView(), train.keypointView(), nullptr, nullptr, config);
        EXPECT_FALSE(beyond.executed);
        EXPECT_EQ(beyond.error, "Vulkan guided Hamming forward dispatch failed");
        const HammingMatchResult again = matchBinaryDescriptorsGuidedTilesVulkan(
            query.view(), train.view(), query.predictionView(), train.keypointView(), nullptr, nullptr, config);
        EXPECT_EQ(again.matches, fits.matches);
    }
    const std::string text = capture.text();
    // 8 * (100 * (8 + 7) + 2 * 7) bytes.
    EXPECT_NE(text.find("stage=guided_workspace backend=vulkan buffers=9 allocated_bytes=12112 maximum_rows=100\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[vulkan_guided] GPU dispatch failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("; selected backend will fail\n"), std::string::npos) << text;
    // Three directions ran in it, one of them refused before the upload.
    EXPECT_NE(text.find("stage=guided_workspace backend=vulkan calls=2 allocation_calls=9 in_loop_allocations=0 "
                        "allocated_bytes=12112\n"),
              std::string::npos)
        << text;

    // Closed: the next scope on the thread opens.
    VulkanGuidedHammingWorkspaceScope reopened;
    openVulkanGuidedHammingWorkspace(reopened, 16, 128);
    EXPECT_TRUE(reopened.available()) << reopened.error();
}

}  // namespace
