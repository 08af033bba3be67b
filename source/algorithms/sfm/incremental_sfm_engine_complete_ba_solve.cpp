// The second half of the complete bundle adjustment: the full solve with
// its stage lines, the re-triangulation of the passive tracks against the
// solved cameras, the movement figures, the gates and the all-or-nothing
// commit.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>

#include "algorithms/sfm/held_out_validator.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_ba_steps.h"
#include "algorithms/sfm/retriangulated_track_merge.h"
#include "algorithms/sfm/incremental_sfm_engine_track_view.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::complete_ba {
namespace {

constexpr double kPi = 3.141592653589793;

int flag(bool value) { return value ? 1 : 0; }

bool finiteValue(double value) { return std::abs(value) <= std::numeric_limits<double>::max(); }

bool nonIncreasing(double before, double after) {
    return finiteValue(before) && finiteValue(after) && after <= before + std::max(std::abs(before), 1.0) * 1e-9;
}

void logStage(const Transaction& tx, const StagedBaStageReport& stage) {
    SfmLogLine line(std::cout);
    line << "[incremental-final-ba] STAGE trigger=" << triggerName(tx) << " index=" << stage.stage_index
         << " name=" << stage.description << " usable=" << flag(stage.solver_solution_usable)
         << " rejected=" << flag(stage.rejected) << " cost=" << stage.initial_cost << "->" << stage.final_cost
         << " median_px=" << stage.median_px << " p95_px=" << stage.p95_px
         << " active_observations=" << stage.active_observations << " solver_threads="
         << stage.solver_threads_requested << "->" << stage.solver_threads_used << " linear_solver="
         << stage.linear_solver_requested << "->" << stage.linear_solver_used
         << " dense_linear_algebra=" << stage.dense_linear_algebra << " ordering_given=" << stage.ordering_given.size()
         << " ordering_used=" << stage.ordering_used.size() << " schur_structure=" << stage.schur_structure
         << " terminal_gradient_inf=" << stage.terminal_gradient_inf
         << " terminal_step_norm=" << stage.terminal_step_norm << " solver_total_seconds=" << stage.solver_total_s
         << " solver_linear_seconds=" << stage.solver_linear_s
         << " solver_residual_seconds=" << stage.solver_residual_eval_s
         << " solver_jacobian_seconds=" << stage.solver_jacobian_eval_s << " termination=" << stage.solver_message
         << "\n";
}

// Step 4: the passive tracks take positions triangulated with the solved
// cameras and calibrations, or keep their before-state positions.
void retriangulatePassiveTracks(Transaction& tx,
                                StagedBaResult& solved,
                                const std::unordered_set<std::int32_t>& passive) {
    IncrementalFinalBaReport& report = tx.report;
    if (tx.lifecycle.bounds_complete_ba_mutable_point_state) {
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] PASSIVE_RETRIANGULATION trigger=" << triggerName(tx)
             << " attempted_tracks=0 accepted_tracks=0 replaced_points=0"
             << " retained_before_state_points=0 deferred_tracks=" << passive.size()
             << " bounded_track_lifecycle=" << toString(tx.config->bounded_track_lifecycle)
             << " action=defer_or_discard_until_terminal_policy\n";
        return;
    }
    const Clock::time_point start = Clock::now();
    std::unordered_map<std::int32_t, const FrameCalibrationGroup*> solved_group;
    for (const FrameCalibrationGroup& group : solved.optimized_frame_calibration_groups) {
        if (!solved_group.emplace(group.group_id, &group).second) {
            return;
        }
    }
    std::unordered_map<int, MetashapeFrameCalibration> calibrations;
    for (const RegisteredCamera& camera : solved.cameras) {
        const auto owner = tx.input.calibration_group_by_image.find(camera.image_id);
        if (owner == tx.input.calibration_group_by_image.end()) {
            return;
        }
        const auto group = solved_group.find(owner->second);
        if (group == solved_group.end()) {
            return;
        }
        calibrations[camera.image_id] = group->second->calibration;
    }
    std::vector<FeatureTrack> passive_tracks;
    for (const FeatureTrack& track : tx.input.tracks) {
        if (passive.contains(static_cast<std::int32_t>(track.track_id))) {
            passive_tracks.push_back(track);
        }
    }
    report.passive_retriangulation_tracks = static_cast<std::int32_t>(passive_tracks.size());
    TriangulationGrowthConfig options;
    options.min_triangulation_angle_deg = 2.0;
    options.max_reprojection_error_px = 8.0;
    options.require_positive_depth = true;
    options.reject_conflicting_observations = true;
    options.locate_first_view_camera = true;
    options.min_registered_observations = 2;
    options.maximum_workers = std::max(1, tx.config->final_ba_solver_threads);
    options.validation = TriangulationValidation::ObservingTrackStrict;
    const TriangulationGrowthResult retriangulated =
        retriangulateTracksFrame(solved.cameras, passive_tracks, tx.input.keypoints, calibrations, options);
    const PassiveRetriangulationMerge merge =
        mergeRetriangulatedPassivePointsRetainingRejected(solved.points, passive, retriangulated);
    report.passive_retriangulation_replaced_points = static_cast<std::int32_t>(merge.replaced_count);
    report.passive_retriangulation_retained_points = static_cast<std::int32_t>(merge.retained_count);
    report.passive_retriangulated_track_ids = merge.replaced_track_ids;
    report.passive_retained_track_ids = merge.retained_track_ids;
    if (merge.retained_count != 0 && !solved.stage_reports.empty()) {
        solved.stage_reports.back().warnings.push_back("PASSIVE_RETRIANGULATION_REJECTED_RETAINED_BEFORE_STATE=" +
                                                       std::to_string(merge.retained_count));
    }
    const double elapsed_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    SfmLogLine line(std::cout);
    line << "[incremental-final-ba] PASSIVE_RETRIANGULATION trigger=" << triggerName(tx)
         << " attempted_tracks=" << passive_tracks.size() << " accepted_tracks=" << retriangulated.points.size()
         << " replaced_points=" << merge.replaced_count << " retained_before_state_points=" << merge.retained_count
         << " rejected_insufficient=" << retriangulated.rejected_insufficient
         << " rejected_conflicted=" << retriangulated.rejected_conflicted
         << " rejected_low_angle=" << retriangulated.rejected_low_angle
         << " rejected_behind=" << retriangulated.rejected_behind
         << " rejected_numerical=" << retriangulated.rejected_numerical
         << " rejected_reprojection=" << retriangulated.rejected_reprojection
         << " triangulation_policy=observing_track_strict_all_pairs max_reprojection_px=" << options.max_reprojection_error_px
         << " rejected_point_policy=retain_before_state_xyz"
         << " target_projections_per_camera=" << tx.config->target_projections_per_camera
         << " elapsed_seconds=" << elapsed_seconds << "\n";
}

