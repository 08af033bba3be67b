#pragma once

// The trial of a posed camera in the incremental engine: the reconstruction
// is snapshotted, the camera is added, tracks are (re-)triangulated and
// merged, a local bundle adjustment refines the neighbourhood, and the
// admission decides from that adjustment (cost spike, gauge, cameras behind,
// rotation change, pairwise geometry) whether the camera stays. A rejected
// camera is rolled back to the snapshot, leaving the state as it was.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/hierarchical_sfm_seed.h"
#include "algorithms/sfm/incremental_sfm_engine_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "algorithms/sfm/staged_ba.h"

namespace kestrivan::algorithms::sfm {

// Trial settings the engine configuration does not carry.
struct CameraTrialSettings {
    // Proof runs: accept a failing camera while fewer cameras than this are
    // registered (0: never).
    std::int32_t diagnostic_bypass_until_registered = 0;
    // Proof runs: accept every failing camera.
    bool diagnostic_force_accept = false;
    // Ladder-like runs re-triangulate only the tracks of the new image.
    bool ladder_affected_track_retriangulation = false;
};

// A local adjustment cost as its summary shows it: "%f" cut to 8
// characters, but never inside the integer part (123456789.0 reads
// "123456789", not "12345678").
std::string localBaCostText(double value);

// The pre-trial snapshot of cameras, points, stale tracks and calibrations;
// replaces any earlier one.
void takeCameraTrialSnapshot(IncrementalSfmEngineState& state);

// Restores the snapshot (which must exist: runtime check) and rebuilds the
// triangulated track ids from the restored points. The snapshot stays.
void rollbackCameraTrial(IncrementalSfmEngineState& state);

// New points replace the points of their tracks (which leave the stale set)
// and new tracks join; the result ascends by track id.
void mergeRetriangulationLifecycle(IncrementalSfmEngineState& state, const std::vector<TriangulatedPoint>& new_points);

// Commits the points a unified insertion of `new_img` triangulated for
// itself: a stale track's point is replaced (reactivated), any other
// existing point is kept, new tracks join in track order. Writes the
// transaction line; returns the number of points inserted.
std::int32_t commitTransactionLocalPoints(IncrementalSfmEngineState& state,
                                          std::int32_t new_img,
                                          const std::vector<TriangulatedPoint>& committable);

// Triangulates after `new_img` was appended (frame calibrations of the
// current groups), merges, records the triangulated ids and writes the
// update line. Returns the triangulation result.
TriangulationGrowthResult runTrialTriangulation(IncrementalSfmEngineState& state,
                                                std::int32_t new_img,
                                                const CameraTrialSettings& settings);

// The local bundle adjustment around `new_img` on copies of the state: the
// first seed camera stays fixed when in scope, and the frame calibrations
// are the current ones of the calibration groups (the adjustment must see
// the intrinsics the points were triangulated with). Appends its summary to
// the run's BA summaries; changes nothing else.
LocalBundleAdjustmentReport runTrialLocalBundleAdjustment(IncrementalSfmEngineState& state, std::int32_t new_img);

// The admission record of a trial as reset and filled by the checks.
struct CameraAdmissionVerdict {
    IncrementalCameraAdmissionRecord record;
    std::string pairwise_reason;
    double cost_per_observation = 0.0;
    // The cost per observation may become the next baseline: the adjustment
    // ran and measured observations.
    bool baseline_update_allowed = false;
};

// Runs the pairwise check for a pose (camera-to-world pose numbers of the
// new camera).
using PairwiseConsistencyCheck = std::function<PairwisePoseConsistencyReport(const std::array<double, 7>&)>;

// The admission checks of one trial over the local adjustment's report. In
// phase 1 only the cost spike is judged; in phase 2 also the gauge, the
// cameras behind, the rotation change and (while nothing rejected yet) the
// pairwise geometry, run on the refined pose of the new camera
// (`pose_before_ba` when the adjustment returned none).
CameraAdmissionVerdict evaluateCameraAdmission(std::int32_t new_img,
                                               std::int32_t registration_phase,
                                               const LocalBundleAdjustmentReport& local_ba,
                                               double admission_baseline_cost,
                                               double admission_cost_spike_ratio,
                                               const std::array<double, 7>& pose_before_ba,
                                               const PairwiseConsistencyCheck& pairwise);

// The whole trial of `camera`; a rejected camera leaves the state as the
// trial found it (its warning added).
EngineCameraTrialOutcome tryCamera(IncrementalSfmEngineState& state,
                                   const RegisteredCamera& camera,
                                   const CameraTrialSettings& settings);

// Wires the PnP registration (prepare, attempt) and the camera trial into
// the engine's stages. The context lives as long as the stages; its last
// registration result stays readable for the step diagnostics.
struct EngineRegistrationStageContext {
    EngineRegistrationContext registration;
    CameraTrialSettings trial;
    RegistrationResult last_result;
};
void installRegistrationAndTrialStages(IncrementalSfmEngineStages& stages,
                                       std::shared_ptr<EngineRegistrationStageContext> context);

}  // namespace kestrivan::algorithms::sfm
