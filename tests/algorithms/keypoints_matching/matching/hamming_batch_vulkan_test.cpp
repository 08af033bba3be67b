#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_batch_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/hamming_batch_types.h"
#include "base/gpu/hamming_match_types.h"
#include "base/gpu/hamming_ratio_policy.h"
#include "base/vulkan_test_support.h"
#include "masked_top2_reference.h"
#include "matching_test_images.h"

namespace {

using kestrivan::algorithms::matchBinaryDescriptorMaskedBatchVulkan;
using kestrivan::algorithms::vulkanHammingMatcherContext;
using kestrivan::algorithms::vulkanMaskedBatchScratch;
using kestrivan::algorithms::VulkanMaskedBatchScratch;
using kestrivan::algorithms::VulkanMaskedHammingBatchWorkspace;
using kestrivan::base::gpu::BinaryDescriptorView;
using kestrivan::base::gpu::HammingBatchJob;
using kestrivan::base::gpu::HammingBatchJobResult;
using kestrivan::base::gpu::HammingBatchResult;
using kestrivan::base::gpu::HammingMatch;
using kestrivan::base::gpu::HammingMatchConfig;
using vulkan_test::OutputCapture;
using matching_test::randomPool;
using vulkan_test::ScopedEnv;

// One image's descriptors and bucket-membership masks.
struct DescriptorSet {
    int bits = 256;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> masks;

