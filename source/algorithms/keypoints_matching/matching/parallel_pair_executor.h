#pragma once

// Spreads the pairs of a matching stage over the configured GPU workers: one
// thread per worker, bound for its whole life to its device's worker context
// and GPU execution API, items assigned ahead of time so the assignment does
// not depend on timing, results returned in input order. Built on the
// deterministic indexed worker pipeline, which also carries cancellation and
// the first failure of any worker back to the caller.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "base/parallel/indexed_worker_pipeline.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::detail {

// Pair positions [begin, end).
struct ParallelPairBatchRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

template <typename T>
struct ParallelPairExecutionResult {
    // One slot per item, in item order; empty when the item produced nothing.
    std::vector<std::optional<T>> ordered_results;
    // One record per worker, in worker order.
    std::vector<GpuStageWorkerTelemetry> worker_telemetry;
};

// The work estimate of one pair: the product of the two images' descriptor
// row counts, refused when it does not fit in 64 bits.
inline std::uint64_t checkedPairWorkUnits(std::uint64_t first_bytes, std::uint64_t second_bytes) {
    RASSERT(first_bytes <= std::numeric_limits<std::uint64_t>::max() &&
                second_bytes <= std::numeric_limits<std::uint64_t>::max() &&
                (first_bytes == 0U || second_bytes <= std::numeric_limits<std::uint64_t>::max() / first_bytes),
            first_bytes, second_bytes);
    return first_bytes == 0U ? 0U : first_bytes * second_bytes;
}

