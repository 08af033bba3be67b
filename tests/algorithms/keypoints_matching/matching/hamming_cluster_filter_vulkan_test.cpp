#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/approximate_cluster_settings.h"
#include "algorithms/keypoints_matching/matching/hamming_cluster_filter_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/hamming_cluster_grid.h"
#include "base/vulkan_test_support.h"

namespace {

using namespace kestrivan::algorithms;
using kestrivan::base::gpu::ApproximateGridClusterConfig;
using kestrivan::base::gpu::ApproximateGridClusterJob;
using kestrivan::base::gpu::buildClusterCellGrid;
using kestrivan::base::gpu::ClusterCellGrid;
using kestrivan::base::gpu::ClusterMatchPoint;
using vulkan_test::ScopedEnv;

struct Pair {
    std::vector<ClusterMatchPoint> source;
    std::vector<ClusterMatchPoint> target;
    ApproximateGridClusterConfig config;
};

// A consistent part (target = scaled and shifted source), outliers, shared
// positions (ties) and points outside the image; `fractional` adds random
// sub-pixel offsets so distances round.
Pair makePair(std::uint32_t seed, std::size_t count, bool fractional, ApproximateGridClusterConfig config) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    Pair pair;
    pair.config = config;
    const float sw = static_cast<float>(config.source_image_width);
    const float sh = static_cast<float>(config.source_image_height);
    const float tw = static_cast<float>(config.target_image_width);
    const float th = static_cast<float>(config.target_image_height);
    for (std::size_t i = 0; i < count; ++i) {
        float x = static_cast<float>(static_cast<int>(unit(random) * sw));
        float y = static_cast<float>(static_cast<int>(unit(random) * sh));
        if (fractional) {
            x += unit(random);
            y += unit(random);
        }
        if (i % 17 == 3) {
            x = -4.0F;  // outside: clamped into the border cells
        }
        if (i % 23 == 5 && i > 0) {
            x = pair.source[i - 1].x;  // a shared position
            y = pair.source[i - 1].y;
        }
        pair.source.push_back({x, y});
        if (i % 4 == 0) {
            pair.target.push_back({unit(random) * tw, unit(random) * th});
        } else {
            pair.target.push_back({x * tw / sw + 0.5F, y * th / sh + 0.25F});
        }
    }
    return pair;
}

std::vector<std::uint32_t> referencePass(const Pair& pair, bool reverse) {
    const auto& c = pair.config;
    ClusterCellGrid source;
    ClusterCellGrid target;
    EXPECT_TRUE(buildClusterCellGrid(pair.source.data(), pair.source.size(), c.source_image_width,
                                     c.source_image_height, c.source_cell_size, source, nullptr));
    EXPECT_TRUE(buildClusterCellGrid(pair.target.data(), pair.target.size(), c.target_image_width,
                                     c.target_image_height, c.target_cell_size, target, nullptr));
    std::vector<std::uint32_t> mask;
    const float sc = static_cast<float>(c.source_cell_size);
    const float tc = static_cast<float>(c.target_cell_size);
    if (reverse) {
        computeClusterMaskReference(pair.target.data(), pair.source.data(), pair.source.size(), target, source,
                                    c.cell_radius, tc, sc, static_cast<std::uint32_t>(c.min_support), mask);
    } else {
        computeClusterMaskReference(pair.source.data(), pair.target.data(), pair.source.size(), source, target,
                                    c.cell_radius, sc, tc, static_cast<std::uint32_t>(c.min_support), mask);
    }
    return mask;
}

class VulkanClusterFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << vulkanHammingMatcherContext().error;
        }
    }

    ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
};

const ApproximateGridClusterConfig kConfigs[] = {
    {256, 192, 200, 150, 32, 24, 1, 5, 3},
    {256, 192, 200, 150, 16, 16, 0, 5, 1},
    {128, 128, 250, 100, 20, 40, 2, 5, 5},
    {256, 256, 256, 256, 64, 64, 1, 5, 2},
};