    std::size_t rowBytes() const { return static_cast<std::size_t>(bits / 8); }
    std::size_t count() const { return masks.size(); }
    const std::uint8_t* row(std::size_t r) const { return bytes.data() + r * rowBytes(); }
    // Empty vectors give null pointers, as an image without descriptors does.
    BinaryDescriptorView view() const {
        return BinaryDescriptorView{bytes.empty() ? nullptr : bytes.data(), count(), bits,
                                    masks.empty() ? nullptr : masks.data()};
    }
    void addRow(const std::vector<std::uint8_t>& row, std::uint64_t mask) {
        bytes.insert(bytes.end(), row.begin(), row.end());
        masks.push_back(mask);
    }
};

// Rows copied from `pool` with up to bits/2 flipped bits (some exact copies,
// which tie), each with a non-zero mask over `mask_bits` bits.
DescriptorSet randomSet(const std::vector<std::vector<std::uint8_t>>& pool, int bits, std::size_t count,
                        int mask_bits, std::mt19937& rng) {
    DescriptorSet set{bits, {}, {}};
    for (std::size_t r = 0; r < count; ++r) {
        std::vector<std::uint8_t> row = pool[rng() % pool.size()];
        const int flips = static_cast<int>(rng() % static_cast<unsigned>(bits / 2));
        for (int f = 0; f < flips; ++f) {
            const std::size_t bit = rng() % static_cast<std::size_t>(bits);
            row[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        }
        std::uint64_t mask = 0;
        while (mask == 0) {
            // One or two buckets, so that lists overlap only partly.
            mask = (1ULL << (rng() % static_cast<unsigned>(mask_bits)));
            if (rng() % 3 == 0) {
                mask |= (1ULL << (rng() % static_cast<unsigned>(mask_bits)));
            }
        }
        set.addRow(row, mask);
    }
    return set;
}

int distance(const DescriptorSet& a, std::size_t i, const DescriptorSet& b, std::size_t j) {
    int d = 0;
    for (std::size_t k = 0; k < a.rowBytes(); ++k) {
        d += __builtin_popcount(static_cast<unsigned>(a.row(i)[k] ^ b.row(j)[k]));
    }
    return d;
}

HammingBatchJobResult cpuMaskedJob(const DescriptorSet& query, const DescriptorSet& train, double ratio) {
    const matching_test::MaskedReference masked = matching_test::maskedReference(
        query.masks, train.masks, [&](std::size_t q, std::size_t t) { return distance(query, q, train, t); },
        [&](std::size_t t, std::size_t q) { return distance(train, t, query, q); }, ratio);
    HammingBatchJobResult result;
    result.candidate_count = masked.candidates;
    for (const matching_test::MaskedMatch& m : masked.ratio) {
        result.ratio_matches.push_back(HammingMatch{m.query, m.train, m.distance});
    }
    for (const matching_test::MaskedMatch& m : masked.mutual) {
        result.matches.push_back(HammingMatch{m.query, m.train, m.distance});
    }
    return result;
}

std::vector<BinaryDescriptorView> viewsOf(const std::vector<DescriptorSet>& sets) {
    std::vector<BinaryDescriptorView> views;
    for (const DescriptorSet& set : sets) {
        views.push_back(set.view());
    }
    return views;
}

// Capacities that fit every chunk of `jobs` over `sets`.
struct Capacities {
    std::size_t descriptor_bytes = 4;
    std::size_t descriptor_rows = 1;
    std::size_t query_rows = 1;
    std::size_t candidate_indices = 1;
    std::size_t descriptor_sets = 1;
    std::size_t candidate_ranges = 1;
    std::size_t jobs = 1;
};

Capacities capacitiesFor(const std::vector<DescriptorSet>& sets, const std::vector<HammingBatchJob>& jobs) {
    Capacities c;
    std::vector<std::uint64_t> signatures;
    std::size_t bytes = 0;
    std::size_t rows = 0;
    for (const DescriptorSet& set : sets) {
        bytes += set.bytes.size();
        rows += set.count();
        signatures.insert(signatures.end(), set.masks.begin(), set.masks.end());
    }
    std::sort(signatures.begin(), signatures.end());
    signatures.erase(std::unique(signatures.begin(), signatures.end()), signatures.end());
    std::size_t indices = 0;
    for (const DescriptorSet& set : sets) {
        for (const std::uint64_t signature : signatures) {
            for (const std::uint64_t mask : set.masks) {
                indices += (mask & signature) != 0U ? 1U : 0U;
            }
        }
    }
    std::size_t query_rows = 0;
    for (const HammingBatchJob& job : jobs) {
        query_rows += sets[job.query_set_index].count() + sets[job.train_set_index].count();
    }
    c.descriptor_bytes = std::max<std::size_t>(bytes, 4);
    c.descriptor_rows = std::max<std::size_t>(rows, 1);
    c.query_rows = std::max<std::size_t>(query_rows, 1);
    c.candidate_indices = std::max<std::size_t>(indices, 1);
    c.descriptor_sets = sets.size();
    c.candidate_ranges = std::max<std::size_t>(sets.size() * signatures.size(), 1);
    c.jobs = std::max<std::size_t>(jobs.size(), 1);
    return c;
}

std::unique_ptr<VulkanMaskedHammingBatchWorkspace> openWorkspace(const Capacities& c) {
    return std::make_unique<VulkanMaskedHammingBatchWorkspace>(c.descriptor_bytes, c.descriptor_rows, c.query_rows,
                                                               c.candidate_indices, c.descriptor_sets,
                                                               c.candidate_ranges, c.jobs);
}

HammingMatchConfig batchConfig(double ratio) {
    HammingMatchConfig config;
    config.ratio_test = ratio;
    config.bidirectional = true;
    return config;
}

void expectSameJobs(const HammingBatchResult& gpu, const std::vector<HammingBatchJobResult>& cpu) {
    ASSERT_TRUE(gpu.executed) << gpu.error;
    EXPECT_EQ(gpu.backend, "vulkan_hamming_retained_masked_batch");
    EXPECT_TRUE(gpu.error.empty());
    ASSERT_EQ(gpu.jobs.size(), cpu.size());
    for (std::size_t j = 0; j < cpu.size(); ++j) {
        SCOPED_TRACE("job " + std::to_string(j));
        EXPECT_EQ(gpu.jobs[j].candidate_count, cpu[j].candidate_count);
        EXPECT_EQ(gpu.jobs[j].ratio_matches, cpu[j].ratio_matches);
        EXPECT_EQ(gpu.jobs[j].matches, cpu[j].matches);
        EXPECT_TRUE(gpu.jobs[j].forward_best.empty());
    }
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// lavapipe through the process's shared Vulkan context.
class VulkanMaskedBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << vulkanHammingMatcherContext().error;
        }
    }

    ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
};

