#include "algorithms/sfm/indexed_parallel_jobs.h"

#include <omp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/rassert/rassert.h"
#include "rassert_capture.h"

// These tests also run under OMP_NUM_THREADS 1, 3 and 8, and under a thread
// limit and dynamic teams (see tests/CMakeLists.txt); the runner's requested
// team must win over the default team size, and a smaller granted team must
// lose no job.

namespace kestrivan::algorithms::sfm {
namespace {

// Which thread ran every job, and in which order each thread ran its jobs.
struct JobLog {
    explicit JobLog(std::size_t jobs) : runs(jobs), thread(jobs, -1), stamp(jobs, 0) {}

    void record(std::size_t index) {
        runs[index].fetch_add(1);
        const int t = omp_get_thread_num();
        thread[index] = t;
        // Each thread counts only its own jobs.
        stamp[index] = ++counters[static_cast<std::size_t>(t)].value;
    }

    // Per thread number, its job indices in the order it ran them.
    std::map<int, std::vector<std::size_t>> blocks() const {
        std::map<int, std::vector<std::pair<std::uint64_t, std::size_t>>> stamped;
        for (std::size_t index = 0; index < thread.size(); ++index) {
            stamped[thread[index]].push_back({stamp[index], index});
        }
        std::map<int, std::vector<std::size_t>> result;
        for (auto& [t, jobs] : stamped) {
            std::sort(jobs.begin(), jobs.end());
            for (const auto& job : jobs) {
                result[t].push_back(job.second);
            }
        }
        return result;
    }

