#pragma once

// The incremental structure-from-motion engine: from two or more seed
// cameras and their points it registers further images one accepted camera
// at a time, refines the reconstruction by local, periodic and final
// complete bundle adjustments, filters the final tie points and returns the
// cameras, points, calibrations and a record of the run. Every broken
// invariant raises a runtime assertion error and the run returns nothing.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/incremental_final_ba_report.h"
#include "algorithms/sfm/incremental_sfm_engine_config.h"
#include "algorithms/sfm/incremental_sfm_engine_names.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/rig_bundle_adjustment.h"
#include "algorithms/sfm/rig_calibration.h"
#include "algorithms/sfm/rig_capture_completion.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// One rig transaction of the run (rig lifecycle, capture completion).
struct IncrementalRigTransactionRecord {
    std::string trigger;
    bool attempted = false;
    bool applied = false;
    std::string reason;
    // The rig adjustment's whole report (its trigger is `trigger`).
    RigBundleAdjustmentReport report;
};

struct IncrementalSfmEngineResult {
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    std::vector<IncrementalSfmStepDiagnostic> step_diagnostics;  // one per accepted step
    std::vector<std::string> ba_summaries;                       // one line per adjustment or stage
    std::vector<std::string> warnings;                           // "WARN_" texts
    std::int32_t successful_registrations = 0;
    std::int32_t rounds = 0;  // registration rounds run
    std::int32_t complete_ba_count = 0;
    std::int32_t step_diagnostic_sequence = 0;
    std::int32_t registration_step_sequence = 0;
    double admission_baseline_cost = 0.0;
    CameraInsertionCalibrationState calibrations;
    // Every periodic (and pre-growth) complete adjustment, in order.
    std::vector<IncrementalFinalBaReport> periodic_complete_ba_reports;
    // Every full stall-recovery complete adjustment, in order.
    std::vector<IncrementalFinalBaReport> stall_recovery_complete_ba_reports;
    IncrementalFinalBaReport final_ba_report;  // trigger Final
    bool final_ba_reused_complete_state = false;
    std::vector<RigCalibrationState> rig_states;  // one per rig
    bool final_rig_contract_required = false;
    bool final_rig_contract_applied = false;
    std::string final_rig_contract_reason = "NOT_REQUIRED";
    std::vector<IncrementalRigTransactionRecord> rig_transactions;
    // Every valid capture completion proposal, in order; `engine_flag` marks
    // the committed ones.
    std::vector<RigCaptureCompletionProposal> rig_capture_proposals;
    std::vector<std::int32_t> stale_track_ids;     // ascending
    std::vector<std::int32_t> verified_track_ids;  // the final report's verified ids
    // Tracks promoted by online track reactivation, with their new ids.
    std::vector<FeatureTrack> reactivated_tracks;
};

// `tracks` are ordered by track id; `covis` spans image_count images. The
// seed vectors are taken over and come back as the result's cameras and
// points. Null or empty frame calibrations select the pinhole paths.
IncrementalSfmEngineResult runIncrementalSfmEngine(
    std::int32_t image_count,
    std::vector<RegisteredCamera> initial_cameras,
    std::vector<TriangulatedPoint> initial_points,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covis,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>* pinhole_calibrations,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* frame_calibrations,
    const PinholeIntrinsics& default_intrinsics,
    const IncrementalSfmEngineConfig& config);

}  // namespace kestrivan::algorithms::sfm
