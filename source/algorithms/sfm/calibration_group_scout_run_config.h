#pragma once

// What the calibration scouts and the camera alignment runner share: the
// incremental configuration every scout trial starts from, the one place
// where an accepted scout result changes a calibration group, and the solver
// thread count of the scout's core8 refinement.

#include <cstdint>

#include "algorithms/sfm/incremental_sfm.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

// The "standalone_quality_v5" configuration for the budget (>= 1, runtime
// check), with the track working set in ordered original ids.
IncrementalSfmConfig makeCalibrationScoutRunConfig(std::int32_t total_thread_budget);

// Replaces the whole calibration of group `group_id`. The state must not be
// null, the group must exist and keep its projection and image size (runtime
// checks; the state is unchanged then). Values are not judged here.
void applyCalibrationGroupScoutRefinement(SfmCalibrationState* calibration_state,
                                          std::int32_t group_id,
                                          const MetashapeFrameCalibration& refined_calibration);

// min(total_thread_budget, 16); the budget must be at least 1.
std::int32_t productionCalibrationScoutCore8SolverThreads(std::int32_t total_thread_budget);

}  // namespace kestrivan::algorithms::sfm
