#pragma once

// Indexed jobs, on an OpenMP team or on plain threads.
//
// Deterministic indexed work on an OpenMP team. Jobs 0 .. job_count - 1 each
// run exactly once and must write only what their own index owns; callers
// read those per-index slots afterwards in index order, so results never
// depend on the number of threads or on scheduling.

#include <cstddef>
#include <functional>

namespace kestrivan::algorithms::sfm {

// Runs `job(index)` for every index on at most `maximum_workers` threads
// (never more than there are jobs) and returns the number of threads the
// runtime actually granted (1 when there are no jobs). The indices are split
// into contiguous blocks over the granted team, each run in ascending order,
// so a runtime that grants fewer threads than asked (a thread limit, dynamic
// teams, a call inside another parallel region) loses no work.
//
// A throwing job cancels nothing: every job runs, then the exception of the
// lowest failing index is rethrown, whatever the timing. Requires
// maximum_workers >= 1 and job_count within the signed 64-bit range (runtime
// check).
int runBoundedIndexedOpenMpJobs(std::size_t job_count,
                                int maximum_workers,
                                const std::function<void(std::size_t)>& job);


// Runs job(0) .. job(job_count - 1) on min(job_count, worker_budget) plain
// threads that claim slots from one atomic counter; with one worker the
// slots run in order on the calling thread and the first failure ends the
// run. With several workers every slot runs even when some fail, and the
// first exception a worker caught is rethrown after all threads have joined
// (which one, when several slots fail, depends on timing). worker_budget must
// be at least 1 (runtime check).
void runIndexedCandidateJobs(std::size_t job_count,
                             std::size_t worker_budget,
                             const std::function<void(std::size_t)>& job);

}  // namespace kestrivan::algorithms::sfm
