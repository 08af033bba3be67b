#pragma once

// The report of one complete bundle adjustment of the incremental engine,
// whatever triggered it and however it ended, and the RESULT line that
// closes every such adjustment. The engine keeps the latest one and hands the
// final one to its result; `final_ba_verified_track_ids` lists the points
// that later steps trust as verified by that adjustment.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/incremental_sfm_engine.h"

namespace kestrivan::algorithms::sfm {

// Why a complete bundle adjustment runs.
enum class CompleteBaTrigger : std::int32_t {
    CalibrationScout = 0,  // "calibration_scout"
    Periodic = 1,          // "periodic"
    StallRecovery = 2,     // "stall_recovery"
    Final = 3,             // "final"
};

// The name above; "unknown" for any other value.
const char* toString(CompleteBaTrigger trigger) noexcept;

// Defaults are those of an adjustment that has not run; -1 marks a figure
// that no solve has filled.
struct IncrementalFinalBaReport {
    CompleteBaTrigger trigger = CompleteBaTrigger::Final;
    std::int32_t accepted_camera_additions = 0;
    std::int32_t configured_camera_interval = 0;
    bool enabled = true;
    bool attempted = false;
    bool solver_success = false;
    bool intrinsics_stage_attempted = false;
    bool intrinsics_stage_applied = false;
    bool applied = false;
    bool rolled_back = false;
    bool joint_rig_transaction = false;
    std::string state;   // "SKIPPED_DISABLED", "ROLLED_BACK" or "APPLIED"
    std::string reason;  // upper-snake reason code
    std::string requested_policy;           // "core8", "fixed" or "unknown"
    std::string requested_free_dimensions;  // comma-joined free intrinsics, or "none"
    ba::BaLinearSolverKind requested_linear_solver = ba::BaLinearSolverKind::SparseSchur;
    ba::BaLinearSolverKind effective_linear_solver = ba::BaLinearSolverKind::SparseSchur;
    std::int32_t dense_schur_maximum_independent_cameras = 0;
    bool bounded_dense_schur_selected = false;
    std::int32_t cameras = 0;
    std::int32_t points = 0;
    std::int32_t tracks = 0;
    std::int32_t observations = 0;
    std::int32_t calibration_groups = 0;
    std::int32_t target_projections_per_camera = 4000;
    BoundedTrackLifecycle bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;
    bool control_selection_enabled = true;
    bool control_selection_applied = false;
    std::uint64_t control_selection_camera_order_hash = 0;
    std::int32_t control_selection_input_tracks = 0;
    std::int32_t control_selection_selected_tracks = 0;
    std::int64_t control_selection_input_projections = 0;
    std::int64_t control_selection_selected_projections = 0;
    std::int32_t control_selection_over_budget_cameras = 0;
    std::int32_t control_selection_over_budget_cells = 0;
    std::vector<std::int32_t> selected_track_ids;  // ascending
    std::int32_t passive_retriangulation_tracks = 0;
    std::int32_t passive_retriangulation_replaced_points = 0;
    std::int32_t passive_retriangulation_retained_points = 0;
    std::vector<std::int32_t> direct_ba_variable_track_ids;
    std::vector<std::int32_t> passive_retriangulated_track_ids;
    std::vector<std::int32_t> passive_retained_track_ids;
    std::vector<std::int32_t> final_ba_verified_track_ids;  // ascending, unique; applied adjustments only
    // Written into the run's final report by the end of the run only.
    std::int32_t terminal_restore_attempted_tracks = 0;
    std::int32_t terminal_restore_accepted_tracks = 0;
    std::int32_t stages = 0;
    double cost_before = -1.0;
    double cost_after = -1.0;
    double seed_baseline_before = -1.0;
    double seed_baseline_after = -1.0;
    double camera_center_p95_movement = -1.0;
    double camera_rotation_p95_movement_deg = -1.0;
    double point_p95_movement = -1.0;
    double final_median_reprojection_px = -1.0;
    double final_p95_reprojection_px = -1.0;
    std::int32_t final_active_observations = 0;
    std::int32_t initial_gate_rejected_observations = 0;
    bool post_ba_three_sigma_refit_enabled = false;
    bool post_ba_three_sigma_refit_attempted = false;
    bool post_ba_three_sigma_refit_success = false;
    bool post_ba_three_sigma_refit_selected = false;
    std::int32_t post_ba_three_sigma_removed_observations = 0;
    std::string post_ba_three_sigma_reason;
    std::int32_t calibration_near_null_dimensions = 0;
    double calibration_max_abs_correlation = 0.0;
    double calibration_max_condition_proxy = 1.0;
    bool held_out_enabled = false;
    bool held_out_attempted = false;
    bool held_out_accepted = false;
    std::string held_out_reason;
    std::uint64_t held_out_seed = 0;
    std::int32_t held_out_stride = 0;
    std::uint64_t held_out_ordered_hash = 0;
    std::uint64_t held_out_canonical_hash = 0;
    std::int32_t held_out_training_tracks = 0;
    std::int32_t held_out_tracks = 0;
    std::int32_t held_out_training_observations = 0;
    std::int32_t held_out_observations = 0;
    std::int32_t held_out_valid_tracks_before = 0;
    std::int32_t held_out_valid_tracks_after = 0;
    std::int32_t held_out_common_valid_observations = 0;
    std::int32_t held_out_behind_before = 0;
    std::int32_t held_out_behind_after = 0;
    std::int32_t held_out_numerical_before = 0;
    std::int32_t held_out_numerical_after = 0;
    double held_out_median_px_before = -1.0;
    double held_out_median_px_after = -1.0;
    double held_out_p95_px_before = -1.0;
    double held_out_p95_px_after = -1.0;
    bool held_out_full_refit_applied = false;
    std::uint64_t held_out_retriangulated_points = 0;
    std::uint64_t held_out_retained_before_points = 0;
    double elapsed_ms = 0.0;
};

// Writes the "[incremental-final-ba] RESULT" line of `report` to standard
// output.
void logFinalBaResult(const IncrementalFinalBaReport& report);

}  // namespace kestrivan::algorithms::sfm
