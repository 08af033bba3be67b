#include "algorithms/sfm/indexed_parallel_jobs.h"

#include <omp.h>

#include <algorithm>
#include <thread>
#include <mutex>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

// One per requested thread, on its own cache line: only its thread writes it.
struct alignas(64) FailureSlot {
    std::size_t first_failed_job = std::numeric_limits<std::size_t>::max();
    std::exception_ptr error;
};

}  // namespace

int runBoundedIndexedOpenMpJobs(std::size_t job_count,
                                int maximum_workers,
                                const std::function<void(std::size_t)>& job) {
    RASSERT(maximum_workers >= 1 &&
                job_count <= static_cast<std::size_t>( std::numeric_limits<std::int64_t>::max()),
            maximum_workers, job_count);
    if (job_count == 0) {
        return 1;
    }
    const int requested =
        static_cast<int>(std::min(job_count, static_cast<std::size_t>(maximum_workers)));
    std::vector<FailureSlot> slots(static_cast<std::size_t>(requested));
    int granted = 1;
#pragma omp parallel num_threads(requested)
    {
#pragma omp single
        granted = omp_get_num_threads();
        // The implicit barrier of `single` publishes `granted`. The split
        // follows the team the runtime gave, not the one asked for: threads
        // that were never started must not own a block.
        const auto team = static_cast<std::size_t>(granted);
        const auto thread = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t base = job_count / team;
        const std::size_t rest = job_count % team;
        const std::size_t begin = thread * base + std::min(thread, rest);
        const std::size_t end = begin + base + (thread < rest ? 1U : 0U);
        FailureSlot& slot = slots[thread];
        for (std::size_t index = begin; index < end; ++index) {
            try {
                job(index);
            } catch (...) {
                // Ascending indices: the first failure of this thread is its
                // lowest.
                if (index < slot.first_failed_job) {
                    slot.first_failed_job = index;
                    slot.error = std::current_exception();
                }
            }
        }
    }
    const auto lowest = std::min_element(slots.begin(), slots.end(), [](const FailureSlot& a, const FailureSlot& b) {
        return a.first_failed_job < b.first_failed_job;
    });
    if (lowest->error) {
        std::rethrow_exception(lowest->error);
    }
    return granted;
}

void runIndexedCandidateJobs(std::size_t job_count,
                             std::size_t worker_budget,
                             const std::function<void(std::size_t)>& job) {
    RASSERT(worker_budget >= 1U, worker_budget);
    if (job_count == 0U) {
        return;
    }
    const std::size_t workers = std::min(job_count, worker_budget);
    if (workers == 1U) {
        for (std::size_t slot = 0; slot < job_count; ++slot) {
            job(slot);
        }
        return;
    }

    std::atomic<std::size_t> next_slot{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto body = [&] {
        while (true) {
            const std::size_t slot = next_slot.fetch_add(1U);
            if (slot >= job_count) {
                return;
            }
            try {
                job(slot);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads.emplace_back(body);
        }
    } catch (...) {
        // The threads already running finish every remaining slot before the
        // start error leaves.
        for (std::thread& thread : threads) {
            thread.join();
        }
        throw;
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace kestrivan::algorithms::sfm
