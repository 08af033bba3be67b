#pragma once

// The one door of every complete bundle adjustment of the engine (periodic,
// stall recovery, final): the focal continuation policy, the choice between
// a joint rig solve inside a rig transaction and the independent complete
// adjustment, the complete-state observer before and after, and the report
// the caller gets. Either path replaces cameras, points and calibrations as
// a whole or leaves them untouched.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

// References into the engine state that one dispatch reads and changes.
struct CompleteStateDispatchContext {
    // Counts every dispatch of the run, disabled ones included.
    std::int32_t& complete_ba_sequence;
    const IncrementalSfmEngineConfig& config;
    // Null: nobody observes.
    const CompleteStateObserver* complete_state_observer = nullptr;
    std::int32_t accepted_camera_additions = 0;
    std::vector<RegisteredCamera>& registered_cams;
    std::vector<TriangulatedPoint>& points_3d_reg;
    CameraInsertionCalibrationState& insertion_calibrations;
    const std::optional<IncrementalFinalBaReport>& latest_complete_ba_report;
    const std::unordered_set<std::int32_t>& cameras_at_latest_complete_ba;
    const std::unordered_set<std::int32_t>& point_tracks_at_latest_complete_ba;
    // The run's rig transaction records; the rig lifecycle appends to them.
    const std::vector<IncrementalRigTransactionRecord>& rig_transactions;
    // Returns whether the rig transaction was applied.
    std::function<bool(const IncrementalRigLifecycleRequest&)> run_incremental_rig_lifecycle;
    const std::vector<FeatureTrack>& active_tracks;
    const KeypointMap& keypoints;
    const PinholeIntrinsics& default_intrinsics;
    const std::unordered_set<std::int32_t>& stale_track_ids;
};

// The context over an engine state; the sequence counter and the observer
// live with the caller.
CompleteStateDispatchContext makeCompleteStateDispatchContext(IncrementalSfmEngineState& state,
                                                              std::int32_t& complete_ba_sequence,
                                                              const CompleteStateObserver* observer);

// Distinct image assignments over every capture of the model (0 without a
// model).
std::int64_t countRigCaptureMembers(const RigModel* model);

// The dispatch stage of the engine's seam: every call builds the context
// over the engine state with the configuration's observer; the sequence
// counter is the stage's own, starting at 0 for each stage built.
decltype(IncrementalSfmEngineStages::dispatch_complete_state_ba) makeCompleteStateDispatchStage();

IncrementalFinalBaReport dispatchCompleteStateBa(CompleteStateDispatchContext& context,
                                                 CompleteBaTrigger trigger,
                                                 const IncrementalFinalBaConfig& options,
                                                 std::int32_t solver_threads,
                                                 std::int32_t configured_camera_interval);

}  // namespace kestrivan::algorithms::sfm
