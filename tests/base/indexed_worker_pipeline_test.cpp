#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/parallel/indexed_worker_pipeline.h"
#include "base/rassert/rassert.h"

namespace {

using kestrivan::base::parallel::CooperativeCancellationError;
using kestrivan::base::parallel::IndexedWorkerPipelineOptions;
using kestrivan::base::parallel::IndexedWorkerSpec;
using kestrivan::base::parallel::IndexedWorkerTelemetry;
using kestrivan::base::parallel::planIndexedWorkerOwners;
using kestrivan::base::parallel::ratioLess;
using kestrivan::base::parallel::runDeterministicIndexedWorkerPipeline;
using kestrivan::base::parallel::runJoinedWorker;
using kestrivan::base::rassert::RuntimeAssertError;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<IndexedWorkerSpec> makeSpecs(std::size_t count) {
    std::vector<IndexedWorkerSpec> specs;
    for (std::size_t worker = 0; worker < count; ++worker) {
        specs.push_back({"gpu-" + std::to_string(worker), 10U + worker});
    }
    return specs;
}

template <typename Call>
RuntimeAssertError expectCheckFailure(Call&& call, const std::string& condition) {
    try {
        call();
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), condition);
        return error;
    }
    ADD_FAILURE() << "expected the check " << condition;
    return RuntimeAssertError("", 0, "", 0, "", "");
}

struct ItemFailure : std::runtime_error {
    explicit ItemFailure(std::uint64_t failed_item)
        : std::runtime_error("item " + std::to_string(failed_item) + " failed"), item(failed_item) {}
    std::uint64_t item;
};

// An independent exact comparison: integer parts first, then the fractional
// parts through their inverses (which flips the sense), as in Euclid.
bool continuedFractionLess(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    bool inverted = false;
    for (;;) {
        if (a / b != c / d) {
            return (a / b < c / d) != inverted;
        }
        const std::uint64_t left_rest = a % b;
        const std::uint64_t right_rest = c % d;
        if (left_rest == 0 || right_rest == 0) {
            return left_rest != right_rest && ((left_rest == 0) != inverted);
        }
        a = b;
        b = left_rest;
        c = d;
        d = right_rest;
        inverted = !inverted;
    }
}