TEST_F(VulkanMaskedBatchTest, BatchesMatchTheCpuReferenceOverOneRetainedPlan) {
    std::mt19937 rng(21);
    const struct {
        int bits;
        std::size_t rows[4];
        int mask_bits;
        double ratio;
    } cases[] = {
        {128, {120, 200, 1, 90}, 3, 0.8},
        {256, {300, 250, 180, 2}, 6, 0.9},
        {512, {150, 160, 40, 100}, 5, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bits=" + std::to_string(c.bits));
        const auto pool = randomPool(c.bits, 60, rng);
        std::vector<DescriptorSet> sets;
        for (const std::size_t rows : c.rows) {
            sets.push_back(randomSet(pool, c.bits, rows, c.mask_bits, rng));
        }
        // Every ordered pair, a set against itself, and the one-row set on
        // either side.
        std::vector<HammingBatchJob> first_chunk;
        std::vector<HammingBatchJob> second_chunk;
        for (std::size_t a = 0; a < sets.size(); ++a) {
            for (std::size_t b = 0; b < sets.size(); ++b) {
                (a <= b ? first_chunk : second_chunk).push_back(HammingBatchJob{a, b});
            }
        }
        std::vector<HammingBatchJob> all = first_chunk;
        all.insert(all.end(), second_chunk.begin(), second_chunk.end());
        const std::vector<BinaryDescriptorView> views = viewsOf(sets);
        auto workspace = openWorkspace(capacitiesFor(sets, all));
        ASSERT_TRUE(workspace->available()) << workspace->error();
        ASSERT_TRUE(workspace->prepareDescriptorPlan(views.data(), views.size())) << workspace->error();

        std::size_t accepted = 0;
        std::size_t rejected = 0;
        for (const auto* chunk : {&first_chunk, &second_chunk}) {
            std::vector<HammingBatchJobResult> expected;
            for (const HammingBatchJob& job : *chunk) {
                expected.push_back(cpuMaskedJob(sets[job.query_set_index], sets[job.train_set_index], c.ratio));
                accepted += expected.back().ratio_matches.size();
                rejected += sets[job.query_set_index].count() - expected.back().ratio_matches.size();
            }
            expectSameJobs(matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), chunk->data(),
                                                                  chunk->size(), batchConfig(c.ratio)),
                           expected);
        }
        // The fixture has both accepted and refused rows.
        EXPECT_GT(accepted, 0U);
        EXPECT_GT(rejected, 0U);
    }
}

// Two sets of 256 bits with masks {0b01, 0b01, 0b10} and {0b11}.
TEST_F(VulkanMaskedBatchTest, PlanLaysOutSignaturesListsAndRanges) {
    std::mt19937 rng(22);
    const auto pool = randomPool(256, 4, rng);
    DescriptorSet a{256, {}, {}};
    a.addRow(pool[0], 0b01);
    a.addRow(pool[1], 0b01);
    a.addRow(pool[2], 0b10);
    DescriptorSet b{256, {}, {}};
    b.addRow(pool[3], 0b11);
    const std::vector<DescriptorSet> sets{a, b};
    const std::vector<BinaryDescriptorView> views = viewsOf(sets);
    auto workspace = openWorkspace(Capacities{128, 4, 8, 9, 2, 6, 1});
    ASSERT_TRUE(workspace->available()) << workspace->error();
    OutputCapture out(1);
    ASSERT_TRUE(workspace->prepareDescriptorPlan(views.data(), views.size())) << workspace->error();
    EXPECT_TRUE(contains(out.text(), "[vulkan-hamming-retained-plan] descriptor_sets=2 descriptor_words=32 "
                                     "signatures=3 candidate_indices=9 build_ms="));

    const VulkanMaskedBatchScratch& scratch = vulkanMaskedBatchScratch();
    EXPECT_TRUE(scratch.active && scratch.plan_ready);
    EXPECT_EQ(scratch.bit_count, 256);
    EXPECT_EQ(scratch.signatures, (std::vector<std::uint64_t>{0b01, 0b10, 0b11}));
    EXPECT_EQ(scratch.row_signature_indices, (std::vector<std::uint32_t>{0, 0, 1, 2}));
    using Range = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(scratch.candidate_ranges, (std::vector<Range>{{0, 2}, {2, 1}, {3, 3}, {6, 1}, {7, 1}, {8, 1}}));
    EXPECT_EQ(scratch.signature_populations, (std::vector<std::uint32_t>{2, 1, 0, 0, 0, 1}));
    EXPECT_EQ(scratch.set_word_offsets, (std::vector<std::uint32_t>{0, 24}));
    EXPECT_EQ(scratch.set_row_offsets, (std::vector<std::uint32_t>{0, 3}));

    // A ready plan is not prepared twice.
    EXPECT_FALSE(workspace->prepareDescriptorPlan(views.data(), views.size()));
    EXPECT_TRUE(contains(workspace->error(), "condition=\"scratch.active && !scratch.plan_ready")) << workspace->error();
    workspace.reset();
    EXPECT_FALSE(vulkanMaskedBatchScratch().active);
    EXPECT_TRUE(vulkanMaskedBatchScratch().signatures.empty());
    EXPECT_TRUE(vulkanMaskedBatchScratch().buffers == nullptr);
}

