// Dense Vulkan Hamming matching in an open pair workspace against a bare
// dispatch of its own program on the same sizes: upload both word sets,
// launch, wait, read back the forward results. The difference is the
// matcher's packing, locking, checks and result assembly. Runs on the
// process's shared Vulkan context (lavapipe on the build machines).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/hamming_match_types.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/gpu/libgpu/work_size.h"
#include "kestrivan_keypoints_matching_vk_programs.h"

namespace {

using kestrivan::base::gpu::BinaryDescriptorView;
using kestrivan::base::gpu::HammingMatchConfig;

constexpr int kBits = 256;
constexpr std::size_t kRowBytes = kBits / 8;

std::vector<std::uint8_t> randomBytes(std::size_t rows, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(rows * kRowBytes);
    for (std::uint8_t& b : bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    return bytes;
}

void allowSoftwareDevice() { ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0); }

void BM_DenseMatcherInPairScope(benchmark::State& state) {
    allowSoftwareDevice();
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> query = randomBytes(rows, 1);
    const std::vector<std::uint8_t> train = randomBytes(rows, 2);
    const BinaryDescriptorView query_view{query.data(), rows, kBits, nullptr};
    const BinaryDescriptorView train_view{train.data(), rows, kBits, nullptr};
    kestrivan::algorithms::VulkanHammingWorkspaceScope scope;
    kestrivan::algorithms::openVulkanHammingPairWorkspace(scope, rows, kBits);
    if (!scope.available()) {
        state.SkipWithError(scope.error().c_str());
        return;
    }
    HammingMatchConfig config;
    for (auto _ : state) {
        const auto result = kestrivan::algorithms::matchBinaryDescriptorsVulkan(query_view, train_view, config);
        if (!result.executed) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        benchmark::DoNotOptimize(result.matches.data());
    }
    state.counters["comparisons"] =
        benchmark::Counter(static_cast<double>(rows * rows), benchmark::Counter::kIsIterationInvariantRate);
}

struct Params {
    std::uint32_t query_count;
    std::uint32_t train_count;
    std::uint32_t words_per_row;
};

void BM_RawDenseProgram(benchmark::State& state) {
    allowSoftwareDevice();
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::size_t words = kRowBytes / 4;
    // The words as the device reads them; little-endian hosts need no packing.
    const std::vector<std::uint8_t> query = randomBytes(rows, 1);
    const std::vector<std::uint8_t> train = randomBytes(rows, 2);

    const avk2::SelectedVulkanContext& selected = avk2::acquireSharedVulkanContext();
    std::lock_guard lock(avk2::vulkanContextMutex());
    selected.context->activate();
    gpu::shared_device_buffer query_words(rows * kRowBytes);
    gpu::shared_device_buffer train_words(rows * kRowBytes);
    gpu::shared_device_buffer outputs[4] = {gpu::shared_device_buffer(rows * 4), gpu::shared_device_buffer(rows * 4),
                                            gpu::shared_device_buffer(rows * 4), gpu::shared_device_buffer(rows * 4)};
    avk2::KernelSource program(avk2::programs::program_020_match_hamming_unguided_comp);
    const Params params{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(rows),
                        static_cast<std::uint32_t>(words)};
    const gpu::WorkSize work_size = gpu::WorkSize1DTo2D(64, rows, 65535);
    std::vector<std::uint32_t> best_index(rows);
    std::vector<std::uint32_t> best_distance(rows);
    std::vector<std::uint32_t> second_distance(rows);
    for (auto _ : state) {
        query_words.write(query.data(), query.size());
        train_words.write(train.data(), train.size());
        program.exec(avk2::PushConstant(params), work_size, query_words, train_words, outputs[0], outputs[1],
                     outputs[2], outputs[3]);
        selected.context->vk()->flushPendingLaunches();
        outputs[0].read(best_index.data(), rows * 4);
        outputs[1].read(best_distance.data(), rows * 4);
        outputs[3].read(second_distance.data(), rows * 4);
        benchmark::DoNotOptimize(second_distance.data());
    }
    state.counters["comparisons"] =
        benchmark::Counter(static_cast<double>(rows * rows), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_DenseMatcherInPairScope)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawDenseProgram)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
