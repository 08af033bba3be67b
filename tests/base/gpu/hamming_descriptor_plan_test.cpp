#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/gpu/hamming_batch_top2.h"
#include "base/gpu/hamming_descriptor_plan.h"
#include "base/gpu/hamming_ratio_policy.h"

namespace {

using namespace kestrivan::base::gpu;
using cuda_detail::LaneTop2;

struct Set {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> masks;
    std::uint64_t rows = 0;
    BinaryDescriptorView view(int bits = 128) const {
        return {rows == 0 ? nullptr : bytes.data(), rows, bits, masks.empty() ? nullptr : masks.data()};
    }
};

Set makeSet(std::uint64_t rows, std::uint8_t seed, std::vector<std::uint64_t> masks = {}) {
    Set set;
    set.rows = rows;
    set.bytes.resize(rows * 16U);
    for (std::size_t i = 0; i < set.bytes.size(); ++i) {
        set.bytes[i] = static_cast<std::uint8_t>(seed + i);
    }
    set.masks = std::move(masks);
    return set;
}

TEST(HammingDescriptorPlan, UnmaskedPlanPacksSetsAndKnowsTheirIdentity) {
    const Set a = makeSet(2, 1);
    const Set b = makeSet(3, 50);
    const BinaryDescriptorView views[] = {a.view(), b.view()};
    CudaHammingDescriptorPlan plan;
    std::string error;
    ASSERT_TRUE(buildDescriptorPlan(views, 2, 128, plan, &error)) << error;
    EXPECT_FALSE(plan.masked());
    EXPECT_EQ(plan.set_byte_offsets, (std::vector<std::uint32_t>{0, 32}));
    EXPECT_EQ(plan.packed_descriptors.size(), 80U);
    EXPECT_EQ(plan.packed_descriptors[32], 50);
    EXPECT_TRUE(planMatchesDescriptorSets(plan, views, 2, 128));
    const BinaryDescriptorView swapped[] = {b.view(), a.view()};
    EXPECT_FALSE(planMatchesDescriptorSets(plan, swapped, 2, 128));
    const Set copy = a;
    const BinaryDescriptorView copied[] = {copy.view(), b.view()};
    EXPECT_FALSE(planMatchesDescriptorSets(plan, copied, 2, 128));
    EXPECT_FALSE(planMatchesDescriptorSets(plan, views, 1, 128));
    EXPECT_FALSE(buildDescriptorPlan(views, 0, 128, plan, &error));
    EXPECT_EQ(error, "CUDA Hamming descriptor plan inputs are invalid");
    BinaryDescriptorView bad = a.view();
    bad.packed_bytes = nullptr;
    EXPECT_FALSE(buildDescriptorPlan(&bad, 1, 128, plan, &error));
    EXPECT_EQ(error, "CUDA Hamming descriptor plan set is invalid");
}

TEST(HammingDescriptorPlan, MaskedPlanListsCandidatesPerSignature) {
    const Set a = makeSet(3, 1, {0b01, 0b10, 0b01});
    const Set b = makeSet(4, 9, {0b11, 0b100, 0b10, 0b01});
    const BinaryDescriptorView views[] = {a.view(), b.view()};
    CudaHammingDescriptorPlan plan;
    std::string error;
    ASSERT_TRUE(buildDescriptorPlan(views, 2, 128, plan, &error)) << error;
    EXPECT_EQ(plan.membership_signatures, (std::vector<std::uint64_t>{0b01, 0b10, 0b11, 0b100}));
    ASSERT_EQ(plan.candidate_ranges.size(), 8U);
    // Set b, signature 0b01: rows 0 (0b11) and 3 (0b01).
    const auto range = plan.candidate_ranges[1 * 4 + 0];
    EXPECT_EQ(std::vector<std::uint32_t>(plan.candidate_indices.begin() + range.offset,
                                         plan.candidate_indices.begin() + range.offset + range.count),
              (std::vector<std::uint32_t>{0, 3}));
    // Set a, signature 0b100: nothing.
    EXPECT_EQ(plan.candidate_ranges[0 * 4 + 3].count, 0U);
    EXPECT_EQ(plan.signature_indices, (std::vector<std::uint8_t>{0, 1, 0, 2, 3, 1, 0}));

    std::vector<std::uint64_t> many(129);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i] = i + 1;
    }
    const Set wide = makeSet(129, 3, many);
    const BinaryDescriptorView wide_view = wide.view();
    EXPECT_FALSE(buildDescriptorPlan(&wide_view, 1, 128, plan, &error));
    EXPECT_EQ(error, "CUDA masked Hamming signature plan is invalid");
    const Set unmasked = makeSet(2, 4);
    const BinaryDescriptorView mixed[] = {a.view(), unmasked.view()};
    EXPECT_FALSE(buildDescriptorPlan(mixed, 2, 128, plan, &error));
    EXPECT_EQ(error, "CUDA retained masked plan requires every mask set");
}

