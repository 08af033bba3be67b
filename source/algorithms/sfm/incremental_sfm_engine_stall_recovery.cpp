// Stall recovery of the incremental engine.

#include "algorithms/sfm/incremental_sfm_engine_stall_recovery.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_complete_state_dispatch.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {

namespace {

// Outcome of the bounded local rig recovery.
enum class LocalRecovery { Deferred, Applied, RecordedNotApplied, NothingRecorded };

LocalRecovery runLocalRigRecovery(IncrementalSfmEngineState& state, const std::int32_t additions_since_complete) {
    const IncrementalSfmEngineConfig& config = state.config;
    if (state.accepted_camera_additions == state.stall_local_recovery_additions) {
        // A local recovery already ran and no camera came since: repeating it
        // would solve the same problem again.
        SfmLogLine(std::cout) << "[incremental-sfm-engine] stall_recovery_deferred_to_final"
                              << " reason=no_camera_growth_after_local_recovery"
                              << " accepted_camera_additions=" << state.accepted_camera_additions
                              << " additions_since_complete=" << additions_since_complete
                              << " full_ba_minimum_additions=" << config.stall_full_ba_minimum_camera_additions
                              << " local_recovery_already_attempted=1 final_complete_state_required=1 seed=2391\n";
        return LocalRecovery::Deferred;
    }
    std::vector<std::int32_t> local_variable_image_ids;
    for (const RegisteredCamera& camera : state.registered_cams) {
        if (state.cameras_at_latest_complete_ba.count(camera.image_id) == 0) {
            local_variable_image_ids.push_back(camera.image_id);
        }
    }
    std::sort(local_variable_image_ids.begin(), local_variable_image_ids.end());
    KESTRIVAN_ENGINE_RASSERT(!local_variable_image_ids.empty(), state.registered_cams.size(),
                             state.cameras_at_latest_complete_ba.size());
    const std::size_t records_before = state.result.rig_transactions.size();
    IncrementalRigLifecycleRequest request;
    request.trigger = "stall_local_recovery";
    request.forced_transaction = true;
    request.solver_threads = config.intermediate_ba_solver_num_threads;
    request.calibration_policy = 1;
    request.local_variable_image_ids = &local_variable_image_ids;
    const bool applied = state.stages.run_rig_lifecycle(state, request);
    state.stall_local_recovery_additions = state.accepted_camera_additions;
    const bool report_emitted = state.result.rig_transactions.size() > records_before;
    const RigBundleAdjustmentReport* record = report_emitted ? &state.result.rig_transactions.back().report : nullptr;
    SfmLogLine(std::cout) << "[incremental-sfm-engine] stall_local_recovery selected_path=bounded_new_capture_rig_ba"
                          << " accepted_camera_additions=" << state.accepted_camera_additions
                          << " additions_since_complete=" << additions_since_complete
                          << " full_ba_minimum_additions=" << config.stall_full_ba_minimum_camera_additions
                          << " variable_images=" << local_variable_image_ids.size()
                          << " report_emitted=" << report_emitted << " applied=" << applied
                          << " solver_points=" << (record != nullptr ? record->solver_points : 0)
                          << " observations=" << (record != nullptr ? record->observations : 0)
                          << " control_selection_projections="
                          << (record != nullptr ? record->control_selection_selected_projections : 0)
                          << " reason=" << (record != nullptr ? record->reason : std::string("NO_ACTIVE_RIG_GRAPH"))
                          << " full_complete_ba_deferred=" << report_emitted
                          << " fallback_to_full_complete_ba=" << !report_emitted
                          << " final_complete_state_required=1 seed=2391\n";
    if (applied) {
        state.stall_local_recovery_applied = true;
        return LocalRecovery::Applied;
    }
    return report_emitted ? LocalRecovery::RecordedNotApplied : LocalRecovery::NothingRecorded;
}

}  // namespace

