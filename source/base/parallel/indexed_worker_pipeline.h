#pragma once

// Items spread over a fixed set of workers (typically one per GPU), each of
// which keeps expensive state for its whole life. Items are assigned ahead of
// time by planIndexedWorkerOwners, so which worker handles which item depends
// only on the inputs, never on timing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/parallel/bounded_blocking_queue.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::parallel {

// One worker of either pipeline.
struct IndexedWorkerSpec {
    std::string name;
    // The device or group the worker serves.
    std::uint64_t group_index = 0;
};

// What one worker did.
struct IndexedWorkerTelemetry {
    std::string name;
    std::uint64_t worker = 0;
    std::uint64_t group_index = 0;
    std::uint64_t completed_items = 0;
    // Indexed pipeline only; the streamed pipeline leaves it 0.
    std::uint64_t completed_work_units = 0;
    double active_seconds = 0.0;
    double pop_wait_seconds = 0.0;
    // Time the feeding side waited for room in this worker's queue.
    double push_wait_seconds = 0.0;
};

struct IndexedWorkerPipelineOptions {
    // Must be greater than 0.
    std::uint64_t queue_capacity_per_worker = 0;
    std::stop_token stop_token;
    // (completed count, item count), after each finished item; may be empty.
    std::function<void(std::uint64_t, std::uint64_t)> progress;
};

// Exact comparison left_numerator / left_denominator < right_numerator /
// right_denominator for any 64-bit values; no floating point, which could not
// tell close ratios of large loads apart.
// Inline: the weighted plan calls it for every worker of every item.
inline bool ratioLess(std::uint64_t left_numerator,
                      std::uint64_t left_denominator,
                      std::uint64_t right_numerator,
                      std::uint64_t right_denominator) {
    RASSERT(left_denominator > 0U && right_denominator > 0U, left_denominator, right_denominator);
    // With positive denominators a/b < c/d exactly when a*d < c*b; the 128-bit
    // products cannot overflow.
    const unsigned __int128 left = static_cast<unsigned __int128>(left_numerator) * right_denominator;
    const unsigned __int128 right = static_cast<unsigned __int128>(right_numerator) * left_denominator;
    return left < right;
}

// Owner worker of each item, in item order. Items are taken largest first
// (ties in increasing item index) and each goes to the worker with the
// smallest load / weight (plain load without weights); ties go to the lowest
// worker index. worker_weights is empty or holds one weight per worker.
std::vector<std::uint64_t> planIndexedWorkerOwners(const std::vector<std::uint64_t>& work_units,
                                                   std::uint64_t worker_count,
                                                   const std::vector<std::uint64_t>& worker_weights);

namespace detail {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

}  // namespace detail

