// The rig bundle adjustment entry: checks, the order of its steps, the
// commit and the RESULT line.

#include "algorithms/sfm/rig_bundle_adjustment.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "algorithms/sfm/rig_bundle_adjustment_steps.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

double elapsedMilliseconds(std::chrono::steady_clock::time_point start) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(nanoseconds) / 1e6;
}

void writeResultLine(const RigBundleAdjustmentReport& r,
                     const RigBundleAdjustmentConfig& config,
                     std::size_t committed_points) {
    const ba::BaSolveResult& s = r.solve_summary;
    SfmLogLine(std::cout)
        << "[rig-ba] RESULT" << " applied=1" << " active_rigs=" << r.active_rigs
        << " active_captures=" << r.active_captures << " constrained_cameras=" << r.constrained_cameras
        << " independent_cameras=" << r.independent_cameras
        << " requested_variable_images=" << r.requested_variable_images
        << " variable_world_poses=" << r.variable_world_poses << " fixed_world_poses=" << r.fixed_world_poses
        << " optimize_role_extrinsics=" << (config.optimize_role_extrinsics ? 1 : 0)
        << " variable_role_extrinsics=" << r.variable_role_extrinsics
        << " fixed_role_extrinsics=" << r.fixed_role_extrinsics << " calibration_groups=" << r.calibration_groups
        << " calibration_policy=" << r.calibration_policy
        << " variable_calibration_groups=" << r.variable_calibration_groups
        << " calibration_max_abs_change=" << r.calibration_max_abs_change
        << " calibration_range_warning_groups=" << r.calibration_range_warning_groups
        << " cost_increase_accepted=" << (r.cost_increase_accepted ? 1 : 0)
        << " cost_gate_policy=diagnostic_only_trust_successful_ba"
        << " calibration_range_gate_policy=" << "diagnostic_only_trust_successful_ba" << " points=" << r.points
        << " solver_points=" << r.solver_points << " observations=" << r.observations
        << " target_projections_per_camera=" << r.target_projections_per_camera
        << " control_selection_enabled=" << (r.control_selection_enabled ? 1 : 0)
        << " control_selection_applied=" << (r.control_selection_applied ? 1 : 0)
        << " control_selection_camera_order_hash=" << r.control_selection_camera_order_hash
        << " control_selection_track_id_hash=" << r.control_selection_track_id_hash
        << " control_selection_tracks=" << r.control_selection_eligible_tracks << "->"
        << r.control_selection_selected_tracks
        << " control_selection_projections=" << r.control_selection_eligible_projections << "->"
        << r.control_selection_selected_projections
        << " control_selection_over_budget_cameras=" << r.control_selection_over_budget_cameras
        << " control_selection_over_budget_cells=" << r.control_selection_over_budget_cells
        << " initial_gate_rejected=" << r.initial_gate_rejected
        << " final_valid_observations=" << r.final_valid_observations
        << " final_invalid_observations=" << r.final_invalid_observations
        << " final_median_reprojection_px=" << r.final_median_reprojection_px
        << " final_p95_reprojection_px=" << r.final_p95_reprojection_px
        << " fixed_underconstrained_points=" << r.fixed_underconstrained_points
        << " moved_cameras=" << r.moved_cameras << " bounded_track_lifecycle=" << toString(config.bounded_track_lifecycle)
        << " lifecycle_deferred_unselected_points=" << r.lifecycle_deferred_unselected_points
        << " stale_points_detected=" << r.stale_points_detected
        << " stale_points_retriangulated=" << r.stale_points_retriangulated
        << " stale_points_retained=" << r.stale_points_retained << " stale_points_removed=" << r.stale_points_removed
        << " committed_points=" << committed_points << " gauge_baseline=" << r.gauge_baseline_before << "->"
        << r.gauge_baseline_after << " seed_gauge_canonicalized=" << (r.seed_gauge_canonicalized ? 1 : 0)
        << " cost=" << r.cost_before << "->" << r.cost_after
        << " solver_backend=" << ba::baBackendKindName(static_cast<ba::BaBackendKind>(config.solver_backend))
        << " solver_threads=" << config.solver_threads << "->" << s.threads_used
        << " linear_solver=" << s.linear_solver_used << " solver_total_seconds=" << s.total_time_seconds
        << " solver_linear_seconds=" << s.linear_solver_time_seconds
        << " solver_residual_seconds=" << s.residual_evaluation_time_seconds
        << " solver_jacobian_seconds=" << s.jacobian_evaluation_time_seconds << " solver_message=" << s.message
        << " elapsed_ms=" << r.elapsed_ms << "\n";
}

bool validConfiguration(const RigBundleAdjustmentConfig& config) {
    const auto lifecycle = config.bounded_track_lifecycle;
    return config.max_iterations > 0 && config.solver_threads > 0 && config.huber_delta_px > 0.0 &&
           config.initial_gate_px >= 0.0 && config.target_projections_per_camera >= 0 &&
           (lifecycle == BoundedTrackLifecycle::ReconcileEveryCompleteBa ||
            lifecycle == BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment) &&
           static_cast<std::uint32_t>(config.calibration_policy) <= 1U;
}

}  // namespace

