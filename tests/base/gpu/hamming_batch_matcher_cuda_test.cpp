#include <gtest/gtest.h>

// The CUDA batch matcher exists only in builds with the CUDA back end.
#if KESTRIVAN_HAVE_CUDA

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/gpu/hamming_batch_matcher_cuda.h"
#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"

#include "hamming_cuda_test_support.h"

namespace {

using namespace kestrivan::base::gpu;
using kestrivan::base::gpu::cuda_test::checkFailure;

struct Set {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> masks;
    std::uint64_t rows = 0;
    int bits = 256;
    BinaryDescriptorView view() const {
        return {rows == 0 ? nullptr : bytes.data(), rows, bits, masks.empty() ? nullptr : masks.data()};
    }
};

Set makeSet(std::uint64_t rows, int bits = 256, std::vector<std::uint64_t> masks = {}) {
    Set set;
    set.rows = rows;
    set.bits = bits;
    set.bytes.assign(rows * static_cast<std::uint64_t>(bits / 8), 0x5A);
    set.masks = std::move(masks);
    return set;
}

TEST(HammingBatchCudaChecks, RequestsFailTheirChecksInOrder) {
    const Set a = makeSet(3);
    const Set b = makeSet(2);
    const Set narrow = makeSet(2, 128);
    const Set empty_wide = makeSet(0, 512);
    const Set masked = makeSet(2, 256, {1, 2});
    const HammingBatchJob job{0, 1};
    const HammingMatchConfig config{0.8, true, 30.0F, false};
    struct Case {
        std::vector<BinaryDescriptorView> sets;
        std::vector<HammingBatchJob> jobs;
        double ratio;
        const char* message;
    };
    std::vector<BinaryDescriptorView> many;
    std::vector<Set> keep;
    for (std::uint64_t i = 0; i < 129; ++i) {
        keep.push_back(makeSet(1, 256, {i + 1}));
    }
    for (const Set& s : keep) {
        many.push_back(s.view());
    }
    const std::vector<Case> cases = {
        {{a.view(), b.view()}, {}, 0.8, "CUDA Hamming batch request is empty"},
        {{}, {job}, 0.8, "CUDA Hamming batch descriptor sets are null"},
        {{a.view(), b.view()}, {job}, 0.0, "CUDA Hamming batch ratio test is invalid"},
        {{a.view(), narrow.view()}, {job}, 0.8, "CUDA Hamming batch descriptor bit counts differ"},
        {{a.view(), b.view()}, {{0, 2}}, 0.8, "CUDA Hamming batch job descriptor set index out of bounds"},
        // An empty set of another width passes the set check, not a job.
        {{a.view(), empty_wide.view()}, {{0, 1}}, 0.8, "CUDA Hamming batch job bit count mismatch"},
        {{masked.view(), a.view()}, {job}, 0.8, "CUDA masked Hamming requires masks on every set"},
        {many, {job}, 0.8, "CUDA masked Hamming signature count is invalid"},
    };
    for (const Case& c : cases) {
        HammingMatchConfig with_ratio = config;
        with_ratio.ratio_test = c.ratio;
        const std::string text = checkFailure([&] {
            (void)matchBinaryDescriptorBatchCuda(c.sets.empty() ? nullptr : c.sets.data(), c.sets.size(),
                                                 c.jobs.empty() ? nullptr : c.jobs.data(), c.jobs.size(),
                                                 with_ratio);
        });
        EXPECT_NE(text.find(c.message), std::string::npos) << c.message << " | " << text;
    }
    const BinaryDescriptorView sets[] = {a.view(), b.view()};
    EXPECT_NE(checkFailure([&] { (void)matchBinaryDescriptorBatchCuda(sets, 2, nullptr, 1, config); })
                  .find("CUDA Hamming batch jobs are null"),
              std::string::npos);
}

// A photo without descriptors has no bucket masks either; pairs with it
// must come back empty instead of failing the batch.
TEST(HammingBatchCudaChecks, MaskedBatchAcceptsSetsWithoutRows) {
    const Set a = makeSet(3, 256, {1, 2, 3});
    const Set empty = makeSet(0, 256);
    const Set b = makeSet(2, 256, {2, 4});
    const BinaryDescriptorView sets[] = {a.view(), empty.view(), b.view()};
    const HammingBatchJob jobs[] = {{0, 1}, {0, 2}, {1, 2}};
    const HammingBatchCapacities capacities =
        planHammingBatchCapacities(sets, 3, jobs, 3, HammingMatchConfig{0.8, true, 30.0F, false});
    EXPECT_TRUE(capacities.masked_candidates);
    // Signatures {1, 2, 3, 4}; per signature the rows whose mask meets it:
    // a: 2 + 2 + 3 + 0, b: 0 + 1 + 1 + 1; the empty set adds none.
    EXPECT_EQ(capacities.candidate_index_capacity, 10U);
    EXPECT_EQ(capacities.candidate_range_count, 12U);
}

TEST(HammingBatchCudaChecks, CapacitiesFollowThePath) {
    // The planner reads no descriptor bytes, so large row counts can be
    // described by one small buffer.
    static const std::uint8_t bytes[32] = {};
    const auto view = [](std::uint64_t rows) { return BinaryDescriptorView{bytes, rows, 256, nullptr}; };
    const HammingBatchJob job{0, 1};
    HammingMatchConfig bidirectional{0.8, true, 30.0F, false};
    const BinaryDescriptorView below[] = {view(200000), view(199999)};
    HammingBatchCapacities c = planHammingBatchCapacities(below, 2, &job, 1, bidirectional);
    EXPECT_FALSE(c.compact_reverse);
    EXPECT_EQ(c.maximum_query_rows, 399999U);
    EXPECT_EQ(c.maximum_descriptor_bytes, 399999U * 32U);
    const BinaryDescriptorView at[] = {view(200000), view(200000)};
    c = planHammingBatchCapacities(at, 2, &job, 1, bidirectional);
    EXPECT_TRUE(c.compact_reverse);
    EXPECT_EQ(c.total_dense_pairs, 40000000000ULL);
    EXPECT_EQ(c.maximum_query_rows, 200000U);
    EXPECT_EQ(c.maximum_descriptor_bytes, 600000U * 32U);
    HammingMatchConfig forward_only = bidirectional;
    forward_only.bidirectional = false;
    c = planHammingBatchCapacities(at, 2, &job, 1, forward_only);
    EXPECT_FALSE(c.compact_reverse);
    EXPECT_EQ(c.maximum_query_rows, 200000U);
}

TEST(HammingBatchCudaDecode, RatioTestMutualCheckAndForwardBest) {
    const std::vector<Top2Match> forward = {
        {0, 60, 100},            // 100 * 0.6 = 60 is not above 60: rejected
        {1, 59, 100},            // accepted, and row 1's reverse best is query 1
        {2, 10, 2147483647},     // no second entry: rejected
        {-1, 2147483647, 2147483647},
        {1, 5, 50},              // accepted, not mutual (train 1 prefers query 1)
    };
    const std::vector<std::int32_t> reverse_best = {0, 1, -1};
    HammingMatchConfig config{0.6, true, 30.0F, true};
    const HammingBatchJobResult job = decodeHammingBatchJob(5, 3, forward, &reverse_best, config);
    EXPECT_EQ(job.candidate_count, 15U);
    EXPECT_EQ(job.ratio_matches, (std::vector<HammingMatch>{{1, 1, 59}, {4, 1, 5}}));
    EXPECT_EQ(job.matches, (std::vector<HammingMatch>{{1, 1, 59}}));
    EXPECT_EQ(job.forward_best.size(), 4U);
    config.bidirectional = false;
    const HammingBatchJobResult plain = decodeHammingBatchJob(5, 3, forward, nullptr, config);
    EXPECT_TRUE(plain.ratio_matches.empty());
    EXPECT_EQ(plain.matches, (std::vector<HammingMatch>{{1, 1, 59}, {4, 1, 5}}));
}

TEST(HammingBatchCudaDecode, CompactReverseComparesEachAcceptedTrainRowOnce) {
    Set query = makeSet(3);
    Set train = makeSet(4);
    for (std::size_t i = 0; i < train.bytes.size(); ++i) {
        train.bytes[i] = static_cast<std::uint8_t>(i / 32);  // row r is all bytes r
    }
    const BinaryDescriptorView sets[] = {query.view(), train.view()};
    const HammingBatchJob jobs[] = {{0, 1}, {1, 0}};
    // Queries 0 and 1 both choose train row 2; query 2 fails the ratio test.
    const std::vector<std::vector<Top2Match>> forward = {
        {{2, 10, 100}, {2, 12, 100}, {3, 50, 51}},
        {{0, 90, 91}, {1, 90, 91}, {0, 90, 91}, {2, 90, 91}},
    };
    const CompactReversePlan plan = planCompactReverse(sets, 2, jobs, 2, forward, 256, 0.8);
    EXPECT_EQ(plan.compact_rows, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(plan.train_to_compact[0], (std::vector<std::int32_t>{-1, -1, 0, -1}));
    ASSERT_EQ(plan.sets.size(), 3U);
    EXPECT_EQ(plan.sets[2].descriptor_count, 1U);
    EXPECT_EQ(plan.sets[2].packed_bytes[0], 2);  // the bytes of train row 2
    ASSERT_EQ(plan.reverse_jobs.size(), 1U);
    EXPECT_EQ(plan.reverse_jobs[0].query_set_index, 2U);
    EXPECT_EQ(plan.reverse_jobs[0].train_set_index, 0U);
    // Train row 2's own best is query 1: only query 1 is mutual.
    const auto best = compactReverseBest(plan, {{{1, 12, 30}}});
    EXPECT_EQ(best[0], (std::vector<std::int32_t>{-1, -1, 1, -1}));
    EXPECT_EQ(best[1], (std::vector<std::int32_t>{-1, -1, -1}));
    const HammingBatchJobResult job =
        decodeHammingBatchJob(3, 4, forward[0], &best[0], HammingMatchConfig{0.8, true, 30.0F, false});
    EXPECT_EQ(job.ratio_matches, (std::vector<HammingMatch>{{0, 2, 10}, {1, 2, 12}}));
    EXPECT_EQ(job.matches, (std::vector<HammingMatch>{{1, 2, 12}}));
}

TEST(HammingBatchCudaNoDevice, ThePreallocationLineComesFirstThenTheDeviceText) {
    std::string reason;
    if (isCudaHammingMatcherAvailable(&reason)) {
        GTEST_SKIP() << "a CUDA device is available on this machine";
    }
    const Set a = makeSet(3);
    const Set b = makeSet(2);
    const BinaryDescriptorView sets[] = {a.view(), b.view()};
    const HammingBatchJob job{0, 1};
    const CudaHammingAllocationStats before = captureCudaHammingAllocationStats();
    testing::internal::CaptureStdout();
    const HammingBatchResult result = matchBinaryDescriptorBatchCuda(sets, 2, &job, 1, {0.8, true, 30.0F, false});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[cuda-hamming-batch] preallocation original_descriptor_bytes=160 maximum_descriptor_bytes=160 "
              "maximum_query_rows=5 compact_reverse=0 masked_candidates=0 candidate_index_capacity=0 "
              "total_dense_pairs=6 retained_workspace=0\n");
    EXPECT_FALSE(result.executed);
    EXPECT_EQ(result.backend, "cuda_hamming_batch_256");
    EXPECT_EQ(result.error, reason);
    EXPECT_TRUE(result.jobs.empty());
    EXPECT_EQ(captureCudaHammingAllocationStats().current_bytes, before.current_bytes);

    // No scope can open without a device; it records nothing.
    CudaHammingBatchWorkspace scope(1024, 16, 0, 0);
    EXPECT_FALSE(scope.available());
    EXPECT_EQ(scope.error(), reason);
    EXPECT_EQ(CudaHammingBatchWorkspace::current(), nullptr);
    EXPECT_NE(checkFailure([&] { (void)scope.prepareDescriptorPlan(sets, 2); })
                  .find("CUDA Hamming descriptor plan lifecycle is invalid"),
              std::string::npos);
}

}  // namespace

#endif  // KESTRIVAN_HAVE_CUDA
