#include "algorithms/sfm/incremental_sfm_engine_final_ba_report.h"

#include <iostream>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {

void logFinalBaResult(const IncrementalFinalBaReport& r) {
    const auto flag = [](bool value) { return value ? 1 : 0; };
    SfmLogLine line(std::cout);
    line << "[incremental-final-ba] RESULT trigger=" << toString(r.trigger)
         << " accepted_camera_additions=" << r.accepted_camera_additions
         << " configured_camera_interval=" << r.configured_camera_interval << " state=" << r.state
         << " enabled=" << flag(r.enabled) << " attempted=" << flag(r.attempted)
         << " solver_success=" << flag(r.solver_success)
         << " intrinsics_stage_attempted=" << flag(r.intrinsics_stage_attempted)
         << " intrinsics_stage_applied=" << flag(r.intrinsics_stage_applied) << " applied=" << flag(r.applied)
         << " rolled_back=" << flag(r.rolled_back) << " joint_rig_transaction=" << flag(r.joint_rig_transaction)
         << " reason=" << r.reason;
    line << " cameras=" << r.cameras << " points=" << r.points << " tracks=" << r.tracks
         << " observations=" << r.observations << " calibration_groups=" << r.calibration_groups
         << " target_projections_per_camera=" << r.target_projections_per_camera
         << " bounded_track_lifecycle=" << toString(r.bounded_track_lifecycle);
    line << " control_selection_enabled=" << flag(r.control_selection_enabled)
         << " control_selection_applied=" << flag(r.control_selection_applied)
         << " control_selection_camera_order_hash=" << r.control_selection_camera_order_hash
         << " control_selection_tracks=" << r.control_selection_tracks_before << "->"
         << r.control_selection_tracks_after
         << " control_selection_projections=" << r.control_selection_projections_before << "->"
         << r.control_selection_projections_after
         << " control_selection_over_budget_cameras=" << r.control_selection_over_budget_cameras
         << " control_selection_over_budget_cells=" << r.control_selection_over_budget_cells;
    line << " passive_retriangulation_tracks=" << r.passive_retriangulation_tracks
         << " passive_retriangulation_points=" << r.passive_retriangulation_replaced_points << "/"
         << r.passive_retriangulation_retained_points
         << " direct_ba_variable_points=" << r.direct_ba_variable_track_ids.size()
         << " final_ba_verified_points=" << r.final_ba_verified_track_ids.size();
    line << " requested_policy=" << r.requested_policy << " requested_free_dimensions=" << r.requested_free_dimensions
         << " requested_linear_solver=" << ba::baLinearSolverKindName(static_cast<ba::BaLinearSolverKind>(r.requested_linear_solver))
         << " effective_linear_solver=" << ba::baLinearSolverKindName(static_cast<ba::BaLinearSolverKind>(r.effective_linear_solver))
         << " dense_schur_maximum_independent_cameras=" << r.dense_schur_maximum_independent_cameras
         << " bounded_dense_schur_selected=" << flag(r.bounded_dense_schur_selected);
    line << " stages=" << r.stages << " cost=" << r.cost_before << "->" << r.cost_after
         << " seed_baseline=" << r.seed_baseline_before << "->" << r.seed_baseline_after
         << " camera_center_p95_movement=" << r.camera_center_p95_movement
         << " camera_rotation_p95_movement_deg=" << r.camera_rotation_p95_movement_deg
         << " point_p95_movement=" << r.point_p95_movement
         << " final_median_reprojection_px=" << r.final_median_reprojection_px
         << " final_p95_reprojection_px=" << r.final_p95_reprojection_px
         << " final_active_observations=" << r.final_active_observations
         << " initial_gate_rejected_observations=" << r.initial_gate_rejected_observations;
    line << " post_ba_three_sigma_refit_enabled=" << flag(r.post_ba_three_sigma_refit_enabled)
         << " post_ba_three_sigma_refit_attempted=" << flag(r.post_ba_three_sigma_refit_attempted)
         << " post_ba_three_sigma_refit_success=" << flag(r.post_ba_three_sigma_refit_success)
         << " post_ba_three_sigma_refit_selected=" << flag(r.post_ba_three_sigma_refit_selected)
         << " post_ba_three_sigma_removed_observations=" << r.post_ba_three_sigma_removed_observations
         << " post_ba_three_sigma_reason=" << r.post_ba_three_sigma_reason;
    line << " calibration_near_null_dimensions=" << r.calibration_near_null_dimensions
         << " calibration_max_abs_correlation=" << r.calibration_max_abs_correlation
         << " calibration_max_condition_proxy=" << r.calibration_max_condition_proxy;
    line << " held_out_enabled=" << flag(r.held_out_enabled) << " held_out_attempted=" << flag(r.held_out_attempted)
         << " held_out_accepted=" << flag(r.held_out_accepted) << " held_out_reason=" << r.held_out_reason
         << " held_out_seed=" << r.held_out_seed << " held_out_stride=" << r.held_out_stride
         << " held_out_hashes=" << r.held_out_ordered_hash << "/" << r.held_out_canonical_hash
         << " held_out_tracks=" << r.held_out_tracks << " held_out_observations=" << r.held_out_observations
         << " held_out_valid_tracks=" << r.held_out_valid_tracks_before << "->" << r.held_out_valid_tracks_after
         << " held_out_common_valid_observations=" << r.held_out_common_valid_observations
         << " held_out_behind=" << r.held_out_behind_before << "->" << r.held_out_behind_after
         << " held_out_numerical=" << r.held_out_numerical_before << "->" << r.held_out_numerical_after
         << " held_out_median_px=" << r.held_out_median_px_before << "->" << r.held_out_median_px_after
         << " held_out_p95_px=" << r.held_out_p95_px_before << "->" << r.held_out_p95_px_after
         << " held_out_full_refit_applied=" << flag(r.held_out_full_refit_applied)
         << " held_out_retriangulated_points=" << r.held_out_retriangulated_points
         << " held_out_retained_before_points=" << r.held_out_retained_before_points;
    line << " elapsed_ms=" << r.elapsed_ms << "\n";
}

}  // namespace kestrivan::algorithms::sfm
