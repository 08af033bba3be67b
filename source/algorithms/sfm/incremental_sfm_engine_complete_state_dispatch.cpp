#include "algorithms/sfm/incremental_sfm_engine_complete_state_dispatch.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_ba.h"
#include "algorithms/sfm/incremental_sfm_engine_final_ba_report.h"
#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

int flag(bool value) { return value ? 1 : 0; }

void notify(const CompleteStateDispatchContext& context,
            std::int32_t sequence,
            std::int32_t phase,
            CompleteBaTrigger trigger,
            std::int32_t configured_camera_interval,
            const IncrementalFinalBaConfig& working,
            const IncrementalFinalBaReport* report) {
    if (context.complete_state_observer == nullptr || !*context.complete_state_observer) {
        return;
    }
    CompleteStateTransactionDiagnostic diagnostic;
    diagnostic.sequence = sequence;
    diagnostic.phase = phase;
    diagnostic.trigger = trigger;
    diagnostic.accepted_camera_additions = context.accepted_camera_additions;
    diagnostic.configured_camera_interval = configured_camera_interval;
    diagnostic.attempted = report != nullptr && report->attempted;
    diagnostic.applied = report != nullptr && report->applied;
    diagnostic.state = report != nullptr ? report->state : std::string("BEFORE_TRANSACTION");
    diagnostic.fixed_camera_ids = working.fixed_camera_ids;
    diagnostic.fixed_point_track_ids = working.fixed_point_track_ids;
    (*context.complete_state_observer)(diagnostic, context.registered_cams, context.points_3d_reg,
                                       context.insertion_calibrations);
}

// The applied calibrations back in camera insertion's form: each group keeps
// the free mask insertion gave it; a new group takes the solved one.
CameraInsertionCalibrationState insertionCalibrationsFrom(const SfmCalibrationState& solved,
                                                          const CameraInsertionCalibrationState& before) {
    CameraInsertionCalibrationState state;
    state.group_by_image = solved.group_by_image;
    state.groups.reserve(solved.groups.size());
    for (const SfmCalibrationGroup& group : solved.groups) {
        CameraInsertionCalibrationGroup converted;
        converted.id = group.group_id;
        converted.calibration = group.calibration;
        const CameraInsertionCalibrationGroup* previous = findGroup(before, group.group_id);
        converted.free = previous != nullptr ? previous->free : group.free_mask;
        state.groups.push_back(converted);
    }
    return state;
}

IncrementalFinalBaReport jointRigReport(const CompleteStateDispatchContext& context,
                                        const IncrementalRigTransactionRecord& record,
                                        bool transaction_applied,
                                        CompleteBaTrigger trigger,
                                        const IncrementalFinalBaConfig& options,
                                        std::int32_t configured_camera_interval) {
    IncrementalFinalBaReport report;
    report.trigger = trigger;
    report.accepted_camera_additions = context.accepted_camera_additions;
    report.configured_camera_interval = configured_camera_interval;
    report.enabled = true;
    report.attempted = record.attempted;
    report.joint_rig_transaction = true;
    // The rig transaction record does not carry a per-group calibration
    // count yet; the intrinsics stage counts as attempted under core8.
    const bool core8 = options.requested_policy == FinalBaIntrinsicsPolicy::Core8;
    report.intrinsics_stage_attempted = core8 && record.attempted;
    report.intrinsics_stage_applied = report.intrinsics_stage_attempted && transaction_applied;
    report.applied = transaction_applied;
    report.solver_success = transaction_applied;
    report.state = transaction_applied ? "APPLIED" : "ROLLED_BACK";
    report.rolled_back = !transaction_applied && record.attempted;
    report.reason = transaction_applied ? std::string("JOINT_RIG_COMPLETE_STATE_APPLIED")
                                        : "JOINT_RIG_COMPLETE_STATE_FAILED:" + record.reason;
    report.requested_policy = toString(options.requested_policy);
    report.requested_free_dimensions = core8 ? freeMaskText(options.required_intrinsics) : "none";
    report.cameras = static_cast<std::int32_t>(context.registered_cams.size());
    report.points = static_cast<std::int32_t>(context.points_3d_reg.size());
    report.target_projections_per_camera = options.target_projections_per_camera;
    report.bounded_track_lifecycle = options.bounded_track_lifecycle;
    report.stages = record.attempted ? 1 : 0;
    return report;
}

}  // namespace