// Step 5: p95 movements of cameras (centre and rotation) and points.
void measureMovements(Transaction& tx, const StagedBaResult& solved) {
    std::unordered_map<std::int32_t, const RegisteredCamera*> before_camera;
    for (const RegisteredCamera& camera : *tx.cameras) {
        before_camera[camera.image_id] = &camera;
    }
    std::vector<double> centre_moves;
    std::vector<double> rotation_moves;
    for (const RegisteredCamera& after : solved.cameras) {
        const auto before = before_camera.find(after.image_id);
        if (before == before_camera.end()) {
            continue;
        }
        const std::array<double, 7>& a = before->second->pose;
        const std::array<double, 7>& b = after.pose;
        centre_moves.push_back(std::sqrt((b[4] - a[4]) * (b[4] - a[4]) + (b[5] - a[5]) * (b[5] - a[5]) +
                                         (b[6] - a[6]) * (b[6] - a[6])));
        const double dot = std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
        rotation_moves.push_back(2.0 * std::acos(std::min(dot, 1.0)) * 180.0 / kPi);
    }
    std::unordered_map<std::int32_t, const TriangulatedPoint*> before_point;
    for (const TriangulatedPoint& point : *tx.points) {
        before_point[point.track_id] = &point;
    }
    std::vector<double> point_moves;
    for (const TriangulatedPoint& after : solved.points) {
        const auto before = before_point.find(after.track_id);
        if (before == before_point.end()) {
            continue;
        }
        const std::array<double, 3>& a = before->second->xyz;
        const std::array<double, 3>& b = after.xyz;
        point_moves.push_back(
            std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2])));
    }
    tx.report.camera_center_p95_movement = deterministicPercentile(std::move(centre_moves));
    tx.report.camera_rotation_p95_movement_deg = deterministicPercentile(std::move(rotation_moves));
    tx.report.point_p95_movement = deterministicPercentile(std::move(point_moves));
}

