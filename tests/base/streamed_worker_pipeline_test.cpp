#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/parallel/streamed_worker_pipeline.h"
#include "base/rassert/rassert.h"

namespace {

using kestrivan::base::parallel::CooperativeCancellationError;
using kestrivan::base::parallel::ExceptionDispatcher;
using kestrivan::base::parallel::IndexedWorkerSpec;
using kestrivan::base::parallel::InFlightCounter;
using kestrivan::base::parallel::Lease;
using kestrivan::base::parallel::runStreamedWorkerPipeline;
using kestrivan::base::parallel::StreamedWorkerPipelineOptions;
using kestrivan::base::parallel::StreamedWorkerPipelineTelemetry;
using kestrivan::base::parallel::UnmeasuredStreamedPayload;
using kestrivan::base::rassert::RuntimeAssertError;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<IndexedWorkerSpec> makeSpecs(std::size_t count) {
    std::vector<IndexedWorkerSpec> specs;
    for (std::size_t worker = 0; worker < count; ++worker) {
        specs.push_back({"gpu-" + std::to_string(worker), 20U + worker});
    }
    return specs;
}

std::vector<std::uint64_t> roundRobin(std::uint64_t items, std::uint64_t workers) {
    std::vector<std::uint64_t> owners(items);
    for (std::uint64_t item = 0; item < items; ++item) {
        owners[item] = item % workers;
    }
    return owners;
}

StreamedWorkerPipelineOptions makeOptions(std::uint64_t io_threads, std::uint64_t window) {
    StreamedWorkerPipelineOptions options;
    options.io_threads = io_threads;
    options.maximum_in_flight = window;
    return options;
}

struct ItemFailure : std::runtime_error {
    explicit ItemFailure(std::uint64_t failed_item)
        : std::runtime_error("item " + std::to_string(failed_item) + " failed"), item(failed_item) {}
    std::uint64_t item;
};

// Passes integers through untouched; the result is the loaded value.
auto identityWorker() {
    return [](std::uint64_t) { return [](std::uint64_t value) { return value; }; };
}

auto loadIndex() {
    return [](std::uint64_t index) { return index; };
}

// Runs with integer payloads and collects the consumed indices.
StreamedWorkerPipelineTelemetry runCollecting(std::uint64_t items,
                                              std::size_t workers,
                                              const StreamedWorkerPipelineOptions& options,
                                              std::vector<std::uint64_t>& consumed) {
    return runStreamedWorkerPipeline(
        items, makeSpecs(workers), roundRobin(items, workers), options, loadIndex(), identityWorker(),
        [&](std::uint64_t index, std::uint64_t value) {
            EXPECT_EQ(index, value);
            consumed.push_back(index);
        },
        UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
}

TEST(LeaseTest, ChargesTheCounterUntilReleasedOnce) {
    InFlightCounter counter;
    {
        Lease first(counter, 100);
        EXPECT_EQ(counter.current.load(), 100U);
        EXPECT_EQ(counter.peak.load(), 100U);
        {
            Lease second(counter, 50);
            EXPECT_EQ(counter.current.load(), 150U);
            EXPECT_EQ(counter.peak.load(), 150U);
        }
        EXPECT_EQ(counter.current.load(), 100U);

        Lease moved(std::move(first));
        EXPECT_EQ(counter.current.load(), 100U);
        moved.releaseInFlightReservation();
        EXPECT_EQ(counter.current.load(), 0U);
        moved.releaseInFlightReservation();
        EXPECT_EQ(counter.current.load(), 0U);

        Lease target(counter, 7);
        Lease source(counter, 3);
        target = std::move(source);
        EXPECT_EQ(counter.current.load(), 3U);
    }
    EXPECT_EQ(counter.current.load(), 0U);
    EXPECT_EQ(counter.peak.load(), 150U);
}

TEST(LeaseTest, OverflowFailsTheFixedCheckAndTakesTheBytesBack) {
    InFlightCounter counter;
    Lease held(counter, kMax - 5);
    try {
        Lease overflowing(counter, 10);
        FAIL() << "expected the overflow check";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "false");
        EXPECT_EQ(error.code(), 82405125613092666ULL);
        EXPECT_EQ(error.file(), "source/base/parallel/streamed_worker_pipeline.h");
        EXPECT_EQ(error.line(), 51);
        EXPECT_EQ(error.function(), "Lease");
        EXPECT_EQ(error.message(), "10 18446744073709551610");
    }
    EXPECT_EQ(counter.current.load(), kMax - 5);
    EXPECT_EQ(counter.peak.load(), kMax - 5);
}

// Items finish in the order 2, 0, 1 (each waits for another one); the
// consumer still sees 0, 1, 2. Payloads are move-only, so nothing is copied.
TEST(StreamedWorkerPipelineTest, ConsumesInItemOrderWhateverOrderItemsFinish) {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::uint64_t> finished;
    const auto waitFor = [&](std::uint64_t item) {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished.count(item) > 0; }));
    };
    std::vector<std::thread::id> made_on(3);
    std::vector<std::set<std::thread::id>> processed_on(3);
    std::vector<std::uint64_t> consumed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    StreamedWorkerPipelineOptions options = makeOptions(3, 3);
    options.progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };

    const StreamedWorkerPipelineTelemetry telemetry = runStreamedWorkerPipeline(
        3, makeSpecs(3), {0, 1, 2}, options,
        [](std::uint64_t index) { return std::make_unique<std::uint64_t>(index); },
        [&](std::uint64_t worker) {
            made_on[worker] = std::this_thread::get_id();
            return [&, worker](std::unique_ptr<std::uint64_t> loaded) {
                processed_on[worker].insert(std::this_thread::get_id());
                const std::uint64_t item = *loaded;
                if (item == 0) {
                    waitFor(2);
                } else if (item == 1) {
                    waitFor(0);
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    finished.insert(item);
                }
                changed.notify_all();
                return std::make_unique<std::string>("result " + std::to_string(item));
            };
        },
        [&](std::uint64_t index, std::unique_ptr<std::string> result) {
            EXPECT_EQ(*result, "result " + std::to_string(index));
            consumed.push_back(index);
        },
        [](const std::unique_ptr<std::uint64_t>&) { return std::uint64_t{0}; }, UnmeasuredStreamedPayload{},
        UnmeasuredStreamedPayload{});

    EXPECT_EQ(consumed, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
    for (std::uint64_t worker = 0; worker < 3; ++worker) {
        ASSERT_EQ(processed_on[worker].size(), 1U);
        EXPECT_EQ(*processed_on[worker].begin(), made_on[worker]);
        EXPECT_NE(made_on[worker], std::this_thread::get_id());
        EXPECT_EQ(telemetry.workers[worker].completed_items, 1U);
    }
}