// Runs item 0 .. item_count-1 on one thread per `IndexedWorkerSpec`. Worker
// w builds its processor once with make_worker(w), on its own thread, and
// then calls it with each item it owns, in increasing item order.
// work_units(item) feeds the per-worker telemetry. Results go wherever the
// processors put them. The first failure anywhere (or a stop request) ends
// every thread and is rethrown after all are joined.
template <typename MakeWorker, typename WorkUnits>
std::vector<IndexedWorkerTelemetry> runDeterministicIndexedWorkerPipeline(
    std::uint64_t item_count,
    const std::vector<IndexedWorkerSpec>& worker_specs,
    const std::vector<std::uint64_t>& owner_by_item,
    const IndexedWorkerPipelineOptions& options,
    MakeWorker&& make_worker,
    WorkUnits&& work_units) {
    RASSERT(item_count == owner_by_item.size() && !worker_specs.empty() && options.queue_capacity_per_worker > 0U,
            item_count, owner_by_item.size(), worker_specs.size(), options.queue_capacity_per_worker);
    for (std::uint64_t item = 0; item < item_count; ++item) {
        RASSERT(owner_by_item[item] < worker_specs.size(), item, owner_by_item[item], worker_specs.size());
    }
    if (options.stop_token.stop_requested()) {
        throw CooperativeCancellationError();
    }

    ExceptionDispatcher dispatcher;
    std::vector<std::unique_ptr<BoundedBlockingQueue<std::uint64_t>>> queues;
    queues.reserve(worker_specs.size());
    for (std::size_t worker = 0; worker < worker_specs.size(); ++worker) {
        queues.push_back(
            std::make_unique<BoundedBlockingQueue<std::uint64_t>>(dispatcher, options.queue_capacity_per_worker));
    }
    std::vector<IndexedWorkerTelemetry> telemetry(worker_specs.size());
    std::mutex progress_mutex;
    std::atomic<std::uint64_t> completed{0};
    // Made up front: waking the threads on a stop request must not allocate.
    const std::exception_ptr cancellation = std::make_exception_ptr(CooperativeCancellationError());
    const auto on_stop = [&dispatcher, &cancellation]() noexcept { dispatcher.dispatch(cancellation); };
    std::optional<std::stop_callback<std::remove_const_t<decltype(on_stop)>>> stop_callback;
    stop_callback.emplace(options.stop_token, on_stop);

    const auto worker_body = [&](std::uint64_t worker) {
        ::gpu::CleanupErrorCaptureScope capture;
        try {
            RASSERT(worker < queues.size() && worker < telemetry.size() && worker < worker_specs.size(), worker,
                    queues.size(), telemetry.size(), worker_specs.size());
            auto processor = make_worker(worker);
            IndexedWorkerTelemetry& worker_telemetry = telemetry[worker];
            worker_telemetry.name = worker_specs[worker].name;
            worker_telemetry.worker = worker;
            worker_telemetry.group_index = worker_specs[worker].group_index;
            BoundedBlockingQueue<std::uint64_t>& queue = *queues[worker];
            for (;;) {
                const std::optional<std::uint64_t> item = queue.pop();
                if (!item) {
                    break;
                }
                if (options.stop_token.stop_requested()) {
                    throw CooperativeCancellationError();
                }
                RASSERT(*item < item_count, worker, *item, item_count);
                const auto start = std::chrono::steady_clock::now();
                processor(*item);
                const double elapsed = detail::secondsSince(start);
                // A clean-up error swallowed inside the item fails the item.
                if (capture.firstError()) {
                    std::rethrow_exception(capture.firstError());
                }
                worker_telemetry.completed_items += 1;
                worker_telemetry.active_seconds += elapsed;
                const std::uint64_t item_work_units = work_units(*item);
                RASSERT(item_work_units <= std::numeric_limits<std::uint64_t>::max() -
                                               worker_telemetry.completed_work_units,
                        worker, *item, item_work_units, worker_telemetry.completed_work_units);
                worker_telemetry.completed_work_units += item_work_units;
                const std::uint64_t done = completed.fetch_add(1, std::memory_order_acq_rel) + 1;
                if (options.progress) {
                    std::lock_guard<std::mutex> lock(progress_mutex);
                    options.progress(done, item_count);
                }
            }
        } catch (...) {
            dispatcher.dispatch();
        }
        // Clean-up errors of the processor's own destruction land here.
        if (capture.firstError()) {
            dispatcher.dispatch(capture.firstError());
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(worker_specs.size());
    for (std::uint64_t worker = 0; worker < worker_specs.size(); ++worker) {
        if (dispatcher.failed()) {
            break;
        }
        try {
            threads.emplace_back(worker_body, worker);
        } catch (...) {
            dispatcher.dispatch();
            break;
        }
    }

    if (!dispatcher.failed()) {
        try {
            for (std::uint64_t item = 0; item < item_count; ++item) {
                if (options.stop_token.stop_requested()) {
                    throw CooperativeCancellationError();
                }
                const std::uint64_t owner = owner_by_item[item];
                RASSERT(owner < queues.size(), item, owner, queues.size());
                // Blocks while the owner's queue is full, even when other
                // workers are idle: item order per worker is the contract.
                if (!queues[owner]->push(item)) {
                    break;
                }
            }
        } catch (...) {
            dispatcher.dispatch();
        }
    }

    for (const auto& queue : queues) {
        queue->close();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    stop_callback.reset();
    if (options.stop_token.stop_requested()) {
        dispatcher.dispatch(cancellation);
    }

    for (std::uint64_t worker = 0; worker < queues.size(); ++worker) {
        RASSERT(worker < telemetry.size(), worker, telemetry.size());
        const BoundedBlockingQueueStats stats = queues[worker]->stats();
        telemetry[worker].pop_wait_seconds = stats.consumerWaitSeconds;
        telemetry[worker].push_wait_seconds = stats.producerWaitSeconds;
    }

    dispatcher.rethrowIfFailed();
    if (options.stop_token.stop_requested()) {
        throw CooperativeCancellationError();
    }
    RASSERT(completed.load(std::memory_order_acquire) == item_count, completed.load(std::memory_order_acquire),
            item_count);
    return telemetry;
}

// Runs the callable on a fresh thread and waits for it, so that thread-local
// state it sets up (GPU context, OpenMP thread count) stays off the calling
// thread. Rethrows exactly what the callable threw, or a clean-up error it
// swallowed.
template <typename Callable>
void runJoinedWorker(Callable&& callable) {
    ExceptionDispatcher dispatcher;
    std::thread thread([&dispatcher, &callable] {
        ::gpu::CleanupErrorCaptureScope capture;
        try {
            callable();
        } catch (...) {
            dispatcher.dispatch();
        }
        if (capture.firstError()) {
            dispatcher.dispatch(capture.firstError());
        }
    });
    thread.join();
    dispatcher.rethrowIfFailed();
}

}  // namespace kestrivan::base::parallel
