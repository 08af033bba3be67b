// Masked batch Hamming matching on Vulkan, per counted comparison: every
// ordered pair of a few images in one chunk over a retained plan, the whole
// call (job records, query generation, top-2, compaction, read-back and
// result assembly). Compare its "comparisons" rate with BM_RawDenseProgram
// (a bare dispatch of the dense program, one direction) of the same binary.
// Arguments: rows per image, buckets (each row in one bucket, so a row meets
// about 1/buckets of the other image). Runs on the process's shared Vulkan
// context (lavapipe on the build machines).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_batch_vulkan.h"
#include "base/gpu/hamming_batch_types.h"
#include "base/gpu/hamming_match_types.h"

namespace {

using kestrivan::base::gpu::BinaryDescriptorView;
using kestrivan::base::gpu::HammingBatchJob;
using kestrivan::base::gpu::HammingMatchConfig;

constexpr int kBits = 256;
constexpr std::size_t kRowBytes = kBits / 8;
constexpr std::size_t kImages = 3;

void BM_MaskedBatchPerComparison(benchmark::State& state) {
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto buckets = static_cast<unsigned>(state.range(1));
    std::mt19937 rng(3);
    std::vector<std::vector<std::uint8_t>> bytes(kImages, std::vector<std::uint8_t>(rows * kRowBytes));
    std::vector<std::vector<std::uint64_t>> masks(kImages, std::vector<std::uint64_t>(rows));
    std::vector<BinaryDescriptorView> views;
    for (std::size_t i = 0; i < kImages; ++i) {
        for (std::uint8_t& b : bytes[i]) {
            b = static_cast<std::uint8_t>(rng());
        }
        for (std::uint64_t& mask : masks[i]) {
            mask = 1ULL << (rng() % buckets);
        }
        views.push_back(BinaryDescriptorView{bytes[i].data(), rows, kBits, masks[i].data()});
    }
    std::vector<HammingBatchJob> jobs;
    for (std::size_t a = 0; a < kImages; ++a) {
        for (std::size_t b = 0; b < kImages; ++b) {
            if (a != b) {
                jobs.push_back(HammingBatchJob{a, b});
            }
        }
    }
    // Every row is in the candidate lists of its own bucket only.
    kestrivan::algorithms::VulkanMaskedHammingBatchWorkspace workspace(
        kImages * rows * kRowBytes, kImages * rows, jobs.size() * 2 * rows, kImages * rows, kImages,
        kImages * buckets, jobs.size());
    if (!workspace.available() || !workspace.prepareDescriptorPlan(views.data(), views.size())) {
        state.SkipWithError(workspace.error().c_str());
        return;
    }
    HammingMatchConfig config;
    config.bidirectional = true;
    std::uint64_t comparisons = 0;
    for (auto _ : state) {
        const auto result = kestrivan::algorithms::matchBinaryDescriptorMaskedBatchVulkan(
            views.data(), views.size(), jobs.data(), jobs.size(), config);
        if (!result.executed) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        comparisons = 0;
        for (const auto& job : result.jobs) {
            comparisons += job.candidate_count;
        }
        benchmark::DoNotOptimize(result.jobs.data());
    }
    state.counters["comparisons"] =
        benchmark::Counter(static_cast<double>(comparisons), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_MaskedBatchPerComparison)
    ->Args({512, 1})
    ->Args({1024, 4})
    ->Args({2048, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
