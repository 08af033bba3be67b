#include "base/parallel/bounded_blocking_queue.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kestrivan::base::parallel::BoundedBlockingQueue;
using kestrivan::base::parallel::CooperativeCancellationError;
using kestrivan::base::parallel::ExceptionCancellationTarget;
using kestrivan::base::parallel::ExceptionDispatcher;
using kestrivan::base::rassert::RuntimeAssertError;
using namespace std::chrono_literals;

// The calling thread's id, for waitUntilAsleep.
pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until the thread whose id is stored in `thread` (by that thread,
// right before it calls the blocking operation) sleeps: only the queue's wait
// puts it to sleep. Waits on the thread's state, not on a time budget, so a
// busy machine cannot let the test go on before the thread blocks; the limit
// only stops a broken queue from hanging the test.
void waitUntilAsleep(const std::atomic<pid_t>& thread) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    const auto asleep = [&thread] {
        const pid_t id = thread.load();
        if (id == 0) {
            return false;
        }
        std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the command name, which ends at the last ')'.
        const std::size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
    };
    while (!asleep() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(asleep());
}

// Records which targets were cancelled, in which order.
struct RecordingTarget final : ExceptionCancellationTarget {
    RecordingTarget(std::vector<int>& log, int id) : log(log), id(id) {}
    void cancel() noexcept override {
        ++cancels;
        log.push_back(id);
    }
    std::vector<int>& log;
    int id;
    int cancels = 0;
};

// Counts live instances so tests can see when queued items are destroyed.
struct Tracked {
    static inline std::atomic<int> alive{0};
    explicit Tracked(int v) : value(v) { ++alive; }
    Tracked(Tracked&& other) noexcept : value(other.value) { ++alive; }
    Tracked(const Tracked&) = delete;
    ~Tracked() { --alive; }
    int value;
};

TEST(BoundedBlockingQueue, ZeroCapacityFailsBeforeRegistering) {
    ExceptionDispatcher dispatcher;
    try {
        BoundedBlockingQueue<int> queue(dispatcher, 0);
        FAIL() << "zero capacity accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "capacity_ > 0U");
        EXPECT_EQ(error.code(), 9112201001708260029ULL);
        EXPECT_EQ(error.file(), "source/base/parallel/bounded_blocking_queue.h");
        EXPECT_EQ(error.function(), "BoundedBlockingQueue");
        EXPECT_EQ(error.message(), "0");
    }
    // Had the rejected queue registered, this would reach a dead object.
    dispatcher.dispatch(std::make_exception_ptr(std::runtime_error("later")));
    EXPECT_TRUE(dispatcher.failed());
}

TEST(BoundedBlockingQueue, CloseDrainsInOrderAndRefusesPushes) {
    ExceptionDispatcher dispatcher;
    BoundedBlockingQueue<std::string> queue(dispatcher, 4);
    EXPECT_TRUE(queue.push("a"));
    EXPECT_TRUE(queue.push("b"));
    EXPECT_TRUE(queue.push("c"));
    queue.close();
    EXPECT_FALSE(queue.push("d"));
    EXPECT_EQ(queue.pop(), std::optional<std::string>("a"));
    EXPECT_EQ(queue.pop(), std::optional<std::string>("b"));
    EXPECT_EQ(queue.pop(), std::optional<std::string>("c"));
    EXPECT_EQ(queue.pop(), std::nullopt);
    EXPECT_FALSE(queue.push("e"));

    const auto stats = queue.stats();
    EXPECT_EQ(stats.capacity, 4U);
    EXPECT_EQ(stats.pushes, 3U);
    EXPECT_EQ(stats.pops, 3U);
    EXPECT_EQ(stats.highWater, 3U);
    // Nothing here blocked, so nothing was timed.
    EXPECT_EQ(stats.producerWaitSeconds, 0.0);
    EXPECT_EQ(stats.consumerWaitSeconds, 0.0);
}

TEST(BoundedBlockingQueue, FullQueueBlocksProducerUntilPop) {
    ExceptionDispatcher dispatcher;
    BoundedBlockingQueue<std::unique_ptr<int>> queue(dispatcher, 1);  // move-only items
    std::atomic<pid_t> blockingThread{0};
    std::atomic<bool> secondPushDone{false};
    std::thread producer([&] {
        EXPECT_TRUE(queue.push(std::make_unique<int>(1)));
        blockingThread = currentThreadId();
        EXPECT_TRUE(queue.push(std::make_unique<int>(2)));
        secondPushDone = true;
    });
    waitUntilAsleep(blockingThread);
    EXPECT_FALSE(secondPushDone.load());
    const auto first = queue.pop();
    producer.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, 1);
    const auto second = queue.pop();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(**second, 2);

    const auto stats = queue.stats();
    EXPECT_EQ(stats.highWater, 1U);
    EXPECT_EQ(stats.pushes, 2U);
    EXPECT_EQ(stats.pops, 2U);
    EXPECT_GT(stats.producerWaitSeconds, 0.0);
    EXPECT_EQ(stats.consumerWaitSeconds, 0.0);
}