TEST(RatioLessTest, AgreesWithAnIndependentExactComparison) {
    std::vector<std::uint64_t> values = {1, 2, 3, 7, 1000, kMax, kMax - 1, kMax / 2, kMax / 2 + 1, 1ULL << 32};
    std::mt19937_64 random(12345);
    for (int i = 0; i < 40; ++i) {
        values.push_back(random() | 1U);
        values.push_back(random() >> (i % 60));
    }
    values.push_back(0);
    int compared = 0;
    for (std::size_t a = 0; a < values.size(); a += 3) {
        for (std::size_t b = 0; b < values.size(); b += 2) {
            if (values[b] == 0) {
                continue;
            }
            for (std::size_t c = 1; c < values.size(); c += 3) {
                for (std::size_t d = 1; d < values.size(); d += 5) {
                    if (values[d] == 0) {
                        continue;
                    }
                    ASSERT_EQ(ratioLess(values[a], values[b], values[c], values[d]),
                              continuedFractionLess(values[a], values[b], values[c], values[d]))
                        << values[a] << "/" << values[b] << " vs " << values[c] << "/" << values[d];
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 1000);
}

TEST(RatioLessTest, SeparatesRatiosThatDoublesCannot) {
    const std::uint64_t big = 1ULL << 63;
    // 1 + 2^-63 against 1 + 1/(2^63 + 1): both round to 1.0 as doubles.
    EXPECT_FALSE(ratioLess(big + 1, big, big + 2, big + 1));
    EXPECT_TRUE(ratioLess(big + 2, big + 1, big + 1, big));
    EXPECT_FALSE(ratioLess(kMax, kMax, 1, 1));
    EXPECT_FALSE(ratioLess(1, 1, kMax, kMax));
    EXPECT_TRUE(ratioLess(kMax - 1, kMax, 1, 1));
}

TEST(RatioLessTest, ZeroDenominatorFailsTheCheck) {
    const RuntimeAssertError error = expectCheckFailure([] { ratioLess(1, 0, 1, 1); },
                                                        "left_denominator > 0U && right_denominator > 0U");
    EXPECT_EQ(error.function(), "ratioLess");
    EXPECT_EQ(error.message(), "0 1");
}

TEST(PlanIndexedWorkerOwnersTest, BalancesLargestItemsFirst) {
    struct Case {
        const char* label;
        std::vector<std::uint64_t> work_units;
        std::uint64_t worker_count;
        std::vector<std::uint64_t> weights;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"equal workers", {5, 3, 3, 1}, 2, {}, {0, 1, 1, 0}},
        {"weights two and one", {5, 3, 3, 1}, 2, {2, 1}, {0, 1, 0, 1}},
        {"largest item first wherever it is", {1, 5, 3}, 2, {}, {1, 0, 1}},
        {"equal units in item order", {2, 2, 2, 2}, 2, {}, {0, 1, 0, 1}},
        // Loads 1 and 3 on weights 1 and 3 are the same ratio: the lower
        // worker wins.
        {"equal ratios go to the lower worker", {1, 1, 1, 1, 1, 1}, 2, {1, 3}, {0, 1, 1, 1, 0, 1}},
        {"no items", {}, 3, {}, {}},
        {"one worker", {4, 1, 9}, 1, {}, {0, 0, 0}},
        {"one weighted worker", {4, 1, 9}, 1, {5}, {0, 0, 0}},
        {"more workers than items", {7, 7}, 4, {}, {0, 1}},
        // Work that weighs nothing never moves a load, so it all stays on
        // the first worker.
        {"zero units", {0, 0, 0}, 2, {}, {0, 0, 0}},
        // (2^63 - 1) / (2^64 - 2) against (2^63 - 1) / (2^64 - 1): one
        // double for both, but the second is smaller.
        {"ratios closer than a double resolves", {kMax / 2, kMax / 2, 1}, 2, {kMax - 1, kMax}, {0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(planIndexedWorkerOwners(c.work_units, c.worker_count, c.weights), c.expected);
    }
}

TEST(PlanIndexedWorkerOwnersTest, InvalidArgumentsFailTheirChecks) {
    struct Case {
        const char* label;
        std::vector<std::uint64_t> work_units;
        std::uint64_t worker_count;
        std::vector<std::uint64_t> weights;
        const char* condition;
        const char* message;
    };
    const Case cases[] = {
        {"no workers", {1, 2}, 0, {}, "worker_count > 0U && (worker_weights.empty() || worker_weights.size() == worker_count)",
         "0 2 0"},
        {"weights do not match workers", {1}, 3, {1, 1}, "worker_count > 0U && (worker_weights.empty() || worker_weights.size() == worker_count)",
         "3 1 2"},
        {"zero weight", {1}, 2, {1, 0}, "worker_weights[worker] > 0U", "1 0"},
        {"load overflow", {kMax, 1}, 1, {}, "work_units[item] <= std::numeric_limits<std::uint64_t>::max() - worker_load[selected_worker]",
         "1 0 1 18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RuntimeAssertError error =
            expectCheckFailure([&] { planIndexedWorkerOwners(c.work_units, c.worker_count, c.weights); }, c.condition);
        EXPECT_EQ(error.function(), "planIndexedWorkerOwners");
        EXPECT_EQ(error.message(), c.message);
    }
}

// Records, per worker, the thread that built the processor and the items it
// saw, so that ownership and order can be checked after the run.
struct RunRecord {
    explicit RunRecord(std::size_t workers) : make_threads(workers), items(workers), item_threads(workers) {}
    std::vector<std::thread::id> make_threads;
    std::vector<std::vector<std::uint64_t>> items;
    std::vector<std::set<std::thread::id>> item_threads;
    std::atomic<int> make_calls{0};
};

TEST(IndexedWorkerPipelineTest, EachWorkerGetsItsOwnItemsInIncreasingOrder) {
    struct Case {
        const char* label;
        std::size_t workers;
        std::uint64_t capacity;
        std::uint64_t items;
    };
    const Case cases[] = {
        {"three workers, capacity two", 3, 2, 60},
        {"capacity one", 4, 1, 40},
        {"single worker", 1, 3, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::uint64_t> units(c.items);
        for (std::uint64_t item = 0; item < c.items; ++item) {
            units[item] = 1 + (item * 7) % 5;
        }
        const std::vector<std::uint64_t> owners = planIndexedWorkerOwners(units, c.workers, {});
        const std::vector<IndexedWorkerSpec> specs = makeSpecs(c.workers);
        RunRecord record(c.workers);
        std::mutex progress_mutex;
        std::multiset<std::uint64_t> progress_counts;
        IndexedWorkerPipelineOptions options;
        options.queue_capacity_per_worker = c.capacity;
        options.progress = [&](std::uint64_t done, std::uint64_t total) {
            std::lock_guard<std::mutex> lock(progress_mutex);
            EXPECT_EQ(total, c.items);
            progress_counts.insert(done);
        };
        const std::vector<IndexedWorkerTelemetry> telemetry = runDeterministicIndexedWorkerPipeline(
            c.items, specs, owners, options,
            [&](std::uint64_t worker) {
                record.make_calls.fetch_add(1);
                record.make_threads[worker] = std::this_thread::get_id();
                return [&record, worker](std::uint64_t item) {
                    record.items[worker].push_back(item);
                    record.item_threads[worker].insert(std::this_thread::get_id());
                };
            },
            [&](std::uint64_t item) { return units[item]; });

        EXPECT_EQ(record.make_calls.load(), static_cast<int>(c.workers));
        ASSERT_EQ(telemetry.size(), c.workers);
        std::set<std::thread::id> worker_threads;
        for (std::uint64_t worker = 0; worker < c.workers; ++worker) {
            std::vector<std::uint64_t> expected;
            std::uint64_t expected_units = 0;
            for (std::uint64_t item = 0; item < c.items; ++item) {
                if (owners[item] == worker) {
                    expected.push_back(item);
                    expected_units += units[item];
                }
            }
            EXPECT_EQ(record.items[worker], expected) << "worker " << worker;
            ASSERT_EQ(record.item_threads[worker].size(), 1U);
            EXPECT_EQ(*record.item_threads[worker].begin(), record.make_threads[worker]);
            EXPECT_NE(record.make_threads[worker], std::this_thread::get_id());
            worker_threads.insert(record.make_threads[worker]);

            const IndexedWorkerTelemetry& t = telemetry[worker];
            EXPECT_EQ(t.name, specs[worker].name);
            EXPECT_EQ(t.worker, worker);
            EXPECT_EQ(t.group_index, specs[worker].group_index);
            EXPECT_EQ(t.completed_items, expected.size());
            EXPECT_EQ(t.completed_work_units, expected_units);
            EXPECT_GE(t.active_seconds, 0.0);
            EXPECT_GE(t.pop_wait_seconds, 0.0);
            EXPECT_GE(t.push_wait_seconds, 0.0);
        }
        EXPECT_EQ(worker_threads.size(), c.workers);
        std::multiset<std::uint64_t> expected_counts;
        for (std::uint64_t done = 1; done <= c.items; ++done) {
            expected_counts.insert(done);
        }
        EXPECT_EQ(progress_counts, expected_counts);
    }
}

TEST(IndexedWorkerPipelineTest, WorkerWithoutItemsReportsZeroWithItsName) {
    const std::vector<IndexedWorkerSpec> specs = makeSpecs(3);
    const std::vector<std::uint64_t> owners = {0, 2, 0, 2, 2};
    std::atomic<int> worker_one_items{0};
    IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = 1;
    const auto telemetry = runDeterministicIndexedWorkerPipeline(
        owners.size(), specs, owners, options,
        [&](std::uint64_t worker) {
            return [&, worker](std::uint64_t) {
                if (worker == 1) {
                    worker_one_items.fetch_add(1);
                }
            };
        },
        [](std::uint64_t) { return std::uint64_t{3}; });
    EXPECT_EQ(worker_one_items.load(), 0);
    EXPECT_EQ(telemetry[1].name, "gpu-1");
    EXPECT_EQ(telemetry[1].worker, 1U);
    EXPECT_EQ(telemetry[1].group_index, 11U);
    EXPECT_EQ(telemetry[1].completed_items, 0U);
    EXPECT_EQ(telemetry[0].completed_work_units, 6U);
    EXPECT_EQ(telemetry[2].completed_work_units, 9U);
}

TEST(IndexedWorkerPipelineTest, ZeroItemsStartsAndEndsEveryWorker) {
    std::atomic<int> made{0};
    IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = 2;
    const auto telemetry = runDeterministicIndexedWorkerPipeline(
        0, makeSpecs(2), {}, options,
        [&](std::uint64_t) {
            made.fetch_add(1);
            return [](std::uint64_t) {};
        },
        [](std::uint64_t) { return std::uint64_t{1}; });
    EXPECT_EQ(made.load(), 2);
    ASSERT_EQ(telemetry.size(), 2U);
    EXPECT_EQ(telemetry[0].name, "gpu-0");
    EXPECT_EQ(telemetry[1].completed_items, 0U);
}

TEST(IndexedWorkerPipelineTest, InvalidArgumentsFailBeforeAnyThreadStarts) {
    struct Case {
        const char* label;
        std::uint64_t items;
        std::size_t workers;
        std::vector<std::uint64_t> owners;
        std::uint64_t capacity;
        const char* condition;
    };
    const char* const arguments =
        "item_count == owner_by_item.size() && !worker_specs.empty() && options.queue_capacity_per_worker > 0U";
    const Case cases[] = {
        {"owner table too short", 3, 2, {0, 1}, 1, arguments},
        {"no workers", 2, 0, {0, 0}, 1, arguments},
        {"zero queue capacity", 2, 2, {0, 1}, 0, arguments},
        {"owner out of range", 3, 2, {0, 2, 1}, 1, "owner_by_item[item] < worker_specs.size()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<int> made{0};
        IndexedWorkerPipelineOptions options;
        options.queue_capacity_per_worker = c.capacity;
        const RuntimeAssertError error = expectCheckFailure(
            [&] {
                runDeterministicIndexedWorkerPipeline(
                    c.items, makeSpecs(c.workers), c.owners, options,
                    [&](std::uint64_t) {
                        made.fetch_add(1);
                        return [](std::uint64_t) {};
                    },
                    [](std::uint64_t) { return std::uint64_t{1}; });
            },
            c.condition);
        EXPECT_EQ(error.function(), "runDeterministicIndexedWorkerPipeline");
        EXPECT_EQ(made.load(), 0);
    }
}

TEST(IndexedWorkerPipelineTest, OwnerOutOfRangeNamesTheItem) {
    IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = 1;
    const RuntimeAssertError error = expectCheckFailure(
        [&] {
            runDeterministicIndexedWorkerPipeline(
                3, makeSpecs(2), {0, 2, 1}, options, [](std::uint64_t) { return [](std::uint64_t) {}; },
                [](std::uint64_t) { return std::uint64_t{1}; });
        },
        "owner_by_item[item] < worker_specs.size()");
    EXPECT_EQ(error.message(), "1 2 2");
}

// Worker 0 fails on item 2 while the feeder is blocked on its full queue and
// worker 1 waits on an empty one: the failure has to wake both.
TEST(IndexedWorkerPipelineTest, FirstFailureEndsEveryThreadAndIsRethrown) {
    std::vector<std::uint64_t> owners(12, 0);
    owners.back() = 1;
    std::mutex seen_mutex;
    std::vector<std::uint64_t> seen;
    IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = 1;
    try {
        runDeterministicIndexedWorkerPipeline(
            owners.size(), makeSpecs(2), owners, options,
            [&](std::uint64_t) {
                return [&](std::uint64_t item) {
                    {
                        std::lock_guard<std::mutex> lock(seen_mutex);
                        seen.push_back(item);
                    }
                    if (item == 2) {
                        throw ItemFailure(item);
                    }
                };
            },
            [](std::uint64_t) { return std::uint64_t{1}; });
        FAIL() << "expected the item failure";
    } catch (const ItemFailure& failure) {
        EXPECT_EQ(failure.item, 2U);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(IndexedWorkerPipelineTest, FailuresOutsideTheProcessorAreRethrownToo) {
    struct Case {
        const char* label;
        bool fail_make_worker;
        bool fail_work_units;
        bool fail_progress;
    };
    const Case cases[] = {
        {"make_worker", true, false, false},
        {"work_units", false, true, false},
        {"progress", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        IndexedWorkerPipelineOptions options;
        options.queue_capacity_per_worker = 2;
        if (c.fail_progress) {
            options.progress = [](std::uint64_t done, std::uint64_t) {
                if (done == 3) {
                    throw std::runtime_error("progress failed");
                }
            };
        }
        const std::vector<std::uint64_t> owners = {0, 1, 0, 1, 0, 1, 0, 1};
        try {
            runDeterministicIndexedWorkerPipeline(
                owners.size(), makeSpecs(2), owners, options,
                [&](std::uint64_t worker) {
                    if (c.fail_make_worker && worker == 1) {
                        throw std::runtime_error("make_worker failed");
                    }
                    return [](std::uint64_t) {};
                },
                [&](std::uint64_t item) {
                    if (c.fail_work_units && item == 4) {
                        throw std::runtime_error("work_units failed");
                    }
                    return std::uint64_t{1};
                });
            FAIL() << "expected a failure";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string(c.label) + " failed");
        }
    }
}

TEST(IndexedWorkerPipelineTest, WorkUnitOverflowFailsTheWorkerCheck) {
    IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = 1;
    const RuntimeAssertError error = expectCheckFailure(
        [&] {
            runDeterministicIndexedWorkerPipeline(
                2, makeSpecs(1), {0, 0}, options, [](std::uint64_t) { return [](std::uint64_t) {}; },
                [](std::uint64_t) { return kMax; });
        },
        "item_work_units <= std::numeric_limits<std::uint64_t>::max() - worker_telemetry.completed_work_units");
    EXPECT_EQ(error.function(), "operator()");
    EXPECT_EQ(error.message(), "0 1 18446744073709551615 18446744073709551615");
}

TEST(IndexedWorkerPipelineTest, StopRequestDuringFeedingCancels) {
    std::stop_source stop;
    std::vector<std::uint64_t> processed;
    IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = 1;
    options.stop_token = stop.get_token();
    try {
        runDeterministicIndexedWorkerPipeline(
            10, makeSpecs(1), std::vector<std::uint64_t>(10, 0), options,
            [&](std::uint64_t) {
                return [&](std::uint64_t item) {
                    processed.push_back(item);
                    if (item == 1) {
                        stop.request_stop();
                    }
                };
            },
            [](std::uint64_t) { return std::uint64_t{1}; });
        FAIL() << "expected cancellation";
    } catch (const CooperativeCancellationError& error) {
        EXPECT_STREQ(error.what(), "processing canceled");
    }
    EXPECT_EQ(processed, (std::vector<std::uint64_t>{0, 1}));
}

TEST(IndexedWorkerPipelineTest, StopRequestFromAnotherThreadEndsTheRun) {
    std::stop_source stop;
    std::atomic<bool> started{false};
    IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = 1;
    options.stop_token = stop.get_token();
    std::thread requester([&] {
        while (!started.load()) {
            std::this_thread::yield();
        }
        stop.request_stop();
    });
    const std::stop_token token = stop.get_token();
    EXPECT_THROW(runDeterministicIndexedWorkerPipeline(
                     50, makeSpecs(2), std::vector<std::uint64_t>(50, 0), options,
                     [&](std::uint64_t) {
                         return [&](std::uint64_t) {
                             started.store(true);
                             // Item work that finishes only once stop is asked.
                             while (!token.stop_requested()) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                         };
                     },
                     [](std::uint64_t) { return std::uint64_t{1}; }),
                 CooperativeCancellationError);
    started.store(true);
    requester.join();
}

TEST(IndexedWorkerPipelineTest, StopRequestedBeforeTheCallStartsNothing) {
    std::stop_source stop;
    stop.request_stop();
    std::atomic<int> made{0};
    IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = 1;
    options.stop_token = stop.get_token();
    EXPECT_THROW(runDeterministicIndexedWorkerPipeline(
                     2, makeSpecs(1), {0, 0}, options,
                     [&](std::uint64_t) {
                         made.fetch_add(1);
                         return [](std::uint64_t) {};
                     },
                     [](std::uint64_t) { return std::uint64_t{1}; }),
                 CooperativeCancellationError);
    EXPECT_EQ(made.load(), 0);
}

void failCleanup(const char* text) {
    try {
        throw std::runtime_error(text);
    } catch (...) {
        gpu::reportCleanupError("buffer_destructor");
    }
}

// A processor whose destruction releases GPU resources and fails doing so.
struct ProcessorWithFailingRelease {
    ProcessorWithFailingRelease() = default;
    ProcessorWithFailingRelease(ProcessorWithFailingRelease&& other) noexcept : armed(other.armed) {
        other.armed = false;
    }
    ~ProcessorWithFailingRelease() {
        if (armed) {
            failCleanup("release failed on destruction");
        }
    }
    void operator()(std::uint64_t) const {}
    bool armed = true;
};

TEST(IndexedWorkerPipelineTest, SwallowedCleanupErrorsFailTheRun) {
    IndexedWorkerPipelineOptions options;
    options.queue_capacity_per_worker = 2;
    try {
        runDeterministicIndexedWorkerPipeline(
            6, makeSpecs(2), {0, 1, 0, 1, 0, 1}, options,
            [](std::uint64_t) {
                return [](std::uint64_t item) {
                    if (item == 3) {
                        failCleanup("release failed in item");
                    }
                };
            },
            [](std::uint64_t) { return std::uint64_t{1}; });
        FAIL() << "expected the clean-up error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "release failed in item");
    }

    std::atomic<int> items{0};
    try {
        runDeterministicIndexedWorkerPipeline(
            4, makeSpecs(1), {0, 0, 0, 0}, options,
            [&](std::uint64_t) {
                items.store(0);
                return ProcessorWithFailingRelease();
            },
            [&](std::uint64_t) {
                items.fetch_add(1);
                return std::uint64_t{1};
            });
        FAIL() << "expected the clean-up error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "release failed on destruction");
    }
    EXPECT_EQ(items.load(), 4);
    EXPECT_EQ(gpu::currentCleanupErrorCapture, nullptr);
}

TEST(RunJoinedWorkerTest, RunsOnAnotherThreadAndRethrowsWhatItThrew) {
    std::thread::id ran_on;
    runJoinedWorker([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, std::this_thread::get_id());

    try {
        runJoinedWorker([] { throw ItemFailure(42); });
        FAIL() << "expected the callable's exception";
    } catch (const ItemFailure& failure) {
        EXPECT_EQ(failure.item, 42U);
    }

    EXPECT_THROW(runJoinedWorker([] { failCleanup("context release failed"); }), std::runtime_error);
    EXPECT_EQ(gpu::currentCleanupErrorCapture, nullptr);
}

}  // namespace