const char* rigBaCalibrationPolicyName(std::int32_t policy) noexcept {
    switch (policy) {
        case static_cast<std::int32_t>(RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks):
            return "optimize_accepted_free_masks";
        case static_cast<std::int32_t>(RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks):
            return "fix_values_preserve_accepted_masks";
        default:
            return "invalid";
    }
}

RigBundleAdjustmentResult runRigBundleAdjustment(const RigModel& rig_model,
                                                 const std::vector<RigCalibrationState>& rig_states,
                                                 const std::vector<RegisteredCamera>& cameras,
                                                 const std::vector<TriangulatedPoint>& points,
                                                 const std::vector<FeatureTrack>& tracks,
                                                 const SfmDataset& dataset,
                                                 const RigBaKeypointEvidence& evidence,
                                                 const SfmCalibrationState& calibrations,
                                                 std::int32_t seed_image_a,
                                                 std::int32_t seed_image_b,
                                                 const RigBundleAdjustmentConfig& config) {
    const auto start = std::chrono::steady_clock::now();
    RigBundleAdjustmentResult result;
    result.cameras = cameras;
    result.points = points;
    result.calibrations = calibrations;
    result.rig_states = rig_states;
    RigBundleAdjustmentReport& report = result.report;
    report.attempted = true;
    report.calibration_policy = rigBaCalibrationPolicyName(config.calibration_policy);
    report.target_projections_per_camera = config.target_projections_per_camera;
    report.control_selection_enabled = config.target_projections_per_camera > 0;

    const auto fail = [&result](std::string code) -> RigBundleAdjustmentResult {
        result.report.reason = std::move(code);
        return std::move(result);
    };
    if (!validConfiguration(config)) {
        return fail("INVALID_RIG_BA_CONFIGURATION");
    }
    if (cameras.size() < 2 || points.empty() || tracks.empty()) {
        return fail("INSUFFICIENT_RIG_BA_GEOMETRY");
    }
    RASSERT(dataset.keypoints != nullptr);

    rig_ba::RigBaWork work(rig_model, rig_states, cameras, points, tracks, *dataset.keypoints, evidence, calibrations,
                           seed_image_a, seed_image_b, config, report);
    RASSERT(std::is_sorted(config.variable_image_ids.begin(), config.variable_image_ids.end()) &&
                std::adjacent_find(config.variable_image_ids.begin(), config.variable_image_ids.end()) ==
                    config.variable_image_ids.end(),
            config.variable_image_ids.size());
    work.variable_images.insert(config.variable_image_ids.begin(), config.variable_image_ids.end());
    report.requested_variable_images = static_cast<std::int32_t>(work.variable_images.size());
    for (const RegisteredCamera& camera : cameras) {
        const auto inserted = work.camera_by_image.emplace(camera.image_id, &camera);
        RASSERT(inserted.second && camera.image_id >= 0 && finitePose(camera.pose), camera.image_id);
    }
    const auto& camera_by_image = work.camera_by_image;
    for (const std::int32_t image_id : config.variable_image_ids) {
        RASSERT(camera_by_image.contains(image_id), image_id);
    }
    if (!work.camera_by_image.contains(seed_image_a)) {
        return fail("RIG_BA_MISSING_CANONICAL_SEED_CAMERA");
    }
    for (const SfmCalibrationGroup& group : calibrations.groups) {
        if (!work.group_index.emplace(group.group_id, &group).second) {
            return fail("DUPLICATE_RIG_BA_CALIBRATION_GROUP");
        }
    }

    std::string code = rig_ba::assignRigMembership(work);
    if (code.empty()) {
        code = rig_ba::scopeRigBaTracks(work);
    }
    if (code.empty()) {
        code = rig_ba::assembleAndSolveRigBaProblem(work);
    }
    rig_ba::RigBaNewState state;
    if (code.empty()) {
        code = rig_ba::acceptRigBaSolution(work, state);
        if (code.rfind("RIG_BA_SOLVER_OR_COST_INTEGRITY_FAILED:", 0) == 0) {
            report.elapsed_ms = elapsedMilliseconds(start);
        }
    }
    if (!code.empty()) {
        return fail(std::move(code));
    }

    result.cameras = std::move(state.cameras);
    result.points = std::move(state.points);
    result.calibrations = std::move(state.calibrations);
    result.rig_states = std::move(state.rig_states);
    result.applied = true;
    report.applied = true;
    report.reason = "RIG_BA_APPLIED";
    report.elapsed_ms = elapsedMilliseconds(start);
    writeResultLine(report, config, result.points.size());
    return result;
}

}  // namespace kestrivan::algorithms::sfm
