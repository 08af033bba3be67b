#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel/indexed_worker_pipeline.h"
#include "base/parallel/streamed_worker_pipeline.h"

namespace {

using kestrivan::base::parallel::IndexedWorkerSpec;
using kestrivan::base::parallel::planIndexedWorkerOwners;
using kestrivan::base::parallel::runStreamedWorkerPipeline;
using kestrivan::base::parallel::StreamedWorkerPipelineOptions;
using kestrivan::base::parallel::UnmeasuredStreamedPayload;

// Overhead of the pipeline itself: every stage does next to nothing, so the
// figure is the cost of moving one item through queues, threads and the
// reorder buffer.
void BM_StreamedPipelineTrivialItems(benchmark::State& state) {
    const auto workers = static_cast<std::uint64_t>(state.range(0));
    constexpr std::uint64_t kItems = 100000;
    std::vector<IndexedWorkerSpec> specs;
    for (std::uint64_t worker = 0; worker < workers; ++worker) {
        specs.push_back({"worker-" + std::to_string(worker), worker});
    }
    std::vector<std::uint64_t> owners(kItems);
    for (std::uint64_t item = 0; item < kItems; ++item) {
        owners[item] = item % workers;
    }
    StreamedWorkerPipelineOptions options;
    options.io_threads = 2;
    options.maximum_in_flight = 64;
    for (auto _ : state) {
        std::uint64_t checksum = 0;
        const auto telemetry = runStreamedWorkerPipeline(
            kItems, specs, owners, options, [](std::uint64_t index) { return index; },
            [](std::uint64_t) { return [](std::uint64_t value) { return value + 1; }; },
            [&checksum](std::uint64_t, std::uint64_t result) { checksum += result; }, UnmeasuredStreamedPayload{},
            UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
        benchmark::DoNotOptimize(checksum);
        benchmark::DoNotOptimize(telemetry.io_active_seconds);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_StreamedPipelineTrivialItems)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Items whose processing waits (as GPU work does): throughput should grow
// with the number of workers.
void BM_StreamedPipelineSleepingItems(benchmark::State& state) {
    const auto workers = static_cast<std::uint64_t>(state.range(0));
    constexpr std::uint64_t kItems = 800;
    std::vector<IndexedWorkerSpec> specs(workers);
    std::vector<std::uint64_t> owners(kItems);
    for (std::uint64_t item = 0; item < kItems; ++item) {
        owners[item] = item % workers;
    }
    StreamedWorkerPipelineOptions options;
    options.io_threads = 2;
    options.maximum_in_flight = 32;
    for (auto _ : state) {
        std::uint64_t checksum = 0;
        runStreamedWorkerPipeline(
            kItems, specs, owners, options, [](std::uint64_t index) { return index; },
            [](std::uint64_t) {
                return [](std::uint64_t value) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    return value;
                };
            },
            [&checksum](std::uint64_t, std::uint64_t result) { checksum += result; }, UnmeasuredStreamedPayload{},
            UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
        benchmark::DoNotOptimize(checksum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_StreamedPipelineSleepingItems)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Planning one million items over eight workers, without and with weights.
void BM_PlanIndexedWorkerOwners(benchmark::State& state) {
    constexpr std::uint64_t kItems = 1000000;
    constexpr std::uint64_t kWorkers = 8;
    std::vector<std::uint64_t> work_units(kItems);
    std::uint64_t seed = 88172645463325252ULL;
    for (std::uint64_t& units : work_units) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        units = 1 + seed % 10000;
    }
    std::vector<std::uint64_t> weights;
    if (state.range(0) != 0) {
        weights = {1, 2, 3, 4, 5, 6, 7, 8};
    }
    for (auto _ : state) {
        std::vector<std::uint64_t> owners = planIndexedWorkerOwners(work_units, kWorkers, weights);
        benchmark::DoNotOptimize(owners.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_PlanIndexedWorkerOwners)->ArgName("weighted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