TEST_F(VulkanClusterFilterTest, PairMasksEqualTheCpuReference) {
    std::uint32_t seed = 10;
    for (const ApproximateGridClusterConfig& config : kConfigs) {
        for (const bool fractional : {false, true}) {
            const Pair pair = makePair(++seed, 400, fractional, config);
            const auto result = approximateGridClusterMasksBidirectionalVulkan(pair.source.data(), pair.target.data(),
                                                                             pair.source.size(), pair.config);
            ASSERT_TRUE(result.executed) << result.error;
            EXPECT_EQ(result.backend, "vulkan_approx_cluster_k5");
            const auto forward = referencePass(pair, false);
            EXPECT_EQ(result.forward_mask, forward) << "seed " << seed;
            EXPECT_EQ(result.reverse_mask, referencePass(pair, true)) << "seed " << seed;
            // Both passes count the common entries of the same two lists.
            EXPECT_EQ(result.forward_mask, result.reverse_mask);
            std::size_t kept = 0;
            for (const std::uint32_t word : forward) {
                kept += word;
            }
            // The fixture keeps some matches and rejects others.
            if (config.min_support > 1) {
                EXPECT_GT(kept, 0U);
                EXPECT_LT(kept, forward.size());
            }
        }
    }
    // The comparison switch runs the same reference inside the call.
    const ScopedEnv compare("KESTRIVAN_VK_CLUSTER_CPU_COMPARE", "1");
    const Pair pair = makePair(3, 300, true, kConfigs[0]);
    const auto checked = approximateGridClusterMasksBidirectionalVulkan(pair.source.data(), pair.target.data(),
                                                                      pair.source.size(), pair.config);
    EXPECT_TRUE(checked.executed) << checked.error;
}

TEST_F(VulkanClusterFilterTest, BatchMasksAreForwardOrReversePerJob) {
    std::vector<Pair> pairs;
    for (std::uint32_t n = 0; n < 5; ++n) {
        pairs.push_back(makePair(40 + n, 30 + 90 * n, n % 2 == 1, kConfigs[n % 4]));
    }
    std::vector<ApproximateGridClusterJob> jobs;
    for (const Pair& pair : pairs) {
        jobs.push_back({pair.source.data(), pair.target.data(), pair.source.size(), pair.config});
    }
    const auto result = approximateGridClusterMasksBidirectionalBatchVulkan(jobs.data(), jobs.size());
    ASSERT_TRUE(result.executed) << result.error;
    EXPECT_EQ(result.backend, "vulkan_approx_cluster_k5_mask_batch");
    ASSERT_EQ(result.kept_masks.size(), pairs.size());
    for (std::size_t n = 0; n < pairs.size(); ++n) {
        const auto forward = referencePass(pairs[n], false);
        const auto reverse = referencePass(pairs[n], true);
        std::vector<std::uint32_t> either(forward.size());
        for (std::size_t i = 0; i < either.size(); ++i) {
            either[i] = (forward[i] | reverse[i]) != 0 ? 1U : 0U;
        }
        EXPECT_EQ(result.kept_masks[n], either) << "job " << n;
    }
}

TEST_F(VulkanClusterFilterTest, MoreJobsThanOneDispatchHoldsAreCoveredByLaterDispatches) {
    // One match per job: with support 1 a match always finds itself, with
    // support 2 never; the odd job sits in the second dispatch.
    const std::vector<ClusterMatchPoint> point = {{3.0F, 3.0F}};
    std::vector<ApproximateGridClusterJob> jobs(65537, {point.data(), point.data(), 1, {8, 8, 8, 8, 8, 8, 0, 5, 1}});
    jobs[65536].config.min_support = 2;
    jobs[7].config.min_support = 2;
    const auto result = approximateGridClusterMasksBidirectionalBatchVulkan(jobs.data(), jobs.size());
    ASSERT_TRUE(result.executed) << result.error;
    ASSERT_EQ(result.kept_masks.size(), jobs.size());
    std::size_t kept = 0;
    for (const auto& mask : result.kept_masks) {
        ASSERT_EQ(mask.size(), 1U);
        kept += mask[0];
    }
    EXPECT_EQ(kept, jobs.size() - 2);
    EXPECT_EQ(result.kept_masks[65536][0], 0U);
    EXPECT_EQ(result.kept_masks[65535][0], 1U);
    EXPECT_EQ(result.kept_masks[7][0], 0U);
}

