#pragma once

// The report of every complete bundle adjustment of the incremental engine,
// whatever its trigger and outcome. The engine keeps the latest one, lists
// the periodic and stall-recovery ones in its result and hands the final one
// to the caller, who judges the alignment by it.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_names.h"

namespace kestrivan::algorithms::sfm {

// What the final tie-point filter did, as the final report keeps it. The
// four id lists are ascending without repeats.
struct IncrementalFinalTiePointFilterCounters {
    std::uint64_t input_points = 0;
    std::uint64_t output_points = 0;
    std::uint64_t removed_points = 0;
    std::uint64_t input_observations = 0;
    std::uint64_t retained_support_observations = 0;
    std::uint64_t excluded_observations = 0;
    std::uint64_t removed_point_observations = 0;
    std::uint64_t points_with_excluded_observations = 0;
    std::uint64_t candidate_seeds = 0;
    std::uint64_t eligible_pair_seeds = 0;
    std::uint64_t selected_pair_seeds = 0;
    std::uint64_t points_with_sampled_pair_seeds = 0;
    std::uint64_t stable_candidate_seeds = 0;
    std::uint64_t restored_points = 0;
    std::uint64_t lost_vs_previous_policy_points = 0;
    std::uint64_t removed_no_stable_support_points = 0;
    std::uint64_t removed_low_angle_support_points = 0;
    std::vector<std::int32_t> retained_track_ids;
    std::vector<std::int32_t> removed_track_ids;
    std::vector<std::int32_t> restored_track_ids;
    std::vector<std::int32_t> updated_track_ids;
};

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
    std::string reason;  // reason code
    std::string requested_policy;
    std::string requested_free_dimensions;
    std::int32_t requested_linear_solver = 0;  // BaLinearSolver
    std::int32_t effective_linear_solver = 0;  // BaLinearSolver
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
    std::int32_t control_selection_tracks_before = 0;
    std::int32_t control_selection_tracks_after = 0;
    std::int64_t control_selection_projections_before = 0;
    std::int64_t control_selection_projections_after = 0;
    std::int32_t control_selection_over_budget_cameras = 0;
    std::int32_t control_selection_over_budget_cells = 0;
    std::vector<std::int32_t> selected_track_ids;
    std::int32_t passive_retriangulation_tracks = 0;
    std::int32_t passive_retriangulation_replaced_points = 0;
    std::int32_t passive_retriangulation_retained_points = 0;
    std::vector<std::int32_t> direct_ba_variable_track_ids;
    std::vector<std::int32_t> passive_retriangulated_track_ids;
    std::vector<std::int32_t> passive_retained_track_ids;
    std::vector<std::int32_t> final_ba_verified_track_ids;  // ascending, unique
    // Written into the run's final report by the end of the run only.
    std::int32_t terminal_restore_attempted_tracks = 0;
    std::int32_t terminal_restore_accepted_tracks = 0;
    IncrementalFinalTiePointFilterCounters final_tie_point_filter;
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
    std::int32_t training_tracks = 0;
    std::int32_t held_out_tracks = 0;
    std::int32_t training_observations = 0;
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

}  // namespace kestrivan::algorithms::sfm
