#pragma once

// Common bundle refinement of an insertion candidate's pose initializers:
// every initializer is refined in its own small bundle (one proposal each,
// run as bounded indexed OpenMP jobs), and the admissible proposal with the
// lowest robust cost per valid observation is selected. Also the bundle job
// of the candidate selection, which divides the thread budgets between the
// candidates refined at once and their proposal workers.

#include <cstddef>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/registered_camera.h"

namespace kestrivan::algorithms::sfm {

// Invalid evidence ends with its reason and no proposals. Otherwise the
// configuration and the evidence are checked (runtime checks: ranges of the
// configuration, at least one evidence track, distinct track ids, distinct
// registered image ids, an owner group for every active image), one proposal
// job runs per initializer (unavailable ones leave no proposal), and the
// proposals are kept in initializer order. With exactly two solved proposals
// the angle between their refined rotations and the distance of their
// centres relative to their baselines are recorded. The selection takes the
// first proposal of strictly lowest robust cost per valid observation among
// the admissible ones: solved, some valid observations, a pose information
// rank above 5, the valid, behind and numerical shares within the
// configured bounds (0, 1 and 1 without factor observations) and a finite
// median residual within its bound. The reason is
// "SHADOW_LOWEST_COMMON_ROBUST_COST", or
// "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL" when nothing is admissible. A failing
// proposal job's exception (the lowest failing initializer's) is rethrown
// after all jobs have run.
CameraInsertionBundleResult refineCameraInsertionInitializers(
    const CameraInsertionEvidence& evidence,
    const std::vector<CameraInsertionInitializer>& initializers,
    const std::vector<RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibrations,
    const CameraInsertionInitializerRefinementConfig& config);

// The comparison and selection steps of the refinement over the proposals
// already in `result` (the part after the jobs): sets the two refined
// hypothesis fields, `selected_proposal_index` and `reason` as described
// above.
void selectCameraInsertionBundleProposal(CameraInsertionBundleResult& result,
                                         const CameraInsertionInitializerRefinementConfig& config);

// The selection's bundle job `job`: refines candidate bundle_order[job] of
// `result` with the selection's refinement settings, giving it
// bundle_solver_threads_per_job solver threads and as many proposal workers
// as the total and BA budgets leave beside the concurrently running
// candidates (at least 1, at most its initializer count), and moves the
// outcome into the candidate's `bundle`. Writes nothing else, so jobs of
// different candidates may run at once. Runtime checks: the job and the
// candidate index in range, and bundle_worker_count x
// bundle_solver_threads_per_job between 1 and both budgets.
void runCameraInsertionBundleJob(std::size_t job,
                                 const std::vector<std::size_t>& bundle_order,
                                 const CameraInsertionSelectionConfig& config,
                                 CameraInsertionSelectionResult& result,
                                 const std::vector<RegisteredCamera>& registered,
                                 const CameraInsertionCalibrationState& calibrations);

}  // namespace kestrivan::algorithms::sfm