TEST_F(VulkanClusterFilterTest, RequestFailuresAreReportedNotThrown) {
    const Pair pair = makePair(5, 20, false, kConfigs[0]);
    ApproximateGridClusterConfig bad = pair.config;
    bad.neighbor_count = 4;
    bad.min_support = 2;
    auto result = approximateGridClusterMasksBidirectionalVulkan(pair.source.data(), pair.target.data(), 20, bad);
    EXPECT_FALSE(result.executed);
    EXPECT_EQ(result.error, "Vulkan K5 cluster config is invalid (neighbor_count=4 min_support=2)");
    // No matches: executed before the configuration is looked at.
    result = approximateGridClusterMasksBidirectionalVulkan(nullptr, nullptr, 0, bad);
    EXPECT_TRUE(result.executed);
    EXPECT_TRUE(result.forward_mask.empty());

    auto batch = approximateGridClusterMasksBidirectionalBatchVulkan(nullptr, 0);
    EXPECT_FALSE(batch.executed);
    EXPECT_EQ(batch.error, "Vulkan cluster mask batch is empty");
    std::vector<ApproximateGridClusterJob> jobs(2, {pair.source.data(), pair.target.data(), 20, pair.config});
    jobs[1].match_count = 0;
    batch = approximateGridClusterMasksBidirectionalBatchVulkan(jobs.data(), jobs.size());
    EXPECT_FALSE(batch.executed);
    EXPECT_EQ(batch.error, "Vulkan cluster mask batch job is invalid");
}

TEST_F(VulkanClusterFilterTest, ScopedWorkspaceServesItsLayoutAndRefusesTheOther) {
    const Pair pair = makePair(8, 120, true, kConfigs[0]);
    const ApproximateGridClusterJob job{pair.source.data(), pair.target.data(), pair.source.size(), pair.config};
    const auto plain = approximateGridClusterMasksBidirectionalVulkan(pair.source.data(), pair.target.data(),
                                                                    pair.source.size(), pair.config);
    ASSERT_TRUE(plain.executed) << plain.error;
    {
        VulkanClusterFilterWorkspaceScope invalid;
        openVulkanClusterFilterWorkspace(invalid, 0, 10, 1, true);
        EXPECT_FALSE(invalid.available());
        EXPECT_EQ(invalid.error(), "Invalid Vulkan cluster workspace capacity");
        openVulkanClusterFilterWorkspace(invalid, 10, 10, 4294967296ULL, true);
        EXPECT_EQ(invalid.error(), "Invalid Vulkan cluster workspace capacity");
    }
    {
        VulkanClusterFilterWorkspaceScope scope;
        openVulkanClusterFilterWorkspace(scope, 200, 100, 4, true);
        ASSERT_TRUE(scope.available()) << scope.error();
        VulkanClusterFilterWorkspaceScope nested;
        openVulkanClusterFilterWorkspace(nested, 200, 100, 4, true);
        EXPECT_FALSE(nested.available());
        EXPECT_EQ(nested.error(), "Nested Vulkan cluster workspace");

        const auto inside = approximateGridClusterMasksBidirectionalVulkan(pair.source.data(), pair.target.data(),
                                                                         pair.source.size(), pair.config);
        ASSERT_TRUE(inside.executed) << inside.error;
        EXPECT_EQ(inside.forward_mask, plain.forward_mask);
        const auto batch = approximateGridClusterMasksBidirectionalBatchVulkan(&job, 1);
        EXPECT_FALSE(batch.executed);
        EXPECT_EQ(batch.error, "Vulkan cluster preallocated capacity/context exceeded");
        const Pair larger = makePair(9, 201, false, kConfigs[0]);
        const auto too_many = approximateGridClusterMasksBidirectionalVulkan(
            larger.source.data(), larger.target.data(), larger.source.size(), larger.config);
        EXPECT_FALSE(too_many.executed);
        EXPECT_EQ(too_many.error, "Vulkan cluster preallocated capacity/context exceeded");
    }
    {
        VulkanClusterFilterWorkspaceScope scope;
        openVulkanClusterFilterWorkspace(scope, 200, 100, 4, false);
        ASSERT_TRUE(scope.available()) << scope.error();
        const auto batch = approximateGridClusterMasksBidirectionalBatchVulkan(&job, 1);
        ASSERT_TRUE(batch.executed) << batch.error;
        ASSERT_EQ(batch.kept_masks.size(), 1U);
        for (std::size_t i = 0; i < plain.forward_mask.size(); ++i) {
            EXPECT_EQ(batch.kept_masks[0][i], (plain.forward_mask[i] | plain.reverse_mask[i]) != 0 ? 1U : 0U);
        }
        const auto single = approximateGridClusterMasksBidirectionalVulkan(pair.source.data(), pair.target.data(),
                                                                         pair.source.size(), pair.config);
        EXPECT_FALSE(single.executed);
        EXPECT_EQ(single.error, "Vulkan cluster preallocated capacity/context exceeded");
    }
    EXPECT_EQ(VulkanClusterFilterWorkspace::allocatedBytes(200, 100, 4, true), 16U * 100 + 32U * 200);
    EXPECT_EQ(VulkanClusterFilterWorkspace::allocatedBytes(200, 100, 4, false), 16U * 100 + 28U * 200 + 56U * 4);
}

}  // namespace