    struct alignas(64) Counter {
        std::uint64_t value = 0;
    };
    std::vector<std::atomic<int>> runs;
    std::vector<int> thread;
    std::vector<std::uint64_t> stamp;
    Counter counters[64];
};

std::vector<std::size_t> range(std::size_t begin, std::size_t end) {
    std::vector<std::size_t> result;
    for (std::size_t i = begin; i < end; ++i) {
        result.push_back(i);
    }
    return result;
}

TEST(BoundedIndexedOpenMpJobs, ContiguousBlocksOfTheRequestedTeam) {
    if (omp_get_dynamic() || omp_get_thread_limit() < 8) {
        GTEST_SKIP() << "this OpenMP environment may grant smaller teams than requested";
    }
    const struct {
        std::size_t jobs;
        int maximum_workers;
        int team;
        std::map<int, std::vector<std::size_t>> blocks;
    } cases[] = {
        {1, 8, 1, {{0, {0}}}},
        {3, 8, 3, {{0, {0}}, {1, {1}}, {2, {2}}}},
        {2, 2, 2, {{0, {0}}, {1, {1}}}},
        {5, 2, 2, {{0, {0, 1, 2}}, {1, {3, 4}}}},
        {10, 4, 4, {{0, {0, 1, 2}}, {1, {3, 4, 5}}, {2, {6, 7}}, {3, {8, 9}}}},
        {9, 3, 3, {{0, range(0, 3)}, {1, range(3, 6)}, {2, range(6, 9)}}},
        {7, 1, 1, {{0, range(0, 7)}}},
        {17, 8, 8,
         {{0, {0, 1, 2}}, {1, {3, 4}}, {2, {5, 6}}, {3, {7, 8}}, {4, {9, 10}}, {5, {11, 12}}, {6, {13, 14}},
          {7, {15, 16}}}},
    };
    for (const auto& c : cases) {
        JobLog log(c.jobs);
        const int team =
            runBoundedIndexedOpenMpJobs(c.jobs, c.maximum_workers, [&log](std::size_t i) { log.record(i); });
        EXPECT_EQ(team, c.team) << c.jobs << " jobs, " << c.maximum_workers << " workers";
        EXPECT_EQ(log.blocks(), c.blocks) << c.jobs << " jobs, " << c.maximum_workers << " workers";
    }
}

// Whatever team the runtime grants (here and under the thread-limit and
// dynamic-team runs): every job exactly once, each thread a contiguous
// ascending block, lower threads lower blocks, sizes differing by at most one
// with the larger blocks first.
TEST(BoundedIndexedOpenMpJobs, EveryJobRunsOnceInBlocksOfTheGrantedTeam) {
    for (const std::size_t jobs : {1U, 2U, 7U, 64U, 1001U}) {
        for (const int workers : {1, 2, 3, 8, 64}) {
            JobLog log(jobs);
            const int team = runBoundedIndexedOpenMpJobs(jobs, workers, [&log](std::size_t i) { log.record(i); });
            ASSERT_GE(team, 1);
            EXPECT_LE(team, std::min(static_cast<int>(jobs), workers));
            for (std::size_t i = 0; i < jobs; ++i) {
                ASSERT_EQ(log.runs[i].load(), 1) << "job " << i << " of " << jobs << " on " << workers;
                EXPECT_LT(log.thread[i], team);
            }
            std::size_t next = 0;
            std::size_t previous_size = std::numeric_limits<std::size_t>::max();
            for (const auto& [t, block] : log.blocks()) {
                EXPECT_EQ(block, range(next, next + block.size())) << "thread " << t;
                EXPECT_LE(block.size(), previous_size) << "thread " << t;
                if (previous_size != std::numeric_limits<std::size_t>::max()) {
                    EXPECT_LE(previous_size - block.size(), 1U) << "thread " << t;
                }
                previous_size = block.size();
                next += block.size();
            }
            EXPECT_EQ(next, jobs);
        }
    }
}

// Inside another parallel region without nested parallelism the runtime
// grants one thread; every job must still run, in order.
TEST(BoundedIndexedOpenMpJobs, NestedRegionGrantsOneThreadAndLosesNoJob) {
    const int previous_levels = omp_get_max_active_levels();
    omp_set_max_active_levels(1);
    constexpr std::size_t kJobs = 10;
    std::vector<std::vector<int>> runs(2, std::vector<int>(kJobs, 0));
    std::vector<std::vector<std::size_t>> order(2);
    int teams[2] = {0, 0};
#pragma omp parallel num_threads(2)
    {
        const auto outer = static_cast<std::size_t>(omp_get_thread_num());
        teams[outer] = runBoundedIndexedOpenMpJobs(kJobs, 4, [&](std::size_t i) {
            ++runs[outer][i];
            order[outer].push_back(i);
        });
    }
    omp_set_max_active_levels(previous_levels);
    for (std::size_t outer = 0; outer < 2; ++outer) {
        // The outer region itself may have been granted one thread.
        if (teams[outer] == 0) {
            continue;
        }
        EXPECT_EQ(teams[outer], 1);
        EXPECT_EQ(runs[outer], std::vector<int>(kJobs, 1));
        EXPECT_EQ(order[outer], range(0, kJobs));
    }
}

TEST(BoundedIndexedOpenMpJobs, NoJobsRunNothingOnOneThread) {
    int calls = 0;
    EXPECT_EQ(runBoundedIndexedOpenMpJobs(0, 8, [&calls](std::size_t) { ++calls; }), 1);
    EXPECT_EQ(calls, 0);
}

TEST(BoundedIndexedOpenMpJobs, LowestFailingJobIsRethrownAfterEveryJobRan) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::size_t jobs;
        int workers;
        std::vector<std::size_t> failing;
        std::size_t slow;  // this job waits before it throws, so a higher failure comes first in time
    } cases[] = {
        {"one worker, jobs 2 and 0", 3, 1, {2, 0}, 99},
        {"different threads, the lower one late", 10, 4, {7, 2}, 2},
        {"one thread's two failures", 10, 4, {4, 5}, 99},
        {"last job", 10, 4, {9}, 99},
        {"every job", 6, 3, {0, 1, 2, 3, 4, 5}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> runs(c.jobs);
        const auto fails = [&c](std::size_t i) {
            return std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
        };
        const std::size_t lowest = *std::min_element(c.failing.begin(), c.failing.end());
        try {
            runBoundedIndexedOpenMpJobs(c.jobs, c.workers, [&](std::size_t i) {
                runs[i].fetch_add(1);
                if (!fails(i)) {
                    return;
                }
                if (i == c.slow) {
                    std::this_thread::sleep_for(50ms);
                }
                // The type of the lowest failure differs from the others, so
                // a rethrow must keep the type.
                if (i == lowest) {
                    throw std::invalid_argument("job " + std::to_string(i));
                }
                throw std::runtime_error("job " + std::to_string(i));
            });
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "job " + std::to_string(lowest)) << c.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
        for (std::size_t i = 0; i < c.jobs; ++i) {
            EXPECT_EQ(runs[i].load(), 1) << c.name << ": job " << i;
        }
    }
}

TEST(BoundedIndexedOpenMpJobs, RuntimeChecksOfAJobReachTheCaller) {
    try {
        runBoundedIndexedOpenMpJobs(4, 2, [](std::size_t i) { RASSERT(i != 1, i); });
        ADD_FAILURE() << "nothing thrown";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "i != 1");
        EXPECT_EQ(error.message(), "1");
    }
}