bool runStallRecovery(IncrementalSfmEngineState& state, const bool force_full_rig_recovery) {
    const IncrementalSfmEngineConfig& config = state.config;
    const std::int32_t additions_since_complete =
        state.accepted_additions_at_latest_complete_ba >= 0
            ? state.accepted_camera_additions - state.accepted_additions_at_latest_complete_ba
            : state.accepted_camera_additions;
    KESTRIVAN_ENGINE_RASSERT(additions_since_complete >= 0, state.accepted_camera_additions,
                             state.accepted_additions_at_latest_complete_ba);

    // A few new cameras after a complete adjustment: adjust only them with
    // the rig graph before paying for a full adjustment.
    const bool local_recovery = !force_full_rig_recovery && state.accepted_additions_at_latest_complete_ba >= 0 &&
                                additions_since_complete > 0 &&
                                additions_since_complete < config.stall_full_ba_minimum_camera_additions &&
                                countRigCaptureMembers(config.rig_model) > 0;
    if (local_recovery) {
        switch (runLocalRigRecovery(state, additions_since_complete)) {
            case LocalRecovery::Applied:
                return true;
            case LocalRecovery::Deferred:
            case LocalRecovery::RecordedNotApplied:
                return false;
            case LocalRecovery::NothingRecorded:
                break;
        }
    }

    IncrementalFinalBaConfig options = config.final_ba;
    options.final_ba_solver_threads = config.intermediate_ba_solver_num_threads;
    const IncrementalFinalBaReport report = state.stages.dispatch_complete_state_ba(
        state, CompleteBaTrigger::StallRecovery, options, config.intermediate_ba_solver_num_threads, 0);
    if (report.attempted && !report.joint_rig_transaction) {
        ++state.complete_ba_count;
    }
    ++state.stall_full_ba_cycles;
    if (report.applied) {
        state.stages.apply_bounded_track_working_set(state, "stall_recovery", report);
        for (const std::int32_t track_id : report.passive_retriangulated_track_ids) {
            state.stale_track_ids.erase(track_id);
        }
        for (const std::int32_t track_id : report.passive_retained_track_ids) {
            state.stale_track_ids.insert(track_id);
        }
        if (config.stable_consensus_after_each_accepted_complete_ba) {
            state.stages.apply_intermediate_stable_consensus(state, "stall_recovery");
        }
    }
    state.result.ba_summaries.push_back("incremental_stall_recovery_full_ba_cycle=" +
                                        std::to_string(state.stall_full_ba_cycles) + ": state=" + report.state +
                                        " applied=" + (report.applied ? "1" : "0") + " reason=" + report.reason +
                                        " cost=" + formatCostPair(report.cost_before, report.cost_after));
    openCompleteBaEpoch(state, report);
    state.result.stall_recovery_complete_ba_reports.push_back(report);
    const std::int32_t cap = config.stall_recovery_full_ba_cycles;
    SfmLogLine(std::cout) << "[incremental-sfm-engine] stall_recovery cycle=" << state.stall_full_ba_cycles
                          << " configured_cycle_cap=" << cap
                          << " cap_mode=" << (cap != 0 ? "explicit_diagnostic_cap" : "progress_bounded_no_count_cap")
                          << " accepted_additions_at_epoch=" << state.accepted_additions_at_latest_complete_ba
                          << " additions_since_previous_complete=" << additions_since_complete
                          << " full_ba_minimum_additions=" << config.stall_full_ba_minimum_camera_additions
                          << " force_full_rig_recovery=" << force_full_rig_recovery << " applied=" << report.applied
                          << " registered_cameras=" << state.registered_cams.size()
                          << " points=" << state.points_3d_reg.size() << " stale_points=" << state.stale_track_ids.size()
                          << " requested_intrinsics_policy="
                          << state.result.stall_recovery_complete_ba_reports.back().requested_policy
                          << " action=retry_camera_insertion next_ba_requires_new_camera=1"
                          << " unchanged_complete_state_reused_as_final=1\n";
    if (report.applied && !report.joint_rig_transaction) {
        IncrementalRigLifecycleRequest request;
        request.trigger = "stall_recovery";
        request.forced_transaction = true;
        request.solver_threads = config.intermediate_ba_solver_num_threads;
        request.calibration_policy = 1;
        state.stages.run_rig_lifecycle(state, request);
    }
    return true;
}

}  // namespace kestrivan::algorithms::sfm