TEST_F(VulkanMaskedBatchTest, WorkspaceCapacitiesAreChecked) {
    const struct {
        Capacities capacities;
        bool available;
        const char* message;
    } cases[] = {
        {{6, 1, 1, 1, 1, 1, 1}, false, "message=\"6 1 1 1 1 1 1\""},
        {{4, 1, 1, 1, 1, 1, 8193}, false, "message=\"4 1 1 1 1 1 8193\""},
        {{4, 0, 1, 1, 1, 1, 1}, false, "message=\"4 0 1 1 1 1 1\""},
        {{4, 1, 1, 1, 1, 1, 8192}, true, ""},
    };
    for (const auto& c : cases) {
        auto workspace = openWorkspace(c.capacities);
        EXPECT_EQ(workspace->available(), c.available) << workspace->error();
        if (!c.available) {
            EXPECT_TRUE(contains(workspace->error(), "condition=\"maximum_descriptor_bytes > 0U")) << workspace->error();
            EXPECT_TRUE(contains(workspace->error(), c.message)) << workspace->error();
            EXPECT_FALSE(vulkanMaskedBatchScratch().active);
        } else {
            EXPECT_TRUE(workspace->error().empty());
            EXPECT_EQ(vulkanMaskedBatchScratch().maximum_jobs, 8192U);
        }
    }
}

// A buffer beyond the device's storage-buffer range fails after the scratch
// was taken: the workspace gives it back, and the next one opens.
TEST_F(VulkanMaskedBatchTest, FailedAllocationReleasesTheScratch) {
    auto oversized = openWorkspace(Capacities{4, 1, 1, std::size_t{1} << 34, 1, 1, 1});
    EXPECT_FALSE(oversized->available());
    EXPECT_TRUE(contains(oversized->error(), "condition=\"bytes <= max_range\"")) << oversized->error();
    EXPECT_FALSE(vulkanMaskedBatchScratch().active);
    EXPECT_TRUE(vulkanMaskedBatchScratch().buffers == nullptr);
    oversized.reset();
    auto next = openWorkspace(Capacities{});
    EXPECT_TRUE(next->available()) << next->error();
}

