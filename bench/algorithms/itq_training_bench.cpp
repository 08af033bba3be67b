// ITQ rotation training of one 128-bit block on the same PCA-projected
// sample: the CPU Eigen iterations (the diagnostic route) against the Vulkan
// correlation accelerator (the route every GPU training takes), including the
// accelerator's creation and upload of the sample. The ratio case runs both
// per iteration and reports Vulkan time over CPU time (below 1: Vulkan is
// faster). On lavapipe the "GPU" is the CPU itself, so the figures there only
// show the overhead of the route, not a GPU's speed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization_training.h"
#include "algorithms/keypoints_matching/quantization/itq_training_accelerator.h"

namespace {

using kestrivan::algorithms::ItqTrainingAccelerator;
using kestrivan::algorithms::detail::FloatMatrix;
using kestrivan::base::gpu::GpuExecutionApi;
namespace detail = kestrivan::algorithms::detail;

constexpr int kDim = 128;
constexpr int kIterations = 5;

// The PCA projection of RootSIFT-like rows: non-negative, a few strong
// dimensions per row.
FloatMatrix projectedSample(int rows) {
    std::mt19937 random(2391);
    std::uniform_real_distribution<float> noise(0.0F, 0.05F);
    std::uniform_int_distribution<int> strong(0, kDim - 1);
    FloatMatrix x;
    x.rows = rows;
    x.cols = kDim;
    x.values.resize(static_cast<std::size_t>(rows) * kDim);
    for (int r = 0; r < rows; ++r) {
        for (int d = 0; d < kDim; ++d) {
            x.values[static_cast<std::size_t>(r) * kDim + d] = noise(random);
        }
        for (int k = 0; k < 6; ++k) {
            x.values[static_cast<std::size_t>(r) * kDim + strong(random)] += 0.3F;
        }
    }
    return detail::fitPca(x).projected;
}

double cpuRotationSeconds(const FloatMatrix& projected) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> rotation = detail::fitOneRotationBlock(projected, 0, kIterations, nullptr);
    benchmark::DoNotOptimize(rotation.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Negative when no Vulkan device can take the work.
double vulkanRotationSeconds(const FloatMatrix& projected) {
    const auto start = std::chrono::steady_clock::now();
    ItqTrainingAccelerator accelerator(GpuExecutionApi::Vulkan, projected.values.data(),
                                       static_cast<std::int32_t>(projected.rows), kDim);
    if (!accelerator.available()) {
        return -1.0;
    }
    std::vector<float> rotation = detail::fitOneRotationBlock(projected, 0, kIterations, &accelerator);
    benchmark::DoNotOptimize(rotation.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Admits lavapipe (only on request; a real GPU is chosen before it) and makes
// the shared Vulkan context once, outside any timing.
void prepareVulkan() {
    setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    static const double warm_up = vulkanRotationSeconds(projectedSample(16));
    (void)warm_up;
}

void BM_ItqRotationCpuEigen(benchmark::State& state) {
    const FloatMatrix projected = projectedSample(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.SetIterationTime(cpuRotationSeconds(projected));
    }
    state.SetItemsProcessed(state.iterations() * projected.rows * kIterations);
}
BENCHMARK(BM_ItqRotationCpuEigen)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ItqRotationVulkanAccelerator(benchmark::State& state) {
    prepareVulkan();
    const FloatMatrix projected = projectedSample(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const double seconds = vulkanRotationSeconds(projected);
        if (seconds < 0.0) {
            state.SkipWithError("no Vulkan ITQ accelerator");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * projected.rows * kIterations);
}
BENCHMARK(BM_ItqRotationVulkanAccelerator)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Iterations(2);

// Both routes on the same sample, alternately, so that the machine's load
// affects them alike; vulkan_over_cpu is the ratio of their summed times.
void BM_ItqRotationVulkanOverCpu(benchmark::State& state) {
    prepareVulkan();
    const FloatMatrix projected = projectedSample(static_cast<int>(state.range(0)));
    double cpu_seconds = 0.0;
    double vulkan_seconds = 0.0;
    for (auto _ : state) {
        const double vulkan = vulkanRotationSeconds(projected);
        if (vulkan < 0.0) {
            state.SkipWithError("no Vulkan ITQ accelerator");
            return;
        }
        const double cpu = cpuRotationSeconds(projected);
        vulkan_seconds += vulkan;
        cpu_seconds += cpu;
        state.SetIterationTime(vulkan + cpu);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = 1e3 * cpu_seconds / runs;
    state.counters["vulkan_ms"] = 1e3 * vulkan_seconds / runs;
    state.counters["vulkan_over_cpu"] = vulkan_seconds / cpu_seconds;
}
BENCHMARK(BM_ItqRotationVulkanOverCpu)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Iterations(2);

}  // namespace