// At most one contiguous range per worker, in pair order, sizes differing by
// at most one with the larger ones first.
inline std::vector<ParallelPairBatchRange> planParallelPairBatchRanges(std::size_t pair_count,
                                                                       std::size_t worker_count) {
    RASSERT(worker_count > 0U, worker_count);
    std::vector<ParallelPairBatchRange> ranges;
    if (pair_count == 0U) {
        return ranges;
    }
    const std::size_t batch_count = std::min(pair_count, worker_count);
    const std::size_t base = pair_count / batch_count;
    const std::size_t remainder = pair_count % batch_count;
    ranges.reserve(batch_count);
    std::size_t begin = 0;
    for (std::size_t i = 0; i < batch_count; ++i) {
        const std::size_t count = i < remainder ? base + 1U : base;
        RASSERT(count > 0U && count <= pair_count - begin, i, count, begin, pair_count, batch_count);
        ranges.push_back({begin, begin + count});
        begin += count;
    }
    RASSERT(begin == pair_count && ranges.size() == batch_count, begin, pair_count, ranges.size(), batch_count);
    return ranges;
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The per-thread state of one worker: its device binding and the GPU
// execution API it replaced. Never moved, so the restore and the release
// happen exactly once, in that order, on the worker's own thread.
template <typename Result, typename ItemFn>
class ParallelGpuPairWorker {
public:
    ParallelGpuPairWorker(const GpuWorkerDevice& device, ItemFn& item_fn,
                          std::vector<std::optional<Result>>& ordered_results)
        : context_(makeGpuWorkerContext(device)),
          saved_api_(setThreadGpuExecutionApi(device.gpu_api)),
          item_fn_(item_fn),
          ordered_results_(ordered_results) {}

    ~ParallelGpuPairWorker() {
        restoreThreadGpuExecutionApi(saved_api_);
        // The worker context is released after this body, as a member.
    }

    ParallelGpuPairWorker(const ParallelGpuPairWorker&) = delete;
    ParallelGpuPairWorker& operator=(const ParallelGpuPairWorker&) = delete;

    void operator()(std::uint64_t item) {
        RASSERT(item < ordered_results_.size(), item, ordered_results_.size());
        if constexpr (IsOptional<std::invoke_result_t<ItemFn&, std::size_t>>::value) {
            ordered_results_[item] = item_fn_(static_cast<std::size_t>(item));
        } else {
            ordered_results_[item].emplace(item_fn_(static_cast<std::size_t>(item)));
        }
    }

private:
    GpuWorkerContext context_;
    base::gpu::GpuExecutionApi saved_api_;
    ItemFn& item_fn_;
    std::vector<std::optional<Result>>& ordered_results_;
};

// One item per unit of work. item_fn(item) returns Result or an optional
// Result and runs on worker threads, concurrently with itself; work_fn(item)
// runs on the calling thread before any worker starts. Without fixed owners
// items are planned by weight and work.
template <typename Result, typename ItemFn, typename WorkFn>
ParallelPairExecutionResult<Result> runParallelGpuPairJobs(std::string_view label, GpuWorkerProgressStage stage,
                                                           std::size_t item_count,
                                                           const GpuWorkerExecutionConfig& config, ItemFn&& item_fn,
                                                           WorkFn&& work_fn,
                                                           const std::vector<std::size_t>* fixed_owners = nullptr) {
    RASSERT(!config.devices.empty());
    const std::vector<base::parallel::IndexedWorkerSpec> worker_specs = buildGpuWorkerSpecs(config);

    std::vector<std::uint64_t> work_units;
    work_units.reserve(item_count);
    for (std::size_t item = 0; item < item_count; ++item) {
        work_units.push_back(work_fn(item));
    }

    std::vector<std::uint64_t> owners;
    if (fixed_owners != nullptr) {
        RASSERT(fixed_owners->size() == item_count, fixed_owners->size(), item_count);
        owners.assign(fixed_owners->begin(), fixed_owners->end());
        for (std::size_t item = 0; item < item_count; ++item) {
            RASSERT(owners.at(item) < worker_specs.size(), item, owners.at(item), worker_specs.size());
        }
    } else {
        owners = base::parallel::planIndexedWorkerOwners(work_units, worker_specs.size(),
                                                         buildGpuWorkerWeights(config));
    }

    ParallelPairExecutionResult<Result> result;
    result.ordered_results.resize(item_count);

    base::parallel::IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = config.queue_capacity_per_worker;
    options.stop_token = config.cancellation;
    if (config.progress) {
        options.progress = [&config, stage](std::uint64_t done, std::uint64_t total) {
            config.progress(stage, done, total);
        };
    }

    const std::vector<base::parallel::IndexedWorkerTelemetry> pipeline_telemetry =
        base::parallel::runDeterministicIndexedWorkerPipeline(
            item_count, worker_specs, owners, options,
            [&](std::uint64_t worker) {
                RASSERT(worker < worker_specs.size(), worker, worker_specs.size());
                const std::uint64_t device_index = worker_specs[worker].group_index;
                RASSERT(device_index < config.devices.size(), device_index, config.devices.size());
                return ParallelGpuPairWorker<Result, std::remove_reference_t<ItemFn>>(
                    config.devices[device_index], item_fn, result.ordered_results);
            },
            [&](std::uint64_t item) {
                RASSERT(item < work_units.size(), item, work_units.size());
                return work_units[item];
            });

    result.worker_telemetry = makeGpuStageTelemetry(label, config, pipeline_telemetry);
    return result;
}

// Cuts the pairs into at most one contiguous range per worker and runs
// batch_fn(range) once per range; the heaviest range goes to the strongest
// worker. Telemetry counts pairs as completed items. Progress advances by
// whole ranges, counted in pairs.
template <typename BatchResult, typename BatchFn, typename PairWorkFn>
ParallelPairExecutionResult<BatchResult> runParallelGpuPairBatches(std::string_view label,
                                                                   GpuWorkerProgressStage stage,
                                                                   std::size_t pair_count,
                                                                   const GpuWorkerExecutionConfig& config,
                                                                   BatchFn&& batch_fn, PairWorkFn&& pair_work_fn) {
    RASSERT(!config.devices.empty());
    const std::size_t worker_count = buildGpuWorkerSpecs(config).size();
    const std::vector<ParallelPairBatchRange> ranges = planParallelPairBatchRanges(pair_count, worker_count);

    std::vector<std::uint64_t> range_work_units(ranges.size(), 0U);
    for (std::size_t range_index = 0; range_index < ranges.size(); ++range_index) {
        for (std::uint64_t pair = ranges[range_index].begin; pair < ranges[range_index].end; ++pair) {
            const std::uint64_t pair_work = pair_work_fn(static_cast<std::size_t>(pair));
            RASSERT(pair_work <= std::numeric_limits<std::uint64_t>::max() - range_work_units.at(range_index),
                    pair_work, range_work_units.at(range_index));
            range_work_units[range_index] += pair_work;
        }
    }

    const std::vector<std::uint64_t> worker_weights = buildGpuWorkerWeights(config);
    RASSERT(worker_weights.size() == worker_count, worker_weights.size(), worker_count);
    std::vector<std::size_t> range_order(ranges.size());
    std::iota(range_order.begin(), range_order.end(), std::size_t{0});
    std::stable_sort(range_order.begin(), range_order.end(), [&](std::size_t a, std::size_t b) {
        return range_work_units[a] > range_work_units[b];
    });
    std::vector<std::size_t> worker_order(worker_count);
    std::iota(worker_order.begin(), worker_order.end(), std::size_t{0});
    std::stable_sort(worker_order.begin(), worker_order.end(),
                     [&](std::size_t a, std::size_t b) { return worker_weights[a] > worker_weights[b]; });
    std::vector<std::size_t> owners(ranges.size(), 0U);
    for (std::size_t rank = 0; rank < ranges.size(); ++rank) {
        RASSERT(rank < worker_order.size() && range_order.at(rank) < ranges.size(), rank, worker_order.size(),
                ranges.size());
        owners[range_order[rank]] = worker_order[rank];
    }

    GpuWorkerExecutionConfig job_config = config;
    job_config.progress = nullptr;

    // Workers finish their ranges in any order and at the same time: the
    // caller's callback is entered by one worker at a time and never sees
    // the completed count go down.
    std::atomic<std::uint64_t> completed_pairs{0};
    std::mutex progress_mutex;
    std::uint64_t reported_pairs = 0;

    ParallelPairExecutionResult<BatchResult> result = runParallelGpuPairJobs<BatchResult>(
        label, stage, ranges.size(), job_config,
        [&](std::size_t range_index) {
            RASSERT(range_index < ranges.size(), range_index, ranges.size());
            BatchResult batch = batch_fn(ranges[range_index]);
            const std::uint64_t range_size = ranges[range_index].end - ranges[range_index].begin;
            const std::uint64_t completed = completed_pairs.fetch_add(range_size) + range_size;
            RASSERT(completed <= pair_count, completed, pair_count);
            if (config.progress) {
                std::lock_guard<std::mutex> lock(progress_mutex);
                reported_pairs = std::max(reported_pairs, completed);
                config.progress(stage, reported_pairs, pair_count);
            }
            return batch;
        },
        [&](std::size_t range_index) {
            RASSERT(range_index < range_work_units.size(), range_index, range_work_units.size());
            return range_work_units[range_index];
        },
        &owners);

    std::vector<std::size_t> completed_pairs_by_worker(worker_count, 0U);
    for (std::size_t range_index = 0; range_index < ranges.size(); ++range_index) {
        if (!result.ordered_results[range_index].has_value()) {
            continue;
        }
        const std::size_t worker = owners[range_index];
        const std::size_t range_size = ranges[range_index].end - ranges[range_index].begin;
        RASSERT(worker < completed_pairs_by_worker.size() &&
                    range_size <= std::numeric_limits<std::size_t>::max() - completed_pairs_by_worker.at(worker),
                worker, range_size);
        completed_pairs_by_worker[worker] += range_size;
    }
    for (GpuStageWorkerTelemetry& worker : result.worker_telemetry) {
        RASSERT(worker.worker_index < completed_pairs_by_worker.size(), worker.worker_index,
                completed_pairs_by_worker.size());
        worker.completed_items = completed_pairs_by_worker[worker.worker_index];
    }
    return result;
}

}  // namespace kestrivan::algorithms::detail