// Each thread has its own scratch: workspaces on two threads at once, each
// with its own plan, give each thread its own correct answers.
TEST_F(VulkanMaskedBatchTest, WorkspacesOfTwoThreadsRunSideBySide) {
    std::mt19937 rng(28);
    const auto pool = randomPool(128, 20, rng);
    const std::vector<std::vector<DescriptorSet>> batches{
        {randomSet(pool, 128, 80, 3, rng), randomSet(pool, 128, 90, 3, rng)},
        {randomSet(pool, 128, 70, 4, rng), randomSet(pool, 128, 60, 4, rng), randomSet(pool, 128, 50, 4, rng)}};
    const std::vector<HammingBatchJob> jobs{{0, 1}, {1, 0}};
    std::vector<HammingBatchResult> results(batches.size());
    std::vector<std::string> errors(batches.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < batches.size(); ++t) {
        threads.emplace_back([&, t] {
            const std::vector<BinaryDescriptorView> views = viewsOf(batches[t]);
            VulkanMaskedHammingBatchWorkspace workspace(1 << 14, 256, 512, 2048, 3, 64, 2);
            if (!workspace.available() || !workspace.prepareDescriptorPlan(views.data(), views.size())) {
                errors[t] = workspace.error();
                return;
            }
            for (int round = 0; round < 3; ++round) {
                results[t] = matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), jobs.data(),
                                                                    jobs.size(), batchConfig(0.8));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // This thread never opened one.
    EXPECT_FALSE(vulkanMaskedBatchScratch().active);
    for (std::size_t t = 0; t < batches.size(); ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_TRUE(errors[t].empty()) << errors[t];
        expectSameJobs(results[t], {cpuMaskedJob(batches[t][0], batches[t][1], 0.8),
                                    cpuMaskedJob(batches[t][1], batches[t][0], 0.8)});
    }
}

TEST_F(VulkanMaskedBatchTest, PlanInputsAreCheckedAndAFailedPlanMayBeRetried) {
    std::mt19937 rng(23);
    const auto pool128 = randomPool(128, 8, rng);
    const auto pool256 = randomPool(256, 8, rng);
    const DescriptorSet good = randomSet(pool128, 128, 5, 3, rng);
    DescriptorSet wider = randomSet(pool256, 256, 3, 3, rng);
    DescriptorSet zero_mask = good;
    zero_mask.masks[2] = 0;
    DescriptorSet without_masks = good;
    DescriptorSet many_masks{128, {}, {}};
    for (std::uint64_t m = 1; m <= 129; ++m) {
        many_masks.addRow(pool128[m % pool128.size()], m);
    }
    DescriptorSet large = randomSet(pool128, 128, 200, 3, rng);

    const auto null_masks = [&] {
        BinaryDescriptorView view = without_masks.view();
        view.candidate_membership_masks = nullptr;
        return view;
    }();
    const struct {
        const char* name;
        std::vector<BinaryDescriptorView> views;
        const char* condition;
        const char* message;
    } cases[] = {
        {"bit count differs", {good.view(), wider.view()}, "condition=\"set.bit_count == bit_count", "message=\"1 256 128 3 5\""},
        {"rows without masks", {good.view(), null_masks}, "condition=\"set.bit_count == bit_count", "message=\"1 128 128 5 5\""},
        {"zero mask", {good.view(), zero_mask.view()}, "condition=\"mask != 0U\"", "message=\"1 2\""},
        {"129 signatures", {many_masks.view()}, "condition=\"!signatures.empty() && signatures.size() <= 128U\"", "message=\"129\""},
        {"more words than reserved", {good.view(), large.view()}, "condition=\"packed_descriptors.size() <= scratch.maximum_descriptor_words", "message=\"820 800 "},
    };
    auto workspace = openWorkspace(Capacities{3200, 300, 10, 2000, 2, 400, 1});
    ASSERT_TRUE(workspace->available()) << workspace->error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(workspace->prepareDescriptorPlan(c.views.data(), c.views.size()));
        EXPECT_TRUE(contains(workspace->error(), c.condition)) << workspace->error();
        EXPECT_TRUE(contains(workspace->error(), c.message)) << workspace->error();
        EXPECT_TRUE(vulkanMaskedBatchScratch().active);
        EXPECT_FALSE(vulkanMaskedBatchScratch().plan_ready);
    }
    EXPECT_FALSE(workspace->prepareDescriptorPlan(nullptr, 2));
    EXPECT_EQ(workspace->error(), "Vulkan masked descriptor plan inputs are invalid");
    const BinaryDescriptorView one = good.view();
    EXPECT_FALSE(workspace->prepareDescriptorPlan(&one, 0));
    EXPECT_EQ(workspace->error(), "Vulkan masked descriptor plan inputs are invalid");

    // Matching needs a ready plan.
    const HammingBatchJob job{0, 0};
    const HammingBatchResult early = matchBinaryDescriptorMaskedBatchVulkan(&one, 1, &job, 1, batchConfig(0.8));
    EXPECT_FALSE(early.executed);
    EXPECT_TRUE(contains(early.error, "condition=\"scratch.active && scratch.plan_ready")) << early.error;

    const std::vector<DescriptorSet> sets{good, good};
    const std::vector<BinaryDescriptorView> views = viewsOf(sets);
    ASSERT_TRUE(workspace->prepareDescriptorPlan(views.data(), views.size())) << workspace->error();
    const HammingBatchJob pair{0, 1};
    expectSameJobs(matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), &pair, 1, batchConfig(0.8)),
                   {cpuMaskedJob(sets[0], sets[1], 0.8)});
}