TEST(BoundedBlockingQueue, CloseWakesBlockedConsumerAndTimesItsWait) {
    ExceptionDispatcher dispatcher;
    BoundedBlockingQueue<int> queue(dispatcher, 2);
    std::atomic<pid_t> blockingThread{0};
    std::optional<int> result = 42;
    std::thread consumer([&] {
        blockingThread = currentThreadId();
        result = queue.pop();
    });
    waitUntilAsleep(blockingThread);
    queue.close();
    consumer.join();
    EXPECT_EQ(result, std::nullopt);
    EXPECT_GT(queue.stats().consumerWaitSeconds, 0.0);
    EXPECT_EQ(queue.stats().pops, 0U);
}

TEST(BoundedBlockingQueue, DispatchCancelsDropsItemsAndWakesProducers) {
    Tracked::alive = 0;
    ExceptionDispatcher dispatcher;
    BoundedBlockingQueue<Tracked> queue(dispatcher, 2);
    EXPECT_TRUE(queue.push(Tracked(1)));
    EXPECT_TRUE(queue.push(Tracked(2)));
    EXPECT_EQ(Tracked::alive.load(), 2);

    std::atomic<pid_t> blockingThread{0};
    std::atomic<int> blockedPushResult{-1};
    std::thread producer([&] {
        blockingThread = currentThreadId();
        blockedPushResult = queue.push(Tracked(3)) ? 1 : 0;
    });
    waitUntilAsleep(blockingThread);
    dispatcher.dispatch(std::make_exception_ptr(std::runtime_error("worker failed")));
    producer.join();

    EXPECT_EQ(blockedPushResult.load(), 0);
    EXPECT_EQ(Tracked::alive.load(), 0);  // stored items destroyed by the cancellation
    EXPECT_FALSE(queue.pop().has_value());
    EXPECT_FALSE(queue.push(Tracked(4)));
    EXPECT_EQ(queue.stats().pushes, 2U);
    EXPECT_EQ(queue.stats().pops, 0U);
}

TEST(BoundedBlockingQueue, QueueOfAFailedRunIsBornCancelled) {
    ExceptionDispatcher dispatcher;
    dispatcher.dispatch(std::make_exception_ptr(std::runtime_error("earlier failure")));
    BoundedBlockingQueue<int> queue(dispatcher, 1);
    EXPECT_FALSE(queue.push(1));
    EXPECT_FALSE(queue.pop().has_value());  // would block for ever if not cancelled
    EXPECT_EQ(queue.stats().pushes, 0U);
}

TEST(BoundedBlockingQueue, KeepsArrivalOrderAcrossProducersAndConsumers) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kPerProducer = 3000;
    ExceptionDispatcher dispatcher;
    BoundedBlockingQueue<std::pair<int, int>> queue(dispatcher, 8);

    std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            while (auto item = queue.pop()) {
                received[c].push_back(*item);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                ASSERT_TRUE(queue.push({p, i}));
            }
        });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    queue.close();
    for (std::thread& t : consumers) {
        t.join();
    }

    // Each consumer sees every producer's items in the order they were pushed.
    std::vector<int> countPerProducer(kProducers, 0);
    for (const auto& items : received) {
        std::vector<int> lastSeen(kProducers, -1);
        for (const auto& [producer, sequence] : items) {
            EXPECT_GT(sequence, lastSeen[producer]);
            lastSeen[producer] = sequence;
            ++countPerProducer[producer];
        }
    }
    for (int p = 0; p < kProducers; ++p) {
        EXPECT_EQ(countPerProducer[p], kPerProducer);
    }
    const auto stats = queue.stats();
    EXPECT_EQ(stats.pushes, static_cast<std::uint64_t>(kProducers * kPerProducer));
    EXPECT_EQ(stats.pops, stats.pushes);
    EXPECT_LE(stats.highWater, 8U);
    EXPECT_GE(stats.highWater, 1U);
}

TEST(ExceptionDispatcher, FirstExceptionWinsAndTargetsAreCancelledOnce) {
    std::vector<int> log;
    RecordingTarget first(log, 1);
    RecordingTarget second(log, 2);
    ExceptionDispatcher dispatcher;
    dispatcher.registerTarget(first);
    dispatcher.registerTarget(second);
    dispatcher.registerTarget(first);  // kept once

    EXPECT_FALSE(dispatcher.failed());
    EXPECT_NO_THROW(dispatcher.rethrowIfFailed());
    dispatcher.dispatch(std::make_exception_ptr(std::runtime_error("first")));
    dispatcher.dispatch(std::make_exception_ptr(std::logic_error("second")));
    EXPECT_TRUE(dispatcher.failed());
    EXPECT_EQ(log, (std::vector<int>{1, 2}));

    for (int call = 0; call < 2; ++call) {
        try {
            dispatcher.rethrowIfFailed();
            FAIL() << "no rethrow";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "first");
        }
    }
    dispatcher.unregisterTarget(second);
    dispatcher.unregisterTarget(second);  // not registered any more: ignored
}