TEST(StreamedWorkerPipelineTest, KeepsAtMostTheWindowInFlight) {
    constexpr std::uint64_t kItems = 300;
    constexpr std::uint64_t kWindow = 8;
    constexpr std::uint64_t kLoadedBytes = 1000;
    constexpr std::uint64_t kResultBytes = 10;
    // Worker 3 owns nothing; worker 0 is slow, so the others finish ahead.
    std::vector<std::uint64_t> owners = roundRobin(kItems, 3);
    std::atomic<std::uint64_t> outstanding{0};
    std::atomic<std::uint64_t> outstanding_peak{0};
    std::mutex before_mutex;
    std::multiset<std::uint64_t> before_load_seen;
    std::vector<std::uint64_t> consumed;
    std::uint64_t expected_source_bytes = 0;
    for (std::uint64_t item = 0; item < kItems; ++item) {
        expected_source_bytes += item + 1;
    }

    StreamedWorkerPipelineOptions options = makeOptions(3, kWindow);
    options.before_load = [&](std::uint64_t index) {
        std::lock_guard<std::mutex> lock(before_mutex);
        before_load_seen.insert(index);
    };
    const StreamedWorkerPipelineTelemetry telemetry = runStreamedWorkerPipeline(
        kItems, makeSpecs(4), owners, options,
        [&](std::uint64_t index) {
            const std::uint64_t now = outstanding.fetch_add(1) + 1;
            std::uint64_t peak = outstanding_peak.load();
            while (peak < now && !outstanding_peak.compare_exchange_weak(peak, now)) {
            }
            return std::vector<std::uint64_t>{index};
        },
        [](std::uint64_t worker) {
            return [worker](std::vector<std::uint64_t> loaded) {
                if (worker == 0 && loaded.front() % 7 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                return loaded.front() * 2;
            };
        },
        [&](std::uint64_t index, std::uint64_t result) {
            EXPECT_EQ(result, index * 2);
            consumed.push_back(index);
            outstanding.fetch_sub(1);
        },
        [](const std::vector<std::uint64_t>& loaded) { return loaded.front() + 1; },
        [](const std::vector<std::uint64_t>&) { return kLoadedBytes; }, [](std::uint64_t) { return kResultBytes; });

    ASSERT_EQ(consumed.size(), kItems);
    for (std::uint64_t item = 0; item < kItems; ++item) {
        ASSERT_EQ(consumed[item], item);
    }
    EXPECT_LE(outstanding_peak.load(), kWindow);
    EXPECT_GT(telemetry.peak_in_flight_bytes, 0U);
    // At most the window's items hold both payloads; besides them each worker
    // may still hold the input of an item that has just been delivered, since
    // it lets go of the input only after queueing the result.
    EXPECT_LE(telemetry.peak_in_flight_bytes, kWindow * (kLoadedBytes + kResultBytes) + 4 * kLoadedBytes);
    EXPECT_EQ(telemetry.source_bytes, expected_source_bytes);
    EXPECT_EQ(telemetry.maximum_in_flight, kWindow);
    EXPECT_EQ(telemetry.io_threads, 3U);
    std::multiset<std::uint64_t> all_indices;
    for (std::uint64_t item = 0; item < kItems; ++item) {
        all_indices.insert(item);
    }
    EXPECT_EQ(before_load_seen, all_indices);

    ASSERT_EQ(telemetry.workers.size(), 4U);
    for (std::uint64_t worker = 0; worker < 4; ++worker) {
        const auto& t = telemetry.workers[worker];
        EXPECT_EQ(t.name, "gpu-" + std::to_string(worker));
        EXPECT_EQ(t.worker, worker);
        EXPECT_EQ(t.group_index, 20U + worker);
        EXPECT_EQ(t.completed_items, static_cast<std::uint64_t>(std::count(owners.begin(), owners.end(), worker)));
        EXPECT_EQ(t.completed_work_units, 0U);
    }
    EXPECT_EQ(telemetry.workers[3].completed_items, 0U);
}

TEST(StreamedWorkerPipelineTest, WindowAndIoThreadsAreClampedToTheWork) {
    struct Case {
        std::uint64_t items;
        std::uint64_t io_threads;
        std::uint64_t maximum_in_flight;
        std::uint64_t window;
        std::uint64_t started_io_threads;
    };
    const Case cases[] = {
        {5, 8, 16, 5, 5},
        {10, 2, 4, 4, 2},
        {10, 8, 3, 3, 3},
        {1, 4, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.items << " items, " << c.io_threads << " io, " << c.maximum_in_flight
                                        << " in flight");
        std::vector<std::uint64_t> consumed;
        const auto telemetry = runCollecting(c.items, 2, makeOptions(c.io_threads, c.maximum_in_flight), consumed);
        EXPECT_EQ(telemetry.maximum_in_flight, c.window);
        EXPECT_EQ(telemetry.io_threads, c.started_io_threads);
        EXPECT_EQ(consumed.size(), c.items);
        EXPECT_EQ(telemetry.peak_in_flight_bytes, 0U);
    }
}

TEST(StreamedWorkerPipelineTest, ZeroItemsReturnsDefaultRecordsAtOnce) {
    std::atomic<int> calls{0};
    const auto telemetry = runStreamedWorkerPipeline(
        0, makeSpecs(2), {}, makeOptions(4, 8),
        [&](std::uint64_t index) {
            calls.fetch_add(1);
            return index;
        },
        [&](std::uint64_t) {
            calls.fetch_add(1);
            return [](std::uint64_t value) { return value; };
        },
        [&](std::uint64_t, std::uint64_t) { calls.fetch_add(1); }, UnmeasuredStreamedPayload{},
        UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
    EXPECT_EQ(calls.load(), 0);
    ASSERT_EQ(telemetry.workers.size(), 2U);
    EXPECT_EQ(telemetry.workers[1].name, "");
    EXPECT_EQ(telemetry.workers[1].completed_items, 0U);
    EXPECT_EQ(telemetry.io_threads, 0U);
    EXPECT_EQ(telemetry.maximum_in_flight, 0U);
}

TEST(StreamedWorkerPipelineTest, InvalidArgumentsFailBeforeAnyThreadStarts) {
    const char* const arguments =
        "!specs.empty() && owners.size() == item_count && options.io_threads > 0U && options.maximum_in_flight > 0U";
    struct Case {
        const char* label;
        std::uint64_t items;
        std::size_t workers;
        std::vector<std::uint64_t> owners;
        std::uint64_t io_threads;
        std::uint64_t maximum_in_flight;
        const char* condition;
        const char* message;
    };
    const Case cases[] = {
        {"no workers", 1, 0, {0}, 1, 1, arguments, "0 1 1 1 1"},
        {"owner table too long", 1, 1, {0, 0}, 1, 1, arguments, "1 2 1 1 1"},
        {"no io threads", 1, 1, {0}, 0, 1, arguments, "1 1 1 0 1"},
        {"no window", 1, 1, {0}, 1, 0, arguments, "1 1 1 1 0"},
        {"owner equal to the worker count", 3, 2, {0, 2, 1}, 1, 1, "owner < specs.size()", "2 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<int> calls{0};
        try {
            runStreamedWorkerPipeline(
                c.items, makeSpecs(c.workers), c.owners, makeOptions(c.io_threads, c.maximum_in_flight),
                [&](std::uint64_t index) {
                    calls.fetch_add(1);
                    return index;
                },
                [&](std::uint64_t) {
                    calls.fetch_add(1);
                    return [](std::uint64_t value) { return value; };
                },
                [](std::uint64_t, std::uint64_t) {}, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{},
                UnmeasuredStreamedPayload{});
            ADD_FAILURE() << "expected a check failure";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.function(), "runStreamedWorkerPipeline");
        }
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST(StreamedWorkerPipelineTest, ConsumerFailureStopsDeliveryAndIsRethrown) {
    std::vector<std::uint64_t> consumed;
    try {
        runStreamedWorkerPipeline(
            10, makeSpecs(2), roundRobin(10, 2), makeOptions(2, 3), loadIndex(), identityWorker(),
            [&](std::uint64_t index, std::uint64_t) {
                consumed.push_back(index);
                if (index == 4) {
                    throw ItemFailure(index);
                }
            },
            UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
        FAIL() << "expected the consumer's failure";
    } catch (const ItemFailure& failure) {
        EXPECT_EQ(failure.item, 4U);
    }
    EXPECT_EQ(consumed, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

// The calling thread waits for a result that never comes; only the failure's
// cancellation of the result queue can wake it.
TEST(StreamedWorkerPipelineTest, FailureOnAnyThreadWakesTheConsumer) {
    struct Case {
        const char* label;
        std::uint64_t failing_load;
        std::uint64_t failing_process;
        std::uint64_t failing_make_worker;
    };
    constexpr std::uint64_t kNone = kMax;
    const Case cases[] = {
        {"load", 3, kNone, kNone},
        {"processor", kNone, 3, kNone},
        {"make_worker", kNone, kNone, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::uint64_t> consumed;
        try {
            runStreamedWorkerPipeline(
                12, makeSpecs(2), roundRobin(12, 2), makeOptions(2, 4),
                [&](std::uint64_t index) {
                    if (index == c.failing_load) {
                        throw ItemFailure(index);
                    }
                    return index;
                },
                [&](std::uint64_t worker) {
                    if (worker == c.failing_make_worker) {
                        throw ItemFailure(100 + worker);
                    }
                    return [&](std::uint64_t value) {
                        if (value == c.failing_process) {
                            throw ItemFailure(value);
                        }
                        return value;
                    };
                },
                [&](std::uint64_t index, std::uint64_t) { consumed.push_back(index); }, UnmeasuredStreamedPayload{},
                UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
            ADD_FAILURE() << "expected the failure";
        } catch (const ItemFailure& failure) {
            const std::uint64_t expected = c.failing_make_worker != kNone ? 101U : 3U;
            EXPECT_EQ(failure.item, expected);
        }
        // Whatever was delivered before the failure is an in-order prefix
        // that stops short of the failed item.
        for (std::size_t position = 0; position < consumed.size(); ++position) {
            EXPECT_EQ(consumed[position], position);
        }
        EXPECT_LT(consumed.size(), 4U);
    }
}

// Item 0 loads until stop is requested; meanwhile every other thread sits in
// a queue wait.
TEST(StreamedWorkerPipelineTest, StopRequestFromAnotherThreadEndsTheRun) {
    std::stop_source stop;
    const std::stop_token token = stop.get_token();
    std::atomic<bool> loading{false};
    std::vector<std::uint64_t> consumed;
    StreamedWorkerPipelineOptions options = makeOptions(2, 4);
    options.stop_token = token;
    std::thread requester([&] {
        while (!loading.load()) {
            std::this_thread::yield();
        }
        stop.request_stop();
    });
    try {
        runStreamedWorkerPipeline(
            20, makeSpecs(2), roundRobin(20, 2), options,
            [&](std::uint64_t index) {
                if (index == 0) {
                    loading.store(true);
                    while (!token.stop_requested()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                return index;
            },
            identityWorker(), [&](std::uint64_t index, std::uint64_t) { consumed.push_back(index); },
            UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
        ADD_FAILURE() << "expected cancellation";
    } catch (const CooperativeCancellationError& error) {
        EXPECT_STREQ(error.what(), "processing canceled");
    }
    loading.store(true);
    requester.join();
    EXPECT_TRUE(consumed.empty());
}

TEST(StreamedWorkerPipelineTest, StopRequestedWhileDeliveringEndsTheRun) {
    std::stop_source stop;
    std::vector<std::uint64_t> consumed;
    StreamedWorkerPipelineOptions options = makeOptions(1, 2);
    options.stop_token = stop.get_token();
    options.progress = [&](std::uint64_t done, std::uint64_t) {
        if (done == 5) {
            stop.request_stop();
        }
    };
    EXPECT_THROW(runStreamedWorkerPipeline(
                     10, makeSpecs(1), roundRobin(10, 1), options, loadIndex(), identityWorker(),
                     [&](std::uint64_t index, std::uint64_t) { consumed.push_back(index); },
                     UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{}),
                 CooperativeCancellationError);
    EXPECT_EQ(consumed, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST(StreamedWorkerPipelineTest, StopRequestedBeforeTheCallStartsNothing) {
    std::stop_source stop;
    stop.request_stop();
    std::atomic<int> calls{0};
    StreamedWorkerPipelineOptions options = makeOptions(1, 1);
    options.stop_token = stop.get_token();
    EXPECT_THROW(runStreamedWorkerPipeline(
                     3, makeSpecs(1), {0, 0, 0}, options,
                     [&](std::uint64_t index) {
                         calls.fetch_add(1);
                         return index;
                     },
                     [&](std::uint64_t) {
                         calls.fetch_add(1);
                         return [](std::uint64_t value) { return value; };
                     },
                     [](std::uint64_t, std::uint64_t) {}, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{},
                     UnmeasuredStreamedPayload{}),
                 CooperativeCancellationError);
    EXPECT_EQ(calls.load(), 0);
}

TEST(StreamedWorkerPipelineTest, SharedDispatcherCarriesFailuresBothWays) {
    // Already failed: the queues are born cancelled and nothing is loaded.
    {
        ExceptionDispatcher shared;
        shared.dispatch(std::make_exception_ptr(ItemFailure(77)));
        std::atomic<int> loads{0};
        StreamedWorkerPipelineOptions options = makeOptions(2, 4);
        options.dispatcher = &shared;
        try {
            runStreamedWorkerPipeline(
                6, makeSpecs(2), roundRobin(6, 2), options,
                [&](std::uint64_t index) {
                    loads.fetch_add(1);
                    return index;
                },
                identityWorker(), [](std::uint64_t, std::uint64_t) { ADD_FAILURE() << "nothing may be consumed"; },
                UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
            ADD_FAILURE() << "expected the shared failure";
        } catch (const ItemFailure& failure) {
            EXPECT_EQ(failure.item, 77U);
        }
        EXPECT_EQ(loads.load(), 0);
    }
    // Clean: a failure of the run is left in the shared dispatcher.
    {
        ExceptionDispatcher shared;
        StreamedWorkerPipelineOptions options = makeOptions(2, 4);
        options.dispatcher = &shared;
        EXPECT_THROW(runStreamedWorkerPipeline(
                         6, makeSpecs(2), roundRobin(6, 2), options,
                         [](std::uint64_t index) {
                             if (index == 2) {
                                 throw ItemFailure(index);
                             }
                             return index;
                         },
                         identityWorker(), [](std::uint64_t, std::uint64_t) {}, UnmeasuredStreamedPayload{},
                         UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{}),
                     ItemFailure);
        EXPECT_TRUE(shared.failed());
        EXPECT_THROW(shared.rethrowIfFailed(), ItemFailure);
    }
    // Clean and successful: the shared dispatcher stays clean.
    {
        ExceptionDispatcher shared;
        StreamedWorkerPipelineOptions options = makeOptions(2, 4);
        options.dispatcher = &shared;
        std::vector<std::uint64_t> consumed;
        runCollecting(6, 2, options, consumed);
        EXPECT_EQ(consumed.size(), 6U);
        EXPECT_FALSE(shared.failed());
    }
}

TEST(StreamedWorkerPipelineTest, SwallowedCleanupErrorInAWorkerFailsTheRun) {
    try {
        runStreamedWorkerPipeline(
            6, makeSpecs(2), roundRobin(6, 2), makeOptions(2, 3), loadIndex(),
            [](std::uint64_t) {
                return [](std::uint64_t value) {
                    if (value == 3) {
                        try {
                            throw std::runtime_error("staging release failed");
                        } catch (...) {
                            gpu::reportCleanupError("buffer_destructor");
                        }
                    }
                    return value;
                };
            },
            [](std::uint64_t, std::uint64_t) {}, UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{},
            UnmeasuredStreamedPayload{});
        FAIL() << "expected the clean-up error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "staging release failed");
    }
}

TEST(StreamedWorkerPipelineTest, SourceByteOverflowFailsTheIoCheck) {
    try {
        runStreamedWorkerPipeline(
            2, makeSpecs(1), {0, 0}, makeOptions(1, 2), loadIndex(), identityWorker(),
            [](std::uint64_t, std::uint64_t) {}, [](std::uint64_t) { return kMax; }, UnmeasuredStreamedPayload{},
            UnmeasuredStreamedPayload{});
        FAIL() << "expected the overflow check";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "n <= std::numeric_limits<std::uint64_t>::max() - previous");
        EXPECT_EQ(error.function(), "operator()");
        EXPECT_EQ(error.message(), "18446744073709551615 18446744073709551615");
    }
}

// Sleeping never takes less than asked, so lower bounds hold on any machine.
TEST(StreamedWorkerPipelineTest, TimingTelemetryCoversTheWorkDone) {
    constexpr std::uint64_t kItems = 4;
    const auto pause = std::chrono::milliseconds(5);
    const double paused = 0.005 * kItems;
    const auto telemetry = runStreamedWorkerPipeline(
        kItems, makeSpecs(1), roundRobin(kItems, 1), makeOptions(1, 2),
        [&](std::uint64_t index) {
            std::this_thread::sleep_for(pause);
            return index;
        },
        [&](std::uint64_t) {
            return [&](std::uint64_t value) {
                std::this_thread::sleep_for(pause);
                return value;
            };
        },
        [&](std::uint64_t, std::uint64_t) { std::this_thread::sleep_for(pause); }, UnmeasuredStreamedPayload{},
        UnmeasuredStreamedPayload{}, UnmeasuredStreamedPayload{});
    EXPECT_GE(telemetry.io_active_seconds, paused);
    EXPECT_GE(telemetry.workers[0].active_seconds, paused);
    EXPECT_GE(telemetry.consumer_active_seconds, paused);
    // Something had to wait for the sleeping stages.
    EXPECT_GT(telemetry.consumer_pop_wait_seconds + telemetry.workers[0].pop_wait_seconds +
                  telemetry.io_pop_wait_seconds,
              0.0);
    EXPECT_GE(telemetry.io_push_wait_seconds, 0.0);
    EXPECT_GE(telemetry.worker_push_wait_seconds, 0.0);
}

}  // namespace