TEST_F(VulkanMaskedBatchTest, CallArgumentsAreCheckedAndThePlanSurvivesFailures) {
    std::mt19937 rng(24);
    const auto pool = randomPool(256, 20, rng);
    const std::vector<DescriptorSet> sets{randomSet(pool, 256, 30, 3, rng), randomSet(pool, 256, 40, 3, rng)};
    const std::vector<BinaryDescriptorView> views = viewsOf(sets);
    const std::vector<HammingBatchJob> jobs{{0, 1}, {1, 0}};
    Capacities capacities = capacitiesFor(sets, jobs);
    auto workspace = openWorkspace(capacities);
    ASSERT_TRUE(workspace->available()) << workspace->error();
    ASSERT_TRUE(workspace->prepareDescriptorPlan(views.data(), views.size())) << workspace->error();

    HammingMatchConfig forward_only = batchConfig(0.8);
    forward_only.bidirectional = false;
    for (const HammingMatchConfig& config :
         {forward_only, batchConfig(0.0), batchConfig(1.5), batchConfig(std::nan(""))}) {
        OutputCapture out(1);
        const HammingBatchResult result =
            matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), jobs.data(), jobs.size(), config);
        EXPECT_FALSE(result.executed);
        EXPECT_EQ(result.backend, "vulkan_hamming_retained_masked_batch");
        EXPECT_EQ(result.error, "Vulkan masked Hamming batch arguments are invalid");
        EXPECT_EQ(out.text(), "");
    }

    // Copies of the plan's rows at another address are not the plan's views.
    const DescriptorSet copy = sets[1];
    std::vector<BinaryDescriptorView> copied = views;
    copied[1] = copy.view();
    const std::vector<HammingBatchJob> out_of_range{{0, 2}};
    const std::vector<HammingBatchJob> too_many{{0, 1}, {1, 0}, {0, 0}};
    const struct {
        const char* name;
        const std::vector<BinaryDescriptorView>* views;
        const std::vector<HammingBatchJob>* jobs;
        const char* condition;
        const char* message;
    } cases[] = {
        {"copied views", &copied, &jobs, "condition=\"scratch.descriptor_identities.at(set_index) ==", "message=\"1 40 40\""},
        {"job outside the sets", &views, &out_of_range, "condition=\"job.query_set_index < descriptor_set_count", "message=\"0 0 2 2\""},
        {"more jobs than reserved", &views, &too_many, "condition=\"job_count <= scratch.maximum_jobs\"", "message=\"3 2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HammingBatchResult result = matchBinaryDescriptorMaskedBatchVulkan(
            c.views->data(), c.views->size(), c.jobs->data(), c.jobs->size(), batchConfig(0.8));
        EXPECT_FALSE(result.executed);
        EXPECT_TRUE(result.jobs.empty());
        EXPECT_TRUE(contains(result.error, c.condition)) << result.error;
        EXPECT_TRUE(contains(result.error, c.message)) << result.error;
    }
    expectSameJobs(
        matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), jobs.data(), jobs.size(), batchConfig(0.8)),
        {cpuMaskedJob(sets[0], sets[1], 0.8), cpuMaskedJob(sets[1], sets[0], 0.8)});
}

