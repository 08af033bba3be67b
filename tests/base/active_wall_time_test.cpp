#include "base/time/active_wall_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using kestrivan::base::time::ActiveWallTime;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

TEST(ActiveWallTime, FreshObjectReportsZero) {
    const ActiveWallTime time;
    EXPECT_EQ(time.seconds(), 0.0);
}

TEST(ActiveWallTime, LeaveWithoutEnterFailsAndChangesNothing) {
    ActiveWallTime time;
    try {
        time.leave();
        FAIL() << "leave without enter passed";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "active_ > 0U");
        EXPECT_EQ(error.code(), 37213103604102640ULL);
        EXPECT_EQ(error.file(), "source/base/time/active_wall_time.h");
        EXPECT_EQ(error.function(), "leave");
        EXPECT_EQ(error.message(), "0");
    }
    // Still balanced and usable; the mutex was released on the way out.
    EXPECT_EQ(time.seconds(), 0.0);
    time.enter();
    time.leave();
    EXPECT_GE(time.seconds(), 0.0);
}

TEST(ActiveWallTime, ReadingWhileActiveIsABrokenInvariant) {
    ActiveWallTime time;
    time.enter();
    time.enter();
    try {
        (void)time.seconds();
        FAIL() << "seconds while active passed";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "active_ == 0U");
        EXPECT_EQ(error.code(), 40913103604102674ULL);
        EXPECT_EQ(error.function(), "seconds");
        EXPECT_EQ(error.message(), "2");
    }
    time.leave();
    EXPECT_THROW((void)time.seconds(), RuntimeAssertError);
    time.leave();
    EXPECT_NO_THROW((void)time.seconds());
}

// The bounds come from time stamps taken around each call, so the checks hold
// however long the sleeps really last on a loaded machine.
TEST(ActiveWallTime, OverlappingIntervalsCountOnce) {
    ActiveWallTime time;
    const auto beforeFirstEnter = Clock::now();
    time.enter();  // interval A
    const auto afterFirstEnter = Clock::now();
    pause(30);
    time.enter();  // interval B, nested like a second thread
    pause(30);
    time.leave();  // A ends; B still open
    pause(30);
    const auto beforeLastLeave = Clock::now();
    time.leave();  // B ends
    const auto afterLastLeave = Clock::now();

    const double measured = time.seconds();
    EXPECT_GE(measured, secondsBetween(afterFirstEnter, beforeLastLeave));
    EXPECT_LE(measured, secondsBetween(beforeFirstEnter, afterLastLeave));
}

TEST(ActiveWallTime, IdleGapsAreNotCounted) {
    ActiveWallTime time;
    double upperBound = 0.0;
    double lowerBound = 0.0;
    for (int period = 0; period < 2; ++period) {
        const auto beforeEnter = Clock::now();
        time.enter();
        const auto afterEnter = Clock::now();
        pause(20);
        const auto beforeLeave = Clock::now();
        time.leave();
        const auto afterLeave = Clock::now();
        lowerBound += secondsBetween(afterEnter, beforeLeave);
        upperBound += secondsBetween(beforeEnter, afterLeave);
        if (period == 0) {
            pause(60);  // idle gap
        }
    }
    EXPECT_GE(time.seconds(), lowerBound);
    EXPECT_LE(time.seconds(), upperBound);
}

TEST(ActiveWallTime, ManyThreadsShareOneClock) {
    ActiveWallTime time;
    std::atomic<bool> go{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 2000; ++i) {
                time.enter();
                time.leave();
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = secondsBetween(start, Clock::now());
    const double measured = time.seconds();  // fails if any enter/leave pair was lost
    EXPECT_GE(measured, 0.0);
    EXPECT_LE(measured, elapsed);  // a union of intervals, never a sum beyond wall time
}

}  // namespace