std::int64_t countRigCaptureMembers(const RigModel* model) {
    if (model == nullptr) {
        return 0;
    }
    std::int64_t members = 0;
    for (const RigCapture& capture : model->captures) {
        members += static_cast<std::int64_t>(capture.images.size());
    }
    return members;
}

CompleteStateDispatchContext makeCompleteStateDispatchContext(IncrementalSfmEngineState& state,
                                                              std::int32_t& complete_ba_sequence,
                                                              const CompleteStateObserver* observer) {
    return CompleteStateDispatchContext{
        complete_ba_sequence,
        state.config,
        observer,
        state.accepted_camera_additions,
        state.registered_cams,
        state.points_3d_reg,
        state.insertion_calibrations,
        state.latest_complete_ba_report,
        state.cameras_at_latest_complete_ba,
        state.point_tracks_at_latest_complete_ba,
        state.result.rig_transactions,
        [&state](const IncrementalRigLifecycleRequest& request) {
            return state.stages.run_rig_lifecycle ? state.stages.run_rig_lifecycle(state, request) : false;
        },
        state.active_tracks != nullptr ? *state.active_tracks : state.tracks,
        state.keypoints,
        state.default_intrinsics,
        state.stale_track_ids,
    };
}

IncrementalFinalBaReport dispatchCompleteStateBa(CompleteStateDispatchContext& context,
                                                 CompleteBaTrigger trigger,
                                                 const IncrementalFinalBaConfig& options,
                                                 std::int32_t solver_threads,
                                                 std::int32_t configured_camera_interval) {
    const IncrementalSfmEngineConfig& config = context.config;
    // 1. Sequence and the working copy of the options.
    const std::int32_t sequence = context.complete_ba_sequence;
    context.complete_ba_sequence += 1;
    IncrementalFinalBaConfig working = options;

    // 2. Focal continuation policy.
    const bool first_only = config.first_complete_ba_focal_only_then_core8;
    const bool direct = options.focal_only_before_required_intrinsics;
    const bool prior = context.latest_complete_ba_report.has_value();
    const bool new_groups_only = config.focal_only_new_groups_since_latest_complete_ba;
    bool effective = (first_only && !prior) || direct;
    std::int32_t new_focal_cameras = 0;
    std::int32_t new_points = 0;
    std::int32_t fixed_previous_point_count_verified = 0;
    if (effective && new_groups_only && prior) {
        const CameraInsertionCalibrationState& insertion_calibrations = context.insertion_calibrations;
        working.focal_only_group_ids.clear();
        working.fixed_camera_ids.clear();
        for (const RegisteredCamera& camera : context.registered_cams) {
            if (!context.cameras_at_latest_complete_ba.contains(camera.image_id)) {
                const auto owner = insertion_calibrations.group_by_image.find(camera.image_id);
                RASSERT(owner!=insertion_calibrations.group_by_image.end(), camera.image_id);
                working.focal_only_group_ids.insert(owner->second);
                ++new_focal_cameras;
            } else if (config.focal_only_fix_previous_complete_ba_cameras) {
                working.fixed_camera_ids.insert(camera.image_id);
            }
        }
        if (config.focal_only_fix_previous_complete_ba_points) {
            working.fixed_point_track_ids.clear();
            for (const TriangulatedPoint& point : context.points_3d_reg) {
                if (context.point_tracks_at_latest_complete_ba.contains(point.track_id)) {
                    working.fixed_point_track_ids.insert(point.track_id);
                    ++fixed_previous_point_count_verified;
                } else {
                    ++new_points;
                }
            }
        }
        if (working.focal_only_group_ids.empty()) {
            effective = false;
            working.fixed_camera_ids.clear();
            working.fixed_point_track_ids.clear();
            new_points = 0;
            fixed_previous_point_count_verified = 0;
        }
    }
    working.focal_only_before_required_intrinsics = effective;

    // 3. The policy line.
    {
        SfmLogLine line(std::cout);
        line << "[incremental-complete-state] focal_continuation_policy trigger=" << toString(trigger)
             << " requested_first_only=" << flag(first_only) << " prior_complete_ba=" << flag(prior)
             << " direct_transaction_request=" << flag(direct) << " effective=" << flag(effective)
             << " new_groups_only=" << flag(new_groups_only) << " new_focal_cameras=" << new_focal_cameras
             << " focal_group_count=" << working.focal_only_group_ids.size()
             << " fixed_previous_cameras=" << working.fixed_camera_ids.size()
             << " fixed_previous_points=" << working.fixed_point_track_ids.size() << " new_points=" << new_points
             << " fixed_previous_point_count_verified=" << fixed_previous_point_count_verified
             << " schedule=" << (effective ? "g0_focal_only_required_intrinsics" : "g0_required_intrinsics")
             << " seed=2391\n";
    }

    // 4. Before the transaction.
    notify(context, sequence, 0, trigger, configured_camera_interval, working, nullptr);

    // 5. Joint eligibility.
    const bool rig_members = countRigCaptureMembers(config.rig_model) > 0;
    const bool joint_eligible = working.enabled && !working.held_out_complete_ba &&
                                !working.post_ba_three_sigma_refit && !effective && rig_members;

    // 6. Joint path.
    if (joint_eligible) {
        const std::size_t records_before = context.rig_transactions.size();
        IncrementalRigLifecycleRequest request;
        request.trigger = toString(trigger);
        request.forced_transaction = true;
        request.solver_threads = solver_threads;
        request.calibration_policy = 0;
        request.joint_complete_config = &working;
        const bool applied =
            context.run_incremental_rig_lifecycle ? context.run_incremental_rig_lifecycle(request) : false;
        if (context.rig_transactions.size() > records_before) {
            const IncrementalFinalBaReport report =
                jointRigReport(context, context.rig_transactions.back(), applied, trigger, options,
                               configured_camera_interval);
            {
                SfmLogLine line(std::cout);
                line << "[incremental-complete-state] joint_rig_dispatch trigger=" << toString(trigger)
                     << " selected_path=joint_rig_single_solve legacy_alternative=independent_complete_then_rig"
                     << " duplicate_rig_solve_suppressed=1"
                     << " target_projections_per_camera=" << report.target_projections_per_camera
                     << " control_selection_tracks=" << report.control_selection_tracks_before << "->"
                     << report.control_selection_tracks_after
                     << " control_selection_projections=" << report.control_selection_projections_before << "->"
                     << report.control_selection_projections_after << " applied=" << flag(applied)
                     << " reason=" << report.reason << " elapsed_ms=" << report.elapsed_ms << " seed=2391\n";
            }
            logFinalBaResult(report);
            notify(context, sequence, 1, trigger, configured_camera_interval, working, &report);
            return report;
        }
    }

    // 7. Independent path.
    {
        const char* reason = !working.enabled ? "complete_ba_disabled"
                             : rig_members    ? "joint_feature_not_supported"
                                              : "no_rig_model";
        SfmLogLine line(std::cout);
        line << "[incremental-complete-state] dispatch trigger=" << toString(trigger)
             << " selected_path=independent_complete_ba rig_model_present=" << flag(config.rig_model != nullptr)
             << " joint_eligible=" << flag(joint_eligible) << " held_out=" << flag(working.held_out_complete_ba)
             << " post_ba_three_sigma_refit=" << flag(working.post_ba_three_sigma_refit)
             << " focal_only_before_required_intrinsics=" << flag(effective) << " reason=" << reason
             << " seed=2391\n";
    }
    SfmCalibrationState calibration = toSfmCalibrationState(context.insertion_calibrations);
    const IncrementalFinalBaReport report = runIncrementalFinalBa(
        &context.registered_cams, &context.points_3d_reg, &calibration, context.active_tracks, context.keypoints,
        context.default_intrinsics, config.seed_image_a, config.seed_image_b, working, context.stale_track_ids,
        config.use_retained_points_after_failed_retriangulation, trigger, context.accepted_camera_additions,
        configured_camera_interval);
    if (report.applied) {
        context.insertion_calibrations = insertionCalibrationsFrom(calibration, context.insertion_calibrations);
    }
    notify(context, sequence, 1, trigger, configured_camera_interval, working, &report);
    return report;
}

decltype(IncrementalSfmEngineStages::dispatch_complete_state_ba) makeCompleteStateDispatchStage() {
    auto sequence = std::make_shared<std::int32_t>(0);
    return [sequence](IncrementalSfmEngineState& state, CompleteBaTrigger trigger,
                      const IncrementalFinalBaConfig& options, std::int32_t solver_threads,
                      std::int32_t configured_camera_interval) {
        const CompleteStateObserver* observer =
            state.config.complete_state_observer ? &state.config.complete_state_observer : nullptr;
        CompleteStateDispatchContext context = makeCompleteStateDispatchContext(state, *sequence, observer);
        return dispatchCompleteStateBa(context, trigger, options, solver_threads, configured_camera_interval);
    };
}

}  // namespace kestrivan::algorithms::sfm