TEST(BoundedIndexedOpenMpJobs, PreconditionsAreRuntimeChecks) {
    const struct {
        const char* name;
        std::size_t jobs;
        int workers;
        std::string message;
    } cases[] = {
        {"no workers", 3, 0, "0 3"},
        {"negative workers", 0, -2, "-2 0"},
        {"jobs beyond the signed range", static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) + 1U, 4,
         "4 9223372036854775808"},
    };
    for (const auto& c : cases) {
        bool ran = false;
        try {
            runBoundedIndexedOpenMpJobs(c.jobs, c.workers, [&ran](std::size_t) { ran = true; });
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const base::rassert::RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(),
                      "maximum_workers >= 1 && job_count <= static_cast<std::size_t>( "
                      "std::numeric_limits<std::int64_t>::max())")
                << c.name;
            EXPECT_EQ(error.function(), "runBoundedIndexedOpenMpJobs") << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
        EXPECT_FALSE(ran) << c.name;
    }
}

TEST(IndexedCandidateJobsTest, EverySlotRunsOnceWithinTheBudget) {
    struct Case {
        std::size_t jobs;
        std::size_t budget;
    };
    const Case cases[] = {{0, 4}, {1, 8}, {5, 1}, {3, 8}, {40, 3}, {100, 8}};
    for (const Case& c : cases) {
        std::vector<std::atomic<int>> runs(c.jobs);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        runIndexedCandidateJobs(c.jobs, c.budget, [&](std::size_t slot) {
            runs[slot].fetch_add(1);
            const std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t slot = 0; slot < c.jobs; ++slot) {
            EXPECT_EQ(runs[slot].load(), 1) << c.jobs << " jobs, budget " << c.budget << ", slot " << slot;
        }
        EXPECT_LE(threads.size(), std::min(c.jobs, c.budget));
        if (std::min(c.jobs, c.budget) == 1U) {
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
    EXPECT_EQ(testing::failedCondition([] { runIndexedCandidateJobs(3, 0, [](std::size_t) {}); }), "worker_budget >= 1U");
}

TEST(IndexedCandidateJobsTest, OneWorkerRunsInOrderAndStopsAtTheFirstFailure) {
    std::vector<std::size_t> order;
    EXPECT_THROW(runIndexedCandidateJobs(6, 1,
                                         [&](std::size_t slot) {
                                             order.push_back(slot);
                                             if (slot == 2) {
                                                 throw std::runtime_error("slot 2");
                                             }
                                         }),
                 std::runtime_error);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(IndexedCandidateJobsTest, SeveralWorkersRunEverySlotAndRethrowOneFailure) {
    std::vector<std::atomic<int>> runs(50);
    std::string caught;
    try {
        runIndexedCandidateJobs(50, 4, [&](std::size_t slot) {
            runs[slot].fetch_add(1);
            if (slot == 7 || slot == 31) {
                throw std::runtime_error("slot " + std::to_string(slot));
            }
        });
    } catch (const std::runtime_error& error) {
        caught = error.what();
    }
    EXPECT_TRUE(caught == "slot 7" || caught == "slot 31") << caught;
    for (std::size_t slot = 0; slot < runs.size(); ++slot) {
        EXPECT_EQ(runs[slot].load(), 1) << slot;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
