// The end of an incremental engine run: the final complete bundle adjustment
// (the latest one reused when no camera was added since, else a new one), the
// stale point set, the final tie-point filter, the terminal track restore,
// the summary and warnings, the rig final contract and the result.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {

namespace {

double millisecondsSince(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void reuseLatestCompleteBa(IncrementalSfmEngineState& state) {
    const std::optional<IncrementalFinalBaReport>& latest_complete_ba_report = state.latest_complete_ba_report;
    const std::int32_t accepted_camera_additions = state.accepted_camera_additions;
    const std::int32_t accepted_additions_at_latest_complete_ba = state.accepted_additions_at_latest_complete_ba;
    // clang-format off
    KESTRIVAN_ENGINE_RASSERT(latest_complete_ba_report.has_value() && accepted_camera_additions == accepted_additions_at_latest_complete_ba,
                             latest_complete_ba_report.has_value(), accepted_camera_additions,
                             accepted_additions_at_latest_complete_ba);
    // clang-format on
    IncrementalFinalBaReport& report = state.result.final_ba_report;
    report = *latest_complete_ba_report;
    const CompleteBaTrigger source_trigger = report.trigger;
    report.trigger = CompleteBaTrigger::Final;
    report.configured_camera_interval = state.config.periodic_full_ba_camera_interval;
    state.result.final_ba_reused_complete_state = true;
    state.result.ba_summaries.push_back(std::string("incremental_final_ba_reused_complete_state: source_trigger=") +
                                        toString(source_trigger) + " applied=" + (report.applied ? "1" : "0") +
                                        " reason=" + report.reason);
    SfmLogLine(std::cout) << "[incremental-final-ba] REUSE source_trigger=" << toString(source_trigger)
                          << " accepted_camera_additions=" << accepted_camera_additions
                          << " cameras=" << state.registered_cams.size() << " points=" << state.points_3d_reg.size()
                          << " applied=" << report.applied << " reason=" << report.reason
                          << " duplicate_solver_run=0 final_lifecycle_filter_pending=1\n";
}

void filterFinalTiePoints(IncrementalSfmEngineState& state) {
    const auto stage_start = std::chrono::steady_clock::now();
    IncrementalFinalBaReport& final_ba_report = state.result.final_ba_report;
    const auto filter_start = std::chrono::steady_clock::now();
    EngineFinalTiePointFilterOutcome filtered = state.stages.filter_final_tie_points(state);
    const double consensus_elapsed_ms = millisecondsSince(filter_start);
    final_ba_report.final_tie_point_filter = filtered.report;
    const IncrementalFinalTiePointFilterCounters& counters = final_ba_report.final_tie_point_filter;

    SfmLogLine(std::cerr) << "[final-tie-point-filter] stable observation consensus: points=" << counters.input_points
                          << "->" << counters.output_points << " removed_points=" << counters.removed_points
                          << " input_observations=" << counters.input_observations
                          << " retained_support_observations=" << counters.retained_support_observations
                          << " excluded_observations=" << counters.excluded_observations
                          << " removed_point_observations=" << counters.removed_point_observations
                          << " points_with_excluded_observations=" << counters.points_with_excluded_observations
                          << " candidate_seeds=" << counters.candidate_seeds
                          << " eligible_pair_seeds=" << counters.eligible_pair_seeds
                          << " selected_pair_seeds=" << counters.selected_pair_seeds
                          << " points_with_sampled_pair_seeds=" << counters.points_with_sampled_pair_seeds
                          << " stable_candidate_seeds=" << counters.stable_candidate_seeds
                          << " min_support_cameras=2 min_angle_deg=2 max_support_reprojection_px=8"
                          << " consensus_elapsed_ms=" << consensus_elapsed_ms << '\n';
    SfmLogLine(std::cerr) << "[final-tie-point-filter] restored_points=" << counters.restored_points
                          << " restored_definition=consensus_retained_previous_full_track_policy_removed"
                          << " lost_vs_previous_policy_points=" << counters.lost_vs_previous_policy_points
                          << " removed_no_stable_support_points=" << counters.removed_no_stable_support_points
                          << " removed_low_angle_support_points=" << counters.removed_low_angle_support_points << '\n';

    std::vector<TriangulatedPoint>& points_3d_reg = state.points_3d_reg;
    std::unordered_map<std::int32_t, const TriangulatedPoint*> filtered_by_track;
    filtered_by_track.max_load_factor(1.0F);
    filtered_by_track.reserve(filtered.points.size());
    for (const TriangulatedPoint& point : filtered.points) {
        const auto inserted = filtered_by_track.emplace(point.track_id, &point);
        KESTRIVAN_ENGINE_RASSERT(inserted.second, point.track_id, filtered.points.size());
    }
    std::unordered_map<std::int32_t, TriangulatedPoint*> destination_by_track;
    destination_by_track.max_load_factor(1.0F);
    destination_by_track.reserve(points_3d_reg.size());
    for (TriangulatedPoint& point : points_3d_reg) {
        const auto inserted = destination_by_track.emplace(point.track_id, &point);
        KESTRIVAN_ENGINE_RASSERT(inserted.second, point.track_id, points_3d_reg.size());
    }
    for (const std::int32_t track_id : counters.updated_track_ids) {
        const auto rescued = filtered_by_track.find(track_id);
        KESTRIVAN_ENGINE_RASSERT(rescued != filtered_by_track.end(), track_id);
        const auto destination = destination_by_track.find(track_id);
        KESTRIVAN_ENGINE_RASSERT(destination != destination_by_track.end(), track_id);
        *destination->second = *rescued->second;
        state.stale_track_ids.erase(track_id);
    }
    // Removed points stay in the reconstruction as stale points.
    for (const std::int32_t track_id : counters.removed_track_ids) {
        state.stale_track_ids.insert(track_id);
    }
    final_ba_report.final_ba_verified_track_ids = counters.retained_track_ids;
    std::unordered_set<std::int32_t> verified(counters.retained_track_ids.begin(), counters.retained_track_ids.end());
    for (const std::int32_t track_id : state.stale_track_ids) {
        verified.erase(track_id);
    }
    retainIdsInSet(final_ba_report.final_ba_verified_track_ids, verified);
    SfmLogLine(std::cerr) << "[final-tie-point-filter] stage_complete=1 elapsed_ms=" << millisecondsSince(stage_start)
                          << " retained_track_ids=" << final_ba_report.final_ba_verified_track_ids.size() << '\n';
}

void restoreTerminalTracks(IncrementalSfmEngineState& state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<TriangulatedPoint>& points_3d_reg = state.points_3d_reg;
    std::unordered_set<std::int32_t> point_track_ids;
    point_track_ids.max_load_factor(1.0F);
    point_track_ids.reserve(points_3d_reg.size());
    for (const TriangulatedPoint& point : points_3d_reg) {
        const auto inserted = point_track_ids.insert(point.track_id);
        KESTRIVAN_ENGINE_RASSERT(inserted.second, point.track_id, points_3d_reg.size());
    }
    const std::vector<FeatureTrack>& tracks = state.tracks;
    std::vector<FeatureTrack> candidates;
    candidates.reserve(tracks.size() > point_track_ids.size() ? tracks.size() - point_track_ids.size() : 0U);
    for (const FeatureTrack& track : tracks) {
        if (track.observations.size() < 2U) {
            continue;
        }
        // clang-format off
        KESTRIVAN_ENGINE_RASSERT(track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
                                 track.track_id, tracks.size());
        // clang-format on
        if (!point_track_ids.contains(static_cast<std::int32_t>(track.track_id))) {
            candidates.push_back(track);
        }
    }
    const TriangulationGrowthResult restored = state.stages.restore_terminal_tracks(state, candidates);
    IncrementalFinalBaReport& report = state.result.final_ba_report;
    report.terminal_restore_attempted_tracks = static_cast<std::int32_t>(candidates.size());
    report.terminal_restore_accepted_tracks = static_cast<std::int32_t>(restored.points.size());

    const std::size_t bounded_points = points_3d_reg.size();
    points_3d_reg.insert(points_3d_reg.end(), restored.points.begin(), restored.points.end());
    sortPointsByTrackId(points_3d_reg);
    const auto duplicate = std::adjacent_find(
        points_3d_reg.begin(), points_3d_reg.end(),
        [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id == b.track_id; });
    KESTRIVAN_ENGINE_RASSERT(duplicate == points_3d_reg.end(), duplicate->track_id, bounded_points,
                             restored.points.size());
    for (const TriangulatedPoint& point : restored.points) {
        report.final_ba_verified_track_ids.push_back(point.track_id);
    }
    sortAndUniqueIds(report.final_ba_verified_track_ids);

    SfmLogLine(std::cout) << "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode="
                          << toString(state.config.final_ba.bounded_track_lifecycle) << " bounded_points=" << bounded_points
                          << " attempted_tracks=" << candidates.size() << " accepted_tracks=" << restored.points.size()
                          << " rejected_insufficient=" << restored.rejected_insufficient
                          << " rejected_conflicted=" << restored.rejected_conflicted
                          << " rejected_low_angle=" << restored.rejected_low_angle
                          << " rejected_behind=" << restored.rejected_behind
                          << " rejected_numerical=" << restored.rejected_numerical
                          << " rejected_reprojection=" << restored.rejected_reprojection
                          << " output_points=" << points_3d_reg.size()
                          << " elapsed_seconds=" << millisecondsSince(start) / 1000.0
                          << " action=strict_all_observation_terminal_only\n";
}

void settleRigFinalContract(IncrementalSfmEngineState& state) {
    const IncrementalSfmEngineConfig& config = state.config;
    IncrementalSfmEngineResult& result = state.result;
    const IncrementalFinalBaReport& report = result.final_ba_report;
    const bool joint = report.joint_rig_transaction;
    const std::size_t transactions_before = result.rig_transactions.size();
    bool applied = report.applied;
    if (!joint) {
        applied = state.stages.run_rig_lifecycle(
            state, {"final", true, config.final_ba.final_ba_solver_threads, report.applied ? 1 : 0});
    }
    result.final_rig_contract_applied = applied;
    const bool required =
        config.rig_capture_completion &&
        std::any_of(result.rig_states.begin(), result.rig_states.end(),
                    [](const RigCalibrationState& rig) { return rig.activated && rig.complete_captures >= 1; });
    if (!required) {
        result.final_rig_contract_required = false;
        result.final_rig_contract_reason = "NOT_REQUIRED";
    } else {
        result.final_rig_contract_required = true;
        if (joint) {
            result.final_rig_contract_reason = report.applied ? "JOINT_RIG_COMPLETE_STATE_APPLIED" : report.reason;
        } else if (result.rig_transactions.size() == transactions_before) {
            result.final_rig_contract_reason = "REQUIRED_FINAL_RIG_BA_NOT_ATTEMPTED";
        } else {
            result.final_rig_contract_reason = result.rig_transactions.back().reason;
        }
        if (!applied) {
            result.warnings.push_back("WARN_REQUIRED_FINAL_RIG_BA_NOT_APPLIED_REASON=" +
                                      result.final_rig_contract_reason);
        }
    }
    SfmLogLine(std::cout) << "[incremental-rig] final_contract required=" << result.final_rig_contract_required
                          << " applied=" << applied << " joint_complete_state=" << joint
                          << " duplicate_terminal_solve=" << !joint << " reason=" << result.final_rig_contract_reason
                          << " seed=2391\n";
}

}  // namespace

void finishEngineRun(IncrementalSfmEngineState& state, const bool reuse_latest_complete_ba_as_final) {
    const IncrementalSfmEngineConfig& config = state.config;
    IncrementalSfmEngineResult& result = state.result;
    if (reuse_latest_complete_ba_as_final) {
        reuseLatestCompleteBa(state);
    } else {
        result.final_ba_report =
            state.stages.dispatch_complete_state_ba(state, CompleteBaTrigger::Final, config.final_ba,
                                                    config.final_ba.final_ba_solver_threads,
                                                    config.periodic_full_ba_camera_interval);
    }
    IncrementalFinalBaReport& final_ba_report = result.final_ba_report;

    if (!final_ba_report.applied) {
        SfmLogLine(std::cerr) << "[final-tie-point-filter] skipped=1 reason=final_ba_not_applied"
                              << " final_ba_state=" << final_ba_report.state
                              << " final_ba_reason=" << final_ba_report.reason << '\n';
    } else {
        const IncrementalTrackLifecyclePolicy& lifecycle_policy = state.lifecycle_policy;
        const bool bounded_working_set_applied = state.bounded_working_set_applied;
        if (!reuse_latest_complete_ba_as_final) {
            state.stages.apply_bounded_track_working_set(state, "final", final_ba_report);
        } else {
            // clang-format off
            KESTRIVAN_ENGINE_RASSERT(!lifecycle_policy.bounds_complete_ba_mutable_point_state || bounded_working_set_applied,
                                     config.final_ba.bounded_track_lifecycle, final_ba_report.control_selection_tracks_after);
            // clang-format on
        }
        for (const std::int32_t track_id : final_ba_report.passive_retriangulated_track_ids) {
            state.stale_track_ids.erase(track_id);
        }
        for (const std::int32_t track_id : final_ba_report.passive_retained_track_ids) {
            state.stale_track_ids.insert(track_id);
        }
        if (config.diagnostic_skip_final_tie_point_filter) {
            SfmLogLine(std::cerr) << "[final-tie-point-filter] skipped=1 reason=diagnostic_skip_requested"
                                  << " production_default=stable_observation_consensus upstream_final_ba_applied=1\n";
        } else {
            filterFinalTiePoints(state);
        }
        if (lifecycle_policy.restores_tracks_after_final_alignment &&
            (state.bounded_working_set_applied || final_ba_report.control_selection_applied)) {
            KESTRIVAN_ENGINE_RASSERT(state.bounded_working_set_applied, config.final_ba.bounded_track_lifecycle,
                                     final_ba_report.control_selection_tracks_after);
            restoreTerminalTracks(state);
        } else if (lifecycle_policy.restores_tracks_after_final_alignment) {
            // No selection ever kept fewer than all tracks (every camera
            // stayed within its projection budget), so the working set was
            // never bounded and no track was dropped: nothing to restore.
            SfmLogLine(std::cout) << "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode="
                                  << toString(config.final_ba.bounded_track_lifecycle)
                                  << " attempted_tracks=0 accepted_tracks=0"
                                  << " output_points=" << state.points_3d_reg.size()
                                  << " action=skipped_no_bounded_working_set\n";
        } else if (lifecycle_policy.keeps_selected_tracks_only) {
            SfmLogLine(std::cout) << "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode="
                                  << toString(config.final_ba.bounded_track_lifecycle)
                                  << " attempted_tracks=0 accepted_tracks=0"
                                  << " output_points=" << state.points_3d_reg.size()
                                  << " action=disabled_by_selected_only_policy\n";
        }
    }

    result.ba_summaries.push_back("incremental_final_ba: state=" + final_ba_report.state +
                                  " applied=" + (final_ba_report.applied ? "1" : "0") +
                                  " reason=" + final_ba_report.reason +
                                  " cost=" + formatCostPair(final_ba_report.cost_before, final_ba_report.cost_after));
    if (config.final_ba.enabled) {
        if (!final_ba_report.applied) {
            result.warnings.push_back("WARN_INCREMENTAL_FINAL_BA_NOT_APPLIED_REASON=" + final_ba_report.reason);
        }
        if (config.final_ba.requested_policy == FinalBaIntrinsicsPolicy::Core8 &&
            !final_ba_report.intrinsics_stage_applied) {
            result.warnings.emplace_back("WARN_INCREMENTAL_FINAL_BA_CORE8_NOT_APPLIED");
        }
    }

    settleRigFinalContract(state);

    result.stale_track_ids.assign(state.stale_track_ids.begin(), state.stale_track_ids.end());
    std::sort(result.stale_track_ids.begin(), result.stale_track_ids.end());
    result.verified_track_ids = result.final_ba_report.final_ba_verified_track_ids;
    result.cameras = std::move(state.registered_cams);
    result.points = std::move(state.points_3d_reg);
    result.successful_registrations = state.successful_registrations;
    result.rounds = state.round;
    result.complete_ba_count = state.complete_ba_count;
    result.step_diagnostic_sequence = state.step_diagnostic_sequence;
    result.registration_step_sequence = state.registration_step_sequence;
    result.admission_baseline_cost = state.admission_baseline_cost;
    result.calibrations = std::move(state.insertion_calibrations);
}

}  // namespace kestrivan::algorithms::sfm