TEST(ExceptionDispatcher, EmptyDispatchesChangeNothing) {
    std::vector<int> log;
    RecordingTarget target(log, 1);
    ExceptionDispatcher dispatcher;
    dispatcher.registerTarget(target);
    dispatcher.dispatch();  // no exception being handled
    dispatcher.dispatch(std::exception_ptr());
    EXPECT_FALSE(dispatcher.failed());
    EXPECT_NO_THROW(dispatcher.rethrowIfFailed());
    EXPECT_TRUE(log.empty());
    dispatcher.unregisterTarget(target);
}

TEST(ExceptionDispatcher, DispatchInsideAHandlerRecordsTheCurrentException) {
    ExceptionDispatcher dispatcher;
    try {
        throw std::out_of_range("index 9");
    } catch (...) {
        dispatcher.dispatch();
    }
    EXPECT_TRUE(dispatcher.failed());
    EXPECT_THROW(dispatcher.rethrowIfFailed(), std::out_of_range);
}

TEST(ExceptionDispatcher, RegistrationAfterFailureCancelsEveryTime) {
    std::vector<int> log;
    RecordingTarget late(log, 7);
    RecordingTarget gone(log, 8);
    ExceptionDispatcher dispatcher;
    dispatcher.registerTarget(gone);
    dispatcher.unregisterTarget(gone);
    dispatcher.dispatch(std::make_exception_ptr(CooperativeCancellationError()));
    EXPECT_EQ(gone.cancels, 0);  // unregistered targets are left alone
    dispatcher.registerTarget(late);
    dispatcher.registerTarget(late);
    EXPECT_EQ(late.cancels, 2);
    dispatcher.dispatch(std::make_exception_ptr(std::runtime_error("again")));
    EXPECT_EQ(late.cancels, 2);
    dispatcher.unregisterTarget(late);
}

TEST(ExceptionDispatcher, DestroyedQueueIsNoLongerCancelled) {
    std::vector<int> log;
    RecordingTarget after(log, 2);
    ExceptionDispatcher dispatcher;
    { BoundedBlockingQueue<int> queue(dispatcher, 3); }
    dispatcher.registerTarget(after);
    dispatcher.dispatch(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_EQ(log, (std::vector<int>{2}));
    dispatcher.unregisterTarget(after);
}

TEST(ExceptionDispatcher, ConcurrentFailuresStoreExactlyOne) {
    for (int round = 0; round < 20; ++round) {
        std::vector<int> log;
        RecordingTarget target(log, 1);
        ExceptionDispatcher dispatcher;
        dispatcher.registerTarget(target);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                try {
                    throw std::runtime_error("thread " + std::to_string(t));
                } catch (...) {
                    dispatcher.dispatch();
                }
            });
        }
        go = true;
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(target.cancels, 1);
        std::string firstText;
        std::string secondText;
        try {
            dispatcher.rethrowIfFailed();
        } catch (const std::runtime_error& error) {
            firstText = error.what();
        }
        try {
            dispatcher.rethrowIfFailed();
        } catch (const std::runtime_error& error) {
            secondText = error.what();
        }
        EXPECT_EQ(firstText.rfind("thread ", 0), 0U);
        EXPECT_EQ(firstText, secondText);
        dispatcher.unregisterTarget(target);
    }
}

// The cancellation pattern of multi-threaded operations: a stop callback
// dispatches a pre-made CooperativeCancellationError so that every thread
// blocked on a queue wakes at once.
TEST(CooperativeCancellation, StopRequestWakesEveryBlockedThread) {
    ExceptionDispatcher dispatcher;
    BoundedBlockingQueue<int> full(dispatcher, 1);
    BoundedBlockingQueue<int> empty(dispatcher, 1);
    ASSERT_TRUE(full.push(0));

    std::stop_source stopSource;
    const std::exception_ptr cancellation = std::make_exception_ptr(CooperativeCancellationError());
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    onStop.emplace(stopSource.get_token(), std::function<void()>([&] { dispatcher.dispatch(cancellation); }));

    std::atomic<int> ready{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            try {
                ++ready;
                if (!full.push(1)) {
                    ++woken;
                }
            } catch (...) {
                dispatcher.dispatch();
            }
        });
        threads.emplace_back([&] {
            try {
                ++ready;
                if (!empty.pop().has_value()) {
                    ++woken;
                }
            } catch (...) {
                dispatcher.dispatch();
            }
        });
    }
    while (ready.load() < 4) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);  // let it reach the wait
    stopSource.request_stop();
    for (std::thread& t : threads) {
        t.join();
    }
    onStop.reset();
    EXPECT_EQ(woken.load(), 4);
    try {
        dispatcher.rethrowIfFailed();
        FAIL() << "no cancellation";
    } catch (const CooperativeCancellationError& error) {
        EXPECT_STREQ(error.what(), "processing canceled");
    }
}

TEST(CooperativeCancellation, ErrorCarriesTheFixedText) {
    const CooperativeCancellationError error;
    const std::runtime_error& base = error;
    EXPECT_STREQ(base.what(), "processing canceled");
}

}  // namespace