// An image without descriptors has no masks either; it must not fail a
// masked batch of other images.
TEST(HammingDescriptorPlan, SetsWithoutRowsNeedNoMasksAndAddNoQueries) {
    const Set a = makeSet(3, 1, {0b01, 0b10, 0b01});
    const Set empty;
    const Set b = makeSet(2, 9, {0b11, 0b01});
    const BinaryDescriptorView views[] = {a.view(), empty.view(), b.view()};
    CudaHammingDescriptorPlan plan;
    std::string error;
    ASSERT_TRUE(buildDescriptorPlan(views, 3, 128, plan, &error)) << error;
    EXPECT_EQ(plan.signature_indices.size(), 5U);
    EXPECT_EQ(plan.set_byte_offsets, (std::vector<std::uint32_t>{0, 48, 48}));

    for (const bool gpu_generated : {false, true}) {
        BatchQueryPlan queries;
        queries.gpu_generated = gpu_generated;
        std::uint64_t first = 99;
        std::uint64_t rows = 99;
        ASSERT_TRUE(appendJobQueries(plan, views, 0, 1, queries, first, rows, &error)) << error;
        EXPECT_EQ(rows, 0U);
        ASSERT_TRUE(appendJobQueries(plan, views, 1, 2, queries, first, rows, &error)) << error;
        EXPECT_EQ(rows, 0U);
        EXPECT_EQ(queries.total_query_rows, 0U);
        ASSERT_TRUE(appendJobQueries(plan, views, 2, 0, queries, first, rows, &error)) << error;
        EXPECT_EQ(first, 0U);
        EXPECT_EQ(rows, 2U);
    }
}

TEST(HammingDescriptorPlan, QueryRecordsPointAtRowsAndCandidateRanges) {
    const Set a = makeSet(3, 1, {0b01, 0b10, 0b01});
    const Set b = makeSet(4, 9, {0b11, 0b100, 0b10, 0b01});
    const BinaryDescriptorView views[] = {a.view(), b.view()};
    CudaHammingDescriptorPlan plan;
    ASSERT_TRUE(buildDescriptorPlan(views, 2, 128, plan, nullptr));
    BatchQueryPlan host;
    std::uint64_t first = 0;
    std::uint64_t rows = 0;
    std::string error;
    ASSERT_TRUE(appendJobQueries(plan, views, 0, 1, host, first, rows, &error)) << error;
    ASSERT_TRUE(appendJobQueries(plan, views, 1, 0, host, first, rows, &error)) << error;
    EXPECT_EQ(first, 3U);
    EXPECT_EQ(rows, 4U);
    ASSERT_EQ(host.queries.size(), 7U);
    // Row 1 of set a (mask 0b10) against set b: signature 1's run of set b.
    const auto& q = host.queries[1];
    EXPECT_EQ(q.query_word_offset, 4U);
    EXPECT_EQ(q.train_word_offset, 12U);
    EXPECT_EQ(q.train_count, 4U);
    EXPECT_EQ(q.use_candidates, 1U);
    EXPECT_EQ(q.candidate_offset, plan.candidate_ranges[4 + 1].offset);
    EXPECT_EQ(q.candidate_count, 2U);  // rows 0 (0b11) and 2 (0b10)

    BatchQueryPlan gpu;
    gpu.gpu_generated = true;
    ASSERT_TRUE(appendJobQueries(plan, views, 0, 1, gpu, first, rows, &error));
    ASSERT_TRUE(appendJobQueries(plan, views, 1, 0, gpu, first, rows, &error));
    ASSERT_EQ(gpu.masked_jobs.size(), 2U);
    const auto& job = gpu.masked_jobs[1];
    EXPECT_EQ(job.query_word_offset, 12U);
    EXPECT_EQ(job.train_word_offset, 0U);
    EXPECT_EQ(job.query_row_offset, 3U);
    EXPECT_EQ(job.candidate_range_base, 0U);
    EXPECT_EQ(job.output_offset, 3U);
    EXPECT_EQ(job.query_count, 4U);
    EXPECT_EQ(gpu.largest_direction_rows, 4U);

    const Set plain_a = makeSet(2, 1);
    const Set plain_b = makeSet(2, 1, {1, 1});
    const BinaryDescriptorView unmasked[] = {plain_a.view(), plain_b.view()};
    const BinaryDescriptorView plain[] = {plain_a.view(), plain_a.view()};
    CudaHammingDescriptorPlan flat;
    ASSERT_TRUE(buildDescriptorPlan(plain, 2, 128, flat, nullptr));
    BatchQueryPlan refused;
    EXPECT_FALSE(appendJobQueries(flat, unmasked, 0, 1, refused, first, rows, &error));
    EXPECT_EQ(error, "CUDA Hamming masked batch requires masks on both job endpoints");
}

