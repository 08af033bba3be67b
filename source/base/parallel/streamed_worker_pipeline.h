#pragma once

// Streams numbered items through I/O threads (load), one worker thread per
// `IndexedWorkerSpec` (process) and the calling thread (consume, strictly in
// item order), with at most a window of items in flight at any time.
//
// Which worker processes an item is fixed by the caller (typically with
// planIndexedWorkerOwners), so a slow worker delays only its own items while
// the window keeps the others from running ahead. Memory stays bounded by the
// window: every queue and the reorder buffer hold at most that many items.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/parallel/bounded_blocking_queue.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/parallel/indexed_worker_pipeline.h"
#include "base/rassert/rassert.h"
#include "base/time/active_wall_time.h"

namespace kestrivan::base::parallel {

// Bytes held by the payloads of a run right now, and the most ever held.
struct InFlightCounter {
    std::atomic<std::uint64_t> current{0};
    std::atomic<std::uint64_t> peak{0};
};

// Move-only charge of a byte count against an InFlightCounter; released once,
// explicitly or on destruction.
class Lease {
public:
    Lease(InFlightCounter& counter, std::uint64_t n) {
        const std::uint64_t previous = counter.current.fetch_add(n);
        if (n > std::numeric_limits<std::uint64_t>::max() - previous) {
            counter.current.fetch_sub(n);
            // Site code and place are fixed: logs and reports refer to them.
            RASSERT_SITE(82405125613092666ULL, false, n, previous);
        }
        const std::uint64_t reached = previous + n;
        std::uint64_t peak = counter.peak.load();
        while (peak < reached && !counter.peak.compare_exchange_weak(peak, reached)) {
        }
        counter_ = &counter;
        amount_ = n;
    }

    Lease(Lease&& other) noexcept
        : counter_(std::exchange(other.counter_, nullptr)), amount_(std::exchange(other.amount_, 0U)) {}

    Lease& operator=(Lease&& other) noexcept {
        if (this != &other) {
            releaseInFlightReservation();
            counter_ = std::exchange(other.counter_, nullptr);
            amount_ = std::exchange(other.amount_, 0U);
        }
        return *this;
    }

    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    ~Lease() { releaseInFlightReservation(); }