namespace {

// Radius and threshold convert silently into each other; each setting must
// come from the field of its own name.
TEST(ApproximateClusterSettings, EachSettingComesFromItsOwnField) {
    MatchingConfig config;
    config.cluster_cell_size = 48;
    config.approx_big_cluster_cell_radius = 2;
    config.big_cluster_threshold = 0.6;
    config.gpu_min_support = 4;
    config.big_cluster_k = 9;
    const auto settings = approximateClusterSettingsOf(config);
    EXPECT_EQ(settings.cluster_cell_size, 48);
    EXPECT_EQ(settings.approx_big_cluster_cell_radius, 2);
    EXPECT_EQ(settings.big_cluster_threshold, 0.6);
    EXPECT_EQ(settings.gpu_min_support, 4);
    EXPECT_EQ(settings.big_cluster_k, 9);
}

}  // namespace

namespace {

// Without a usable device every call and the scope report the context's
// reason. Runs in a fresh process: this one may already hold a context.
[[noreturn]] void filterWithoutDeviceAndExit() {
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "0", 1);
    const std::vector<ClusterMatchPoint> points = {{1.0F, 1.0F}, {2.0F, 2.0F}};
    const ApproximateGridClusterConfig config{8, 8, 8, 8, 4, 4, 1, 5, 1};
    const auto pair = approximateGridClusterMasksBidirectionalVulkan(points.data(), points.data(), 2, config);
    const ApproximateGridClusterJob job{points.data(), points.data(), 2, config};
    const auto batch = approximateGridClusterMasksBidirectionalBatchVulkan(&job, 1);
    VulkanClusterFilterWorkspaceScope scope;
    openVulkanClusterFilterWorkspace(scope, 10, 10, 1, true);
    const std::string reason = vulkanHammingMatcherContext().error;
    const bool all_failed = !reason.empty() && !pair.executed && pair.error == reason && !batch.executed &&
                            batch.error == reason && !scope.available() && scope.error() == reason;
    std::exit(all_failed ? 0 : 1);
}

TEST(VulkanClusterFilterWithoutDevice, EveryCallReportsTheContextError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(filterWithoutDeviceAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
