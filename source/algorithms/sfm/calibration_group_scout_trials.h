#pragma once

// The three trial stages of the equidistant calibration scout and the coarse
// winner:
// 1. a coarse trial of every candidate on OpenMP workers;
// 2. a micro shadow (seed pair plus a few probes) of every candidate whose
//    seed succeeded, on the same number of workers;
// 3. dense shadows on the whole shadow domain for a short list of
//    finalists, on plain threads that share a thread budget, each finalist
//    with a solver team of its own.
// The dense results are ranked and the best is the coarse winner.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_context.h"

namespace kestrivan::algorithms::sfm {

// Dense finalists: the baseline first, then distinct focal scales in
// ranking order, then the rest of the ranking; a forced id replaces all but
// the baseline. `eligible` must be in scout ranking order.
std::vector<std::int32_t> calibrationScoutDenseShortlist(
    const std::vector<const EquidistantCalibrationCandidateReport*>& eligible,
    const EquidistantCalibrationCandidateReport& baseline,
    std::size_t maximum_candidates,
    std::int32_t forced_candidate_id,
    std::size_t candidate_count);

// Threads of the dense stage: min(finalists, budget) workers with
// max(1, budget / finalists) threads each.
struct CalibrationScoutDenseBudget {
    std::int32_t dense_workers = 1;
    std::int32_t dense_threads_per_finalist = 1;
};
CalibrationScoutDenseBudget calibrationScoutDenseBudget(std::size_t finalists, std::int32_t total_thread_budget);

// Runs every stage and marks the coarse winner; returns the refinement list
// (the coarse winner when refinement is enabled and the dense ranking is not
// empty). Exceptions of trials propagate after their stage has stopped.
std::vector<std::int32_t> runCalibrationScoutTrials(CalibrationScoutContext& context);

}  // namespace kestrivan::algorithms::sfm