    void releaseInFlightReservation() noexcept {
        if (counter_ != nullptr) {
            counter_->current.fetch_sub(amount_);
            counter_ = nullptr;
        }
    }

private:
    InFlightCounter* counter_ = nullptr;
    std::uint64_t amount_ = 0;
};

// Size function for payloads whose bytes are not worth counting.
struct UnmeasuredStreamedPayload {
    template <typename Payload>
    constexpr std::uint64_t operator()(const Payload&) const noexcept {
        return 0U;
    }
};

struct StreamedWorkerPipelineOptions {
    // Requested I/O threads; must be greater than 0.
    std::uint64_t io_threads = 1;
    // Largest number of items issued and not yet consumed; must be greater
    // than 0.
    std::uint64_t maximum_in_flight = 1;
    std::stop_token stop_token;
    // (delivered count, item count) on the calling thread after each
    // delivered item; may be empty.
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    // Shared failure dispatcher, not owned; null for a dispatcher of the run.
    ExceptionDispatcher* dispatcher = nullptr;
    // Called on an I/O thread with each index just before it is loaded; may
    // be empty.
    std::function<void(std::uint64_t)> before_load;
};

struct StreamedWorkerPipelineTelemetry {
    std::vector<IndexedWorkerTelemetry> workers;
    std::uint64_t io_threads = 0;
    std::uint64_t maximum_in_flight = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t peak_in_flight_bytes = 0;
    double io_active_seconds = 0.0;
    double io_pop_wait_seconds = 0.0;
    double io_push_wait_seconds = 0.0;
    double consumer_active_seconds = 0.0;
    double consumer_pop_wait_seconds = 0.0;
    double worker_push_wait_seconds = 0.0;
};

namespace detail {

template <typename Payload>
struct Loaded {
    std::uint64_t index = 0;
    Payload payload;
    Lease lease;
};

template <typename Payload>
struct Completed {
    std::uint64_t index = 0;
    Payload payload;
    Lease lease;
};

}  // namespace detail

// Calls load(index) on I/O threads, then the processor that make_worker(w)
// built on worker w's thread for every item owners[index] == w, then
// consume(index, result) on the calling thread in index order 0, 1, 2, ...
// source_bytes(loaded) is summed into the telemetry; loaded_size and
// result_size give the bytes each payload holds while in flight.
// Payloads are moved from stage to stage, never copied. The first failure
// on any thread, or a stop request, ends every thread; it is rethrown after
// all of them have been joined.
template <typename Load,
          typename MakeWorker,
          typename Consume,
          typename SourceBytes,
          typename LoadedSize,
          typename ResultSize>
StreamedWorkerPipelineTelemetry runStreamedWorkerPipeline(std::uint64_t item_count,
                                                          const std::vector<IndexedWorkerSpec>& specs,
                                                          const std::vector<std::uint64_t>& owners,
                                                          const StreamedWorkerPipelineOptions& options,
                                                          Load&& load,
                                                          MakeWorker&& make_worker,
                                                          Consume&& consume,
                                                          SourceBytes&& source_bytes,
                                                          LoadedSize&& loaded_size,
                                                          ResultSize&& result_size) {
    using LoadedPayload = std::decay_t<std::invoke_result_t<Load&, std::uint64_t>>;
    using Processor = std::decay_t<std::invoke_result_t<MakeWorker&, std::uint64_t>>;
    using ResultPayload = std::decay_t<std::invoke_result_t<Processor&, LoadedPayload&&>>;
    using LoadedRecord = detail::Loaded<LoadedPayload>;
    using CompletedRecord = detail::Completed<ResultPayload>;

    RASSERT(!specs.empty() && owners.size() == item_count && options.io_threads > 0U && options.maximum_in_flight > 0U,
            specs.size(), owners.size(), item_count, options.io_threads, options.maximum_in_flight);
    for (const std::uint64_t owner : owners) {
        RASSERT(owner < specs.size(), owner, specs.size());
    }
    if (options.stop_token.stop_requested()) {
        throw CooperativeCancellationError();
    }

    StreamedWorkerPipelineTelemetry telemetry;
    telemetry.workers.resize(specs.size());
    if (item_count == 0U) {
        return telemetry;
    }

    const std::uint64_t window = std::min(options.maximum_in_flight, item_count);
    const std::uint64_t io_thread_count = std::min(options.io_threads, window);

    ExceptionDispatcher own_dispatcher;
    ExceptionDispatcher& dispatcher = options.dispatcher != nullptr ? *options.dispatcher : own_dispatcher;
    // Every queue has the window as capacity: with at most `window` items in
    // flight, no stage can block for ever on a full queue.
    BoundedBlockingQueue<std::uint64_t> index_queue(dispatcher, window);
    std::vector<std::unique_ptr<BoundedBlockingQueue<LoadedRecord>>> worker_queues;
    worker_queues.reserve(specs.size());
    for (std::size_t worker = 0; worker < specs.size(); ++worker) {
        worker_queues.push_back(std::make_unique<BoundedBlockingQueue<LoadedRecord>>(dispatcher, window));
    }
    BoundedBlockingQueue<CompletedRecord> result_queue(dispatcher, window);

    // Made up front: waking the threads on a stop request must not allocate.
    const std::exception_ptr cancellation = std::make_exception_ptr(CooperativeCancellationError());
    const auto on_stop = [&dispatcher, &cancellation]() noexcept { dispatcher.dispatch(cancellation); };
    std::optional<std::stop_callback<std::remove_const_t<decltype(on_stop)>>> stop_callback;
    stop_callback.emplace(options.stop_token, on_stop);

    // Slot i % window holds the finished result of item i until delivery.
    std::vector<std::optional<CompletedRecord>> reorder(window);
    InFlightCounter in_flight;
    std::atomic<std::uint64_t> source_byte_total{0};
    time::ActiveWallTime io_active;

    const auto io_body = [&] {
        try {
            for (;;) {
                const std::optional<std::uint64_t> index = index_queue.pop();
                if (!index) {
                    break;
                }
                if (options.stop_token.stop_requested()) {
                    throw CooperativeCancellationError();
                }
                if (options.before_load) {
                    options.before_load(*index);
                }
                if (options.stop_token.stop_requested()) {
                    throw CooperativeCancellationError();
                }
                io_active.enter();
                LoadedPayload payload = [&]() -> LoadedPayload {
                    try {
                        return load(*index);
                    } catch (...) {
                        io_active.leave();
                        throw;
                    }
                }();
                io_active.leave();
                const std::uint64_t n = source_bytes(std::as_const(payload));
                const std::uint64_t previous = source_byte_total.fetch_add(n);
                RASSERT(n <= std::numeric_limits<std::uint64_t>::max() - previous, n, previous);
                Lease lease(in_flight, loaded_size(std::as_const(payload)));
                const std::uint64_t owner = owners[*index];
                if (!worker_queues[owner]->push(LoadedRecord{*index, std::move(payload), std::move(lease)})) {
                    break;
                }
            }
        } catch (...) {
            dispatcher.dispatch();
        }
    };

    const auto worker_body = [&](std::uint64_t worker) {
        ::gpu::CleanupErrorCaptureScope capture;
        try {
            auto processor = make_worker(worker);
            IndexedWorkerTelemetry& worker_telemetry = telemetry.workers[worker];
            worker_telemetry.name = specs[worker].name;
            worker_telemetry.worker = worker;
            worker_telemetry.group_index = specs[worker].group_index;
            BoundedBlockingQueue<LoadedRecord>& queue = *worker_queues[worker];
            for (;;) {
                std::optional<LoadedRecord> popped = queue.pop();
                if (!popped) {
                    break;
                }
                LoadedRecord loaded = std::move(*popped);
                popped.reset();
                if (options.stop_token.stop_requested()) {
                    throw CooperativeCancellationError();
                }
                const auto start = std::chrono::steady_clock::now();
                ResultPayload result = processor(std::move(loaded.payload));
                const double elapsed = detail::secondsSince(start);
                // A clean-up error swallowed inside the item fails the item.
                if (capture.firstError()) {
                    std::rethrow_exception(capture.firstError());
                }
                worker_telemetry.completed_items += 1;
                worker_telemetry.active_seconds += elapsed;
                // The input's lease is held until the result is queued, so the
                // peak counts both while the item changes hands.
                Lease lease(in_flight, result_size(std::as_const(result)));
                if (!result_queue.push(CompletedRecord{loaded.index, std::move(result), std::move(lease)})) {
                    break;
                }
                loaded.lease.releaseInFlightReservation();
            }
        } catch (...) {
            dispatcher.dispatch();
        }
        // Clean-up errors of the processor's own destruction land here.
        if (capture.firstError()) {
            dispatcher.dispatch(capture.firstError());
        }
    };

    std::vector<std::thread> worker_threads;
    std::vector<std::thread> io_threads;
    worker_threads.reserve(specs.size());
    io_threads.reserve(io_thread_count);
    std::uint64_t next = 0;
    std::uint64_t issued = 0;
    double consumer_active_seconds = 0.0;
    try {
        for (std::uint64_t worker = 0; worker < specs.size() && !dispatcher.failed(); ++worker) {
            worker_threads.emplace_back(worker_body, worker);
        }
        for (std::uint64_t thread = 0; thread < io_thread_count && !dispatcher.failed(); ++thread) {
            io_threads.emplace_back(io_body);
        }

        for (std::uint64_t index = 0; index < window; ++index) {
            if (!index_queue.push(index)) {
                break;
            }
        }
        issued = window;

        while (!dispatcher.failed()) {
            std::optional<CompletedRecord> item = result_queue.pop();
            if (!item) {
                break;
            }
            RASSERT(item->index >= next && item->index < issued && item->index - next < window, item->index, next,
                    issued, window);
            std::optional<CompletedRecord>& slot = reorder[item->index % window];
            RASSERT(!slot.has_value(), item->index, window);
            slot.emplace(std::move(*item));
            item.reset();
            while (next < item_count && reorder[next % window].has_value()) {
                if (options.stop_token.stop_requested()) {
                    throw CooperativeCancellationError();
                }
                std::optional<CompletedRecord>& ready = reorder[next % window];
                RASSERT(ready->index == next, ready->index, next);
                const auto start = std::chrono::steady_clock::now();
                consume(next, std::move(ready->payload));
                ready.reset();
                consumer_active_seconds += detail::secondsSince(start);
                next += 1;
                if (options.progress) {
                    options.progress(next, item_count);
                }
                if (issued < item_count) {
                    if (!index_queue.push(issued)) {
                        break;
                    }
                    issued += 1;
                }
            }
            if (next == item_count) {
                break;
            }
        }
        if (!dispatcher.failed()) {
            RASSERT(next == item_count, next, item_count);
        }
    } catch (...) {
        dispatcher.dispatch();
    }

    index_queue.close();
    for (std::thread& thread : io_threads) {
        thread.join();
    }
    for (const auto& queue : worker_queues) {
        queue->close();
    }
    for (std::thread& thread : worker_threads) {
        thread.join();
    }
    stop_callback.reset();
    if (options.stop_token.stop_requested()) {
        dispatcher.dispatch(cancellation);
    }
    dispatcher.rethrowIfFailed();

    telemetry.io_threads = io_thread_count;
    telemetry.maximum_in_flight = window;
    telemetry.source_bytes = source_byte_total.load();
    telemetry.peak_in_flight_bytes = in_flight.peak.load();
    telemetry.io_active_seconds = io_active.seconds();
    telemetry.io_pop_wait_seconds = index_queue.stats().consumerWaitSeconds;
    for (std::size_t worker = 0; worker < worker_queues.size(); ++worker) {
        const BoundedBlockingQueueStats stats = worker_queues[worker]->stats();
        telemetry.workers[worker].pop_wait_seconds = stats.consumerWaitSeconds;
        telemetry.workers[worker].push_wait_seconds = stats.producerWaitSeconds;
        telemetry.io_push_wait_seconds += stats.producerWaitSeconds;
    }
    const BoundedBlockingQueueStats result_stats = result_queue.stats();
    telemetry.consumer_active_seconds = consumer_active_seconds;
    telemetry.consumer_pop_wait_seconds = result_stats.consumerWaitSeconds;
    telemetry.worker_push_wait_seconds = result_stats.producerWaitSeconds;
    return telemetry;
}

}  // namespace kestrivan::base::parallel