// A zero query row against train rows at chosen distances: the exact integer
// ratio test at its boundaries, ties, single candidates and the mutual flag.
TEST_F(VulkanMaskedBatchTest, RatioBoundariesTiesAndMutuality) {
    const auto rowWithBits = [](int ones) {
        std::vector<std::uint8_t> row(32, 0);
        for (int bit = 0; bit < ones; ++bit) {
            row[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(1U << (bit % 8));
        }
        return row;
    };
    const struct {
        const char* name;
        std::vector<int> train_distances;
        double ratio;
        bool accepted;
        int best_row;
    } cases[] = {
        {"40 against 60 at 0.7", {60, 40}, 0.7, true, 1},
        {"40 against 57 at 0.7", {40, 57}, 0.7, false, 0},
        {"equal distances", {10, 10}, 0.8, false, 0},
        {"single candidate", {3}, 1.0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorSet query{256, {}, {}};
        query.addRow(rowWithBits(0), 0b1);
        DescriptorSet train{256, {}, {}};
        for (const int d : c.train_distances) {
            train.addRow(rowWithBits(d), 0b1);
        }
        // A train row outside the query's bucket is never a candidate.
        train.addRow(rowWithBits(0), 0b10);
        const std::vector<DescriptorSet> sets{query, train};
        const std::vector<BinaryDescriptorView> views = viewsOf(sets);
        const HammingBatchJob job{0, 1};
        auto workspace = openWorkspace(capacitiesFor(sets, {job}));
        ASSERT_TRUE(workspace->available()) << workspace->error();
        ASSERT_TRUE(workspace->prepareDescriptorPlan(views.data(), views.size())) << workspace->error();
        const HammingBatchResult result =
            matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), &job, 1, batchConfig(c.ratio));
        ASSERT_TRUE(result.executed) << result.error;
        ASSERT_EQ(result.jobs.size(), 1U);
        const std::size_t in_bucket = c.train_distances.size();
        EXPECT_EQ(result.jobs[0].candidate_count, 2 * in_bucket);
        if (c.accepted) {
            const HammingMatch match{0, c.best_row, c.train_distances[static_cast<std::size_t>(c.best_row)]};
            EXPECT_EQ(result.jobs[0].ratio_matches, std::vector<HammingMatch>{match});
            // The query is the only candidate of every train row in its bucket.
            EXPECT_EQ(result.jobs[0].matches, std::vector<HammingMatch>{match});
        } else {
            EXPECT_TRUE(result.jobs[0].ratio_matches.empty());
            EXPECT_TRUE(result.jobs[0].matches.empty());
        }
    }

    // Query rows 0 and 1 both prefer train row 0, which prefers row 1: only
    // row 1 is mutual.
    DescriptorSet query{256, {}, {}};
    query.addRow(rowWithBits(8), 0b1);
    query.addRow(rowWithBits(2), 0b1);
    DescriptorSet train{256, {}, {}};
    train.addRow(rowWithBits(0), 0b1);
    train.addRow(rowWithBits(200), 0b1);
    const std::vector<DescriptorSet> sets{query, train};
    const std::vector<BinaryDescriptorView> views = viewsOf(sets);
    const HammingBatchJob job{0, 1};
    auto workspace = openWorkspace(capacitiesFor(sets, {job}));
    ASSERT_TRUE(workspace->prepareDescriptorPlan(views.data(), views.size())) << workspace->error();
    const HammingBatchResult result =
        matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), &job, 1, batchConfig(0.8));
    ASSERT_TRUE(result.executed) << result.error;
    EXPECT_EQ(result.jobs[0].ratio_matches, (std::vector<HammingMatch>{{0, 0, 8}, {1, 0, 2}}));
    EXPECT_EQ(result.jobs[0].matches, (std::vector<HammingMatch>{{1, 0, 2}}));
}

// An image without descriptors (null pointers, no bit count) sits among the
// sets: the plan accepts it, pairs touching it answer empty, the others are
// unchanged, and a chunk made only of such pairs executes.
TEST_F(VulkanMaskedBatchTest, ImagesWithoutDescriptorsGiveEmptyPairs) {
    std::mt19937 rng(25);
    const auto pool = randomPool(128, 30, rng);
    const DescriptorSet empty{0, {}, {}};
    const std::vector<DescriptorSet> sets{empty, randomSet(pool, 128, 60, 3, rng), empty,
                                          randomSet(pool, 128, 70, 3, rng)};
    const std::vector<BinaryDescriptorView> views = viewsOf(sets);
    const std::vector<HammingBatchJob> mixed{{0, 1}, {1, 3}, {3, 2}, {3, 1}};
    const std::vector<HammingBatchJob> only_empty{{0, 2}, {2, 0}};
    auto workspace = openWorkspace(capacitiesFor(sets, mixed));
    ASSERT_TRUE(workspace->available()) << workspace->error();
    ASSERT_TRUE(workspace->prepareDescriptorPlan(views.data(), views.size())) << workspace->error();

    std::vector<HammingBatchJobResult> expected;
    for (const HammingBatchJob& job : mixed) {
        expected.push_back(cpuMaskedJob(sets[job.query_set_index], sets[job.train_set_index], 0.8));
    }
    EXPECT_EQ(expected[0].candidate_count, 0U);
    EXPECT_FALSE(expected[1].ratio_matches.empty());
    expectSameJobs(matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), mixed.data(), mixed.size(),
                                                          batchConfig(0.8)),
                   expected);
    expectSameJobs(matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), only_empty.data(),
                                                          only_empty.size(), batchConfig(0.8)),
                   {HammingBatchJobResult{}, HammingBatchJobResult{}});
    workspace.reset();

    // A batch of images that all lack descriptors.
    const std::vector<DescriptorSet> none{empty, empty};
    const std::vector<BinaryDescriptorView> none_views = viewsOf(none);
    auto bare = openWorkspace(Capacities{4, 1, 1, 1, 2, 1, 2});
    ASSERT_TRUE(bare->available()) << bare->error();
    ASSERT_TRUE(bare->prepareDescriptorPlan(none_views.data(), none_views.size())) << bare->error();
    const std::vector<HammingBatchJob> both{{0, 1}, {1, 0}};
    expectSameJobs(matchBinaryDescriptorMaskedBatchVulkan(none_views.data(), none_views.size(), both.data(),
                                                          both.size(), batchConfig(0.8)),
                   {HammingBatchJobResult{}, HammingBatchJobResult{}});
}