bool sameCalibrationValues(const MetashapeFrameCalibration& a, const MetashapeFrameCalibration& b) {
    // NaN compares unequal, so a NaN counts as a change.
    return a.width == b.width && a.height == b.height && a.f == b.f && a.cx == b.cx && a.cy == b.cy &&
           a.b1 == b.b1 && a.b2 == b.b2 && a.k1 == b.k1 && a.k2 == b.k2 && a.k3 == b.k3 && a.k4 == b.k4 &&
           a.p1 == b.p1 && a.p2 == b.p2 && a.p3 == b.p3 && a.p4 == b.p4;
}

}  // namespace

IncrementalFinalBaReport solveGateAndCommit(Transaction& tx, const StagedBaConfig& staged) {
    IncrementalFinalBaReport& report = tx.report;
    const IncrementalFinalBaConfig& config = *tx.config;

    // 1. Full solve.
    report.seed_baseline_before = seedBaselineDistance(*tx.cameras, tx.input.seed_image_a, tx.input.seed_image_b);
    StagedBaResult solved = runStagedBA(tx.input, staged);
    report.solver_success = solved.success;
    report.stages = static_cast<std::int32_t>(solved.stage_reports.size());
    report.post_ba_three_sigma_refit_enabled = solved.post_three_sigma.requested;
    report.post_ba_three_sigma_refit_attempted = solved.post_three_sigma.evaluated;
    report.post_ba_three_sigma_refit_success = solved.post_three_sigma.accepted;
    report.post_ba_three_sigma_removed_observations = solved.post_three_sigma.removed;
    report.post_ba_three_sigma_reason = solved.post_three_sigma.verdict;
    report.post_ba_three_sigma_refit_selected = staged.post_ba_three_sigma_refit;

    // 2. Stage summaries.
    std::unordered_set<std::int32_t> direct_variable;
    if (!solved.stage_reports.empty()) {
        report.cost_before = solved.stage_reports.front().initial_cost;
        report.cost_after = solved.stage_reports.front().final_cost;
    }
    bool stage_local_nonincreasing = false;
    bool every_usable_stage_nonincreasing = true;
    for (const StagedBaStageReport& stage : solved.stage_reports) {
        logStage(tx, stage);
        const bool usable = stage.solver_solution_usable;
        if (stage.stage_index >= 1) {
            report.intrinsics_stage_attempted = true;
            if (usable && !stage.rejected) {
                report.intrinsics_stage_applied = true;
            }
        }
        if (stage.rejected) {
            continue;
        }
        if (finiteValue(stage.final_cost)) {
            report.cost_after = stage.final_cost;
        }
        if (!usable) {
            continue;
        }
        stage_local_nonincreasing = true;
        every_usable_stage_nonincreasing =
            every_usable_stage_nonincreasing && nonIncreasing(stage.initial_cost, stage.final_cost);
        direct_variable.insert(stage.variable_point_track_ids.begin(), stage.variable_point_track_ids.end());
        report.final_median_reprojection_px = stage.median_px;
        report.final_p95_reprojection_px = stage.p95_px;
        report.final_active_observations = stage.active_observations;
        report.initial_gate_rejected_observations = stage.initial_gate_rejected;
        report.calibration_near_null_dimensions = 0;
        report.calibration_max_abs_correlation = 0.0;
        report.calibration_max_condition_proxy = 1.0;
        for (const StageCalibrationGroupReport& group : stage.calibration_groups) {
            report.calibration_near_null_dimensions += group.jacobian_near_null_dimensions;
            report.calibration_max_abs_correlation =
                std::max(report.calibration_max_abs_correlation, group.jacobian_max_abs_correlation);
            report.calibration_max_condition_proxy =
                std::max(report.calibration_max_condition_proxy, group.jacobian_condition_proxy);
        }
    }
    stage_local_nonincreasing = stage_local_nonincreasing && every_usable_stage_nonincreasing;
    report.direct_ba_variable_track_ids.assign(direct_variable.begin(), direct_variable.end());
    std::sort(report.direct_ba_variable_track_ids.begin(), report.direct_ba_variable_track_ids.end());

    // 3. Passive set after the solve.
    std::unordered_set<std::int32_t> passive = tx.input.partition_excluded_track_ids;
    for (const std::int32_t id : *tx.stale_track_ids) {
        if (tx.ba_track_id_set.contains(id)) {
            passive.insert(id);
        }
    }

    // 4. Passive re-triangulation.
    if (solved.success && !passive.empty()) {
        retriangulatePassiveTracks(tx, solved, passive);
    }

    // 5. Seed baseline after and movements.
    report.seed_baseline_after = seedBaselineDistance(solved.cameras, tx.input.seed_image_a, tx.input.seed_image_b);
    measureMovements(tx, solved);

    // 6. Gates.
    const bool camera_ids_preserved = sortedCameraImageIds(*tx.cameras) == sortedCameraImageIds(solved.cameras);
    const bool point_ids_preserved = sortedPointTrackIds(*tx.points) == sortedPointTrackIds(solved.points);
    const bool group_ids_preserved = sortedGroupIds(tx.input.frame_calibration_groups) ==
                                     sortedGroupIds(solved.optimized_frame_calibration_groups);
    const bool finite_state = allCameraPosesFinite(solved.cameras) && allPointPositionsFinite(solved.points) &&
                              allFrameCalibrationGroupsValid(solved.optimized_frame_calibration_groups);
    const bool finite_nonnegative_cost = finiteValue(report.cost_before) && finiteValue(report.cost_after) &&
                                         report.cost_before >= 0.0 && report.cost_after >= 0.0;
    const bool finite_nonincreasing_cost = nonIncreasing(report.cost_before, report.cost_after);
    const double before = report.seed_baseline_before;
    const double after = report.seed_baseline_after;
    const bool baseline_preserved =
        before > 0.0 && after > 0.0 && std::abs(after - before) <= std::max(before, 1.0) * 1e-6;
    bool fixed_calibration_preserved = true;
    if (config.requested_policy == FinalBaIntrinsicsPolicy::Fixed) {
        for (const FrameCalibrationGroup& group : solved.optimized_frame_calibration_groups) {
            const auto previous = std::find_if(
                tx.effective.groups.begin(), tx.effective.groups.end(),
                [&](const SfmCalibrationGroup& candidate) { return candidate.group_id == group.group_id; });
            if (previous == tx.effective.groups.end() ||
                !sameCalibrationValues(previous->calibration, group.calibration)) {
                fixed_calibration_preserved = false;
            }
        }
    }
    const bool active_factor_graph = tx.points->empty() || report.final_active_observations >= 1;

    if (!finite_nonincreasing_cost) {
        const double ratio = report.cost_before == 0.0 ? std::numeric_limits<double>::infinity()
                                                       : report.cost_after / report.cost_before;
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] CROSS_STAGE_COST_NOT_PRESERVED trigger=" << triggerName(tx)
             << " cost_before=" << report.cost_before << " cost_after=" << report.cost_after
             << " cost_delta=" << (report.cost_after - report.cost_before) << " cost_ratio=" << ratio
             << " stages=" << report.stages << " stage_local_nonincreasing_cost=" << flag(stage_local_nonincreasing)
             << " action=accept_if_remaining_gates_pass cost_gate_policy=diagnostic_only_trust_successful_ba\n";
    }
    {
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] GATES trigger=" << triggerName(tx)
             << " accepted_camera_additions=" << report.accepted_camera_additions
             << " proposal_success=" << flag(solved.success) << " camera_ids_preserved=" << flag(camera_ids_preserved)
             << " point_ids_preserved=" << flag(point_ids_preserved)
             << " calibration_group_ids_preserved=" << flag(group_ids_preserved)
             << " finite_state=" << flag(finite_state) << " finite_nonnegative_cost=" << flag(finite_nonnegative_cost)
             << " finite_nonincreasing_cost=" << flag(finite_nonincreasing_cost)
             << " cross_stage_nonincreasing_cost=" << flag(finite_nonincreasing_cost)
             << " stage_local_nonincreasing_cost=" << flag(stage_local_nonincreasing)
             << " cost_gate_policy=diagnostic_only_trust_successful_ba"
             << " baseline_preserved=" << flag(baseline_preserved)
             << " fixed_calibration_preserved=" << flag(fixed_calibration_preserved)
             << " active_factor_graph=" << flag(active_factor_graph)
             << " final_active_observations=" << report.final_active_observations
             << " held_out_enabled=" << flag(report.held_out_enabled)
             << " held_out_attempted=" << flag(report.held_out_attempted)
             << " held_out_accepted=" << flag(report.held_out_accepted) << " held_out_reason=" << report.held_out_reason
             << "\n";
    }

    // 7. Apply or roll back.
    std::string rollback_reason;
    if (!active_factor_graph) {
        rollback_reason = "NO_ACTIVE_FACTORS";
    } else if (!solved.success) {
        rollback_reason = "SOLVER_FAILED:" + solved.reason;
    } else if (!camera_ids_preserved) {
        rollback_reason = "CAMERA_IDS_CHANGED";
    } else if (!point_ids_preserved) {
        rollback_reason = "POINT_IDS_CHANGED";
    } else if (!group_ids_preserved) {
        rollback_reason = "CALIBRATION_GROUP_IDS_CHANGED";
    } else if (!finite_state) {
        rollback_reason = "NONFINITE_STATE";
    } else if (!finite_nonnegative_cost) {
        rollback_reason = "INVALID_COST";
    } else if (!baseline_preserved) {
        rollback_reason = "GAUGE_BASELINE_CHANGED";
    } else if (!fixed_calibration_preserved) {
        rollback_reason = "FIXED_CALIBRATION_CHANGED";
    }
    if (!rollback_reason.empty()) {
        return rollBack(tx, rollback_reason);
    }

    report.held_out_full_refit_applied = report.held_out_enabled;
    std::vector<std::int32_t> verified;
    for (const std::int32_t id : report.direct_ba_variable_track_ids) {
        if (!passive.contains(id)) {
            verified.push_back(id);
        }
    }
    verified.insert(verified.end(), report.passive_retriangulated_track_ids.begin(),
                    report.passive_retriangulated_track_ids.end());
    std::sort(verified.begin(), verified.end());
    verified.erase(std::unique(verified.begin(), verified.end()), verified.end());
    report.final_ba_verified_track_ids = std::move(verified);

    for (const FrameCalibrationGroup& group : solved.optimized_frame_calibration_groups) {
        const auto existing = std::find_if(
            tx.effective.groups.begin(), tx.effective.groups.end(),
            [&](const SfmCalibrationGroup& candidate) { return candidate.group_id == group.group_id; });
        if (existing != tx.effective.groups.end()) {
            *existing = group;
        } else {
            tx.effective.groups.push_back(group);
        }
    }
    *tx.cameras = std::move(solved.cameras);
    *tx.points = std::move(solved.points);
    *tx.calibration_state = std::move(tx.effective);
    report.state = "APPLIED";
    report.applied = true;
    if (report.held_out_enabled) {
        report.reason = finite_nonincreasing_cost
                            ? "ALL_INTERNAL_AND_HELD_OUT_GATES_PASSED"
                            : "ALL_INTERNAL_AND_HELD_OUT_GATES_PASSED_CROSS_STAGE_COST_NOT_PRESERVED_ACCEPTED";
    } else if (!finite_nonincreasing_cost) {
        report.reason = "ALL_INTERNAL_GATES_PASSED_CROSS_STAGE_COST_NOT_PRESERVED_ACCEPTED";
    } else if (config.requested_policy == FinalBaIntrinsicsPolicy::Core8 && !report.intrinsics_stage_applied) {
        report.reason = "GEOMETRY_APPLIED_CORE8_ROLLED_BACK";
    } else {
        report.reason = "ALL_INTERNAL_GATES_PASSED";
    }

    // 8. Elapsed time and RESULT.
    report.elapsed_ms = millisecondsSince(tx.start);
    logFinalBaResult(report);
    return report;
}