// Lanes stride over rows, then fold pairwise at offsets 16..1, as a warp
// does; the result must be the first two of (distance, row) order.
TEST(HammingBatchTop2, LaneStridesAndWarpMergeGiveTheTop2OfAllRows) {
    std::mt19937 random(3);
    for (int trial = 0; trial < 400; ++trial) {
        const int n = trial % 90;
        std::vector<std::int32_t> distance(static_cast<std::size_t>(n));
        for (auto& d : distance) {
            d = static_cast<std::int32_t>(random() % (trial % 3 == 0 ? 3 : 40));
        }
        LaneTop2 lanes[32];
        for (int lane = 0; lane < 32; ++lane) {
            lanes[lane] = cuda_detail::emptyLaneTop2();
            for (int row = lane; row < n; row += 32) {
                cuda_detail::laneOfferRow(lanes[lane], row, distance[static_cast<std::size_t>(row)]);
            }
        }
        for (int offset = 16; offset > 0; offset /= 2) {
            for (int lane = 0; lane + offset < 32; ++lane) {
                cuda_detail::laneMerge(lanes[lane], lanes[lane + offset]);
            }
        }
        std::vector<std::pair<std::int32_t, std::int32_t>> order;
        for (int row = 0; row < n; ++row) {
            order.emplace_back(distance[static_cast<std::size_t>(row)], row);
        }
        std::sort(order.begin(), order.end());
        const LaneTop2& got = lanes[0];
        EXPECT_EQ(got.best_row, n > 0 ? order[0].second : -1) << trial;
        EXPECT_EQ(got.best_distance, n > 0 ? order[0].first : 2147483647) << trial;
        EXPECT_EQ(got.second_distance, n > 1 ? order[1].first : 2147483647) << trial;
    }
}

TEST(HammingBatchTop2, CompactSelectionIsTheRatioTest) {
    for (const int bits : {128, 256}) {
        for (const double ratio : {0.6, 0.8, 1.0}) {
            const HammingRatioThresholds table = buildExactHammingRatioThresholds(bits, ratio);
            std::vector<std::uint32_t> thresholds(table.begin(), table.end());
            for (int second = 0; second <= bits + 1; ++second) {
                for (int best = 0; best <= std::min(second, bits); ++best) {
                    const bool expected = second <= bits && passesHammingRatioTest(best, second, ratio);
                    ASSERT_EQ(cuda_detail::compactSelectionPasses(0, best, second, thresholds.data(),
                                                                  static_cast<std::uint32_t>(bits)),
                              expected)
                        << bits << " " << ratio << " " << best << " " << second;
                }
            }
            EXPECT_FALSE(cuda_detail::compactSelectionPasses(-1, 0, 10, thresholds.data(), bits));
        }
    }
}

}  // namespace