// A second workspace on a thread is refused and leaves the first one's
// scratch and plan in place.
TEST_F(VulkanMaskedBatchTest, SecondWorkspaceOnAThreadLeavesTheFirstIntact) {
    std::mt19937 rng(26);
    const auto pool = randomPool(256, 20, rng);
    const std::vector<DescriptorSet> sets{randomSet(pool, 256, 50, 3, rng), randomSet(pool, 256, 60, 3, rng)};
    const std::vector<BinaryDescriptorView> views = viewsOf(sets);
    const std::vector<HammingBatchJob> jobs{{0, 1}};
    const Capacities capacities = capacitiesFor(sets, jobs);
    auto first = openWorkspace(capacities);
    ASSERT_TRUE(first->available()) << first->error();
    {
        auto second = openWorkspace(capacities);
        EXPECT_FALSE(second->available());
        EXPECT_TRUE(contains(second->error(), "condition=\"!scratch.active\"")) << second->error();
    }
    EXPECT_TRUE(vulkanMaskedBatchScratch().active);
    ASSERT_TRUE(first->prepareDescriptorPlan(views.data(), views.size())) << first->error();
    {
        auto third = openWorkspace(capacities);
        EXPECT_FALSE(third->available());
    }
    expectSameJobs(
        matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), jobs.data(), jobs.size(), batchConfig(0.8)),
        {cpuMaskedJob(sets[0], sets[1], 0.8)});
    first.reset();
    auto again = openWorkspace(capacities);
    EXPECT_TRUE(again->available()) << again->error();
}

TEST_F(VulkanMaskedBatchTest, CandidateCountAndLogLineWithAndWithoutGpuTiming) {
    std::mt19937 rng(27);
    const auto pool = randomPool(256, 10, rng);
    DescriptorSet three{256, {}, {}};
    DescriptorSet four{256, {}, {}};
    for (int r = 0; r < 3; ++r) {
        three.addRow(pool[static_cast<std::size_t>(r)], 0b1);
    }
    for (int r = 0; r < 4; ++r) {
        four.addRow(pool[static_cast<std::size_t>(r + 3)], 0b1);
    }
    const std::vector<DescriptorSet> sets{three, four};
    const std::vector<BinaryDescriptorView> views = viewsOf(sets);
    const HammingBatchJob job{0, 1};
    auto workspace = openWorkspace(capacitiesFor(sets, {job}));
    ASSERT_TRUE(workspace->prepareDescriptorPlan(views.data(), views.size())) << workspace->error();
    for (const char* timing : {static_cast<const char*>(nullptr), "0"}) {
        const ScopedEnv env("KESTRIVAN_VULKAN_HAMMING_GPU_TIMING",
                            timing != nullptr ? std::optional<std::string>(timing) : std::nullopt);
        OutputCapture out(1);
        const HammingBatchResult result =
            matchBinaryDescriptorMaskedBatchVulkan(views.data(), views.size(), &job, 1, batchConfig(0.8));
        const std::string line = out.text();
        ASSERT_TRUE(result.executed) << result.error;
        EXPECT_EQ(result.jobs[0].candidate_count, 24U);
        EXPECT_EQ(line.rfind("[vulkan-hamming-masked-batch] jobs=1 queries=7 candidates=24 compact_matches=", 0), 0U)
            << line;
        EXPECT_TRUE(contains(line, " gpu_generated_queries=1 gpu_compacted_results=1 pair_job_upload_bytes=48 "))
            << line;
        EXPECT_EQ(contains(line, " gpu_query_hamming_ms=-1 "), timing == nullptr) << line;
        EXPECT_EQ(contains(line, " gpu_compact_ms=-1 "), timing == nullptr) << line;
    }
}

}  // namespace