// ---------------------------------------------------------------------------
// State checks.

std::vector<std::int32_t> sortedGroupIds(const std::vector<FrameCalibrationGroup>& groups) {
    std::vector<std::int32_t> ids;
    ids.reserve(groups.size());
    for (const FrameCalibrationGroup& group : groups) {
        ids.push_back(group.group_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool allFrameCalibrationGroupsValid(const std::vector<FrameCalibrationGroup>& groups) {
    return std::all_of(groups.begin(), groups.end(), [](const FrameCalibrationGroup& group) {
        const std::array<double, 13> values = frameIntrinsicsValues(group.calibration);
        return group.calibration.width > 0 && group.calibration.height > 0 &&
               std::all_of(values.begin(), values.end(), finiteValue);
    });
}

bool isStructurallyValidCandidate(const StagedBaResult& candidate, const StagedBaInput& reference) {
    return candidate.success && sortedCameraImageIds(candidate.cameras) == sortedCameraImageIds(reference.cameras) &&
           sortedPointTrackIds(candidate.points) == sortedPointTrackIds(reference.points) &&
           sortedGroupIds(candidate.optimized_frame_calibration_groups) ==
               sortedGroupIds(reference.frame_calibration_groups) &&
           allCameraPosesFinite(candidate.cameras) && allPointPositionsFinite(candidate.points) &&
           allFrameCalibrationGroupsValid(candidate.optimized_frame_calibration_groups);
}

std::unordered_map<int, MetashapeFrameCalibration> groupCalibrationsByImage(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<FrameCalibrationGroup>& groups,
    const std::unordered_map<int, int>& group_by_image) {
    std::unordered_map<int, MetashapeFrameCalibration> calibrations;
    for (const RegisteredCamera& camera : cameras) {
        const auto owner = group_by_image.find(camera.image_id);
        if (owner == group_by_image.end()) {
            continue;
        }
        const auto group = std::find_if(groups.begin(), groups.end(), [&](const FrameCalibrationGroup& candidate) {
            return candidate.group_id == owner->second;
        });
        if (group != groups.end()) {
            calibrations[camera.image_id] = group->calibration;
        }
    }
    return calibrations;
}

}  // namespace kestrivan::algorithms::sfm::complete_ba
