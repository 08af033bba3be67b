// The start of growth, the registration inputs and the periodic complete
// bundle adjustment schedule of the incremental engine.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {

namespace {

double secondsSince(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string formatCostPair(const double before, const double after) {
    char text[128];
    std::snprintf(text, sizeof(text), "%f->%f", before, after);
    return text;
}

void startGrowth(IncrementalSfmEngineState& state) {
    const IncrementalSfmEngineConfig& config = state.config;
    if (config.pre_growth_complete_ba) {
        const bool applied = runPeriodicCompleteBaIfDue(state, 0, true);
        SfmLogLine(std::cout) << "[incremental-sfm-engine] pre_growth_complete_ba requested=1 applied=" << applied
                              << " registered_physical_cameras=" << state.registered_cams.size()
                              << " points=" << state.points_3d_reg.size()
                              << " cadence_reset_after_restart=1 seed=2391\n";
        if (!applied) {
            state.result.warnings.emplace_back("WARN_PRE_GROWTH_COMPLETE_BA_NOT_APPLIED");
        }
    }

    state.stages.run_rig_lifecycle(state, {"initial", false, config.intermediate_ba_solver_num_threads, 0});

    const std::int32_t additions_before = state.accepted_camera_additions;
    const std::int32_t propagated = state.stages.complete_rig_captures(state, -1, true);
    if (propagated >= 1) {
        state.accepted_camera_additions += propagated;
        SfmLogLine(std::cout) << "[incremental-rig] initial_capture_completion propagated=" << propagated
                              << " accepted_camera_additions=" << state.accepted_camera_additions
                              << " registered_cameras=" << state.registered_cams.size() << '\n';
    }

    if (runPeriodicCompleteBaIfDue(state, additions_before, false) &&
        (!state.latest_complete_ba_report.has_value() || !state.latest_complete_ba_report->joint_rig_transaction)) {
        state.stages.run_rig_lifecycle(state,
                                       {"post_initial_periodic", true, config.intermediate_ba_solver_num_threads, 1});
    }

    const std::int32_t cycle_cap = config.stall_recovery_full_ba_cycles;
    const std::int32_t target = config.final_ba.target_projections_per_camera;
    SfmLogLine(std::cout)
        << "[incremental-sfm-engine] periodic_complete_ba camera_interval=" << config.periodic_full_ba_camera_interval
        << " interval_domain=successful_camera_additions"
        << " minimum_additions=" << config.periodic_full_ba_minimum_additions
        << " maximum_remaining_images=" << config.periodic_full_ba_max_remaining_images
        << " seed_camera_count=" << state.seed_camera_count
        << " intrinsics_policy=" << toString(config.final_ba.requested_policy)
        << " zero_disables=1 configured_stall_recovery_cycle_cap=" << cycle_cap
        << " stall_recovery_cap_mode=" << (cycle_cap != 0 ? "explicit_diagnostic_cap" : "progress_bounded_no_count_cap")
        << " complete_ba_epoch_progress_requirement=at_least_one_accepted_camera"
        << " stall_full_ba_minimum_camera_additions=" << config.stall_full_ba_minimum_camera_additions
        << " small_stall_recovery="
        << (config.stall_full_ba_minimum_camera_additions >= 1 ? "local_new_capture_rig_ba"
                                                                : "disabled_full_ba_every_progress_stall")
        << " total_thread_budget=" << config.total_thread_budget
        << " ba_total_thread_budget=" << config.ba_total_thread_budget
        << " maximum_ba_solver_threads=" << config.maximum_ba_solver_threads
        << " intermediate_ba_solver_threads=" << config.intermediate_ba_solver_num_threads
        << " final_ba_solver_threads=" << config.final_ba.final_ba_solver_threads
        << " candidate_bundle_max_iterations=" << config.camera_insertion_bundle_max_iterations
        << " target_projections_per_camera=" << target
        << " observation_budget_mode=" << (target == 0 ? "all" : "spatial_whole_track")
        << " use_retained_points_after_failed_retriangulation=" << config.use_retained_points_after_failed_retriangulation
        << " exclude_pnp_rejected_existing_tracks_from_insertion="
        << config.exclude_pnp_rejected_existing_tracks_from_insertion
        << " bounded_track_lifecycle=" << toString(config.final_ba.bounded_track_lifecycle)
        << " stable_consensus_after_each_accepted_complete_ba=" << config.stable_consensus_after_each_accepted_complete_ba
        << " diagnostic_skip_final_tie_point_filter=" << config.diagnostic_skip_final_tie_point_filter
        << " intermediate_consensus_scope=accepted_complete_state_only"
        << " initial_stale_points=" << state.stale_track_ids.size()
        << " stale_point_retry_policy=every_retriangulation final_ba_remains_required=1\n";
}

void buildRegistrationKeypointAdapter(IncrementalSfmEngineState& state) {
    const auto start = std::chrono::steady_clock::now();
    const bool unified = state.config.camera_insertion_mode == CameraInsertionMode::UnifiedBundle;
    std::uint64_t keypoint_count = 0;
    auto& adapter = state.registration_keypoints;
    if (!unified) {
        adapter.reserve(state.keypoints.map.size());
        for (const auto& image_entry : state.keypoints.map) {
            auto& inner = adapter[image_entry.first];
            inner.max_load_factor(1.0F);
            inner.reserve(image_entry.second.size());
            for (const auto& keypoint_entry : image_entry.second) {
                const auto inserted = inner.emplace(keypoint_entry.first, keypoint_entry.second);
                KESTRIVAN_ENGINE_RASSERT(inserted.second, image_entry.first, keypoint_entry.first);
                ++keypoint_count;
            }
        }
    }
    SfmLogLine(std::cout) << "[reconstruct-dataset] registration_keypoint_adapter image_count=" << adapter.size()
                          << " keypoint_count=" << keypoint_count << " construction_policy="
                          << (unified ? "not_required_for_unified_bundle" : "once_before_incremental_loop")
                          << " elapsed_seconds=" << secondsSince(start) << '\n';
    state.maximum_rounds = 2 * state.allowed_image_count + 10;
}

bool runPeriodicCompleteBaIfDue(IncrementalSfmEngineState& state, const std::int32_t additions_before_batch,
                                const bool force_before_growth) {
    const IncrementalSfmEngineConfig& config = state.config;
    const std::int32_t additions_after = state.accepted_camera_additions;
    const std::int32_t interval = config.periodic_full_ba_camera_interval;
    bool due = force_before_growth;
    if (!force_before_growth && interval > 0) {
        const std::int32_t additions_before = additions_before_batch;
        KESTRIVAN_ENGINE_RASSERT(additions_before >= 0 && additions_after >= additions_before, additions_before,
                                 additions_after);
        const std::int32_t accepted_additions_at_latest_complete_ba = state.accepted_additions_at_latest_complete_ba;
        if (accepted_additions_at_latest_complete_ba < 0) {
            due = additions_after >= std::max(interval, config.periodic_full_ba_minimum_additions);
        } else {
            KESTRIVAN_ENGINE_RASSERT(additions_after >= accepted_additions_at_latest_complete_ba, additions_after,
                                     accepted_additions_at_latest_complete_ba);
            due = additions_after - accepted_additions_at_latest_complete_ba >= interval;
        }
    }
    const std::int32_t remaining_allowed_images =
        state.allowed_image_count - static_cast<std::int32_t>(state.registered_cams.size());
    KESTRIVAN_ENGINE_RASSERT(remaining_allowed_images >= 0, remaining_allowed_images);
    if (!due) {
        return false;
    }
    if (!force_before_growth && config.final_ba.enabled && config.periodic_full_ba_max_remaining_images > 0 &&
        remaining_allowed_images <= config.periodic_full_ba_max_remaining_images) {
        SfmLogLine(std::cout) << "[incremental-sfm-engine] near_final_periodic_ba_deferred accepted_camera_additions="
                              << additions_after << " additions_before_batch=" << additions_before_batch
                              << " registered_cameras=" << state.registered_cams.size()
                              << " remaining_allowed_images=" << remaining_allowed_images
                              << " maximum_remaining_images=" << config.periodic_full_ba_max_remaining_images
                              << " camera_interval=" << interval
                              << " final_ba_remains_required=1 production_policy=1\n";
        return false;
    }
    SfmLogLine(std::cout) << "[incremental-sfm-engine] periodic_complete_ba_due additions_before_batch="
                          << additions_before_batch << " force_before_growth=" << force_before_growth
                          << " accepted_camera_additions=" << additions_after << " camera_interval=" << interval
                          << " minimum_additions=" << config.periodic_full_ba_minimum_additions
                          << " batch_boundary_policy=latest_complete_ba_epoch_relative"
                          << " registered_cameras=" << state.registered_cams.size()
                          << " remaining_allowed_images=" << remaining_allowed_images << " seed=2391\n";

    IncrementalFinalBaConfig options = config.final_ba;
    options.final_ba_solver_threads = config.intermediate_ba_solver_num_threads;
    const IncrementalFinalBaReport report =
        state.stages.dispatch_complete_state_ba(state, CompleteBaTrigger::Periodic, options,
                                                config.intermediate_ba_solver_num_threads, interval);
    if (report.attempted && !report.joint_rig_transaction) {
        ++state.complete_ba_count;
    }
    const std::int32_t additions = state.accepted_camera_additions;
    state.result.ba_summaries.push_back("incremental_periodic_full_ba_additions=" + std::to_string(additions) +
                                        ": state=" + report.state + " applied=" + (report.applied ? "1" : "0") +
                                        " reason=" + report.reason +
                                        " cost=" + formatCostPair(report.cost_before, report.cost_after));
    if (config.final_ba.enabled) {
        if (!report.applied) {
            state.result.warnings.push_back("WARN_INCREMENTAL_PERIODIC_FULL_BA_NOT_APPLIED_ADDITIONS=" +
                                            std::to_string(additions) + "_REASON=" + report.reason);
        }
        if (config.final_ba.requested_policy == FinalBaIntrinsicsPolicy::Core8 && !report.intrinsics_stage_applied) {
            state.result.warnings.push_back("WARN_INCREMENTAL_PERIODIC_FULL_BA_CORE8_NOT_APPLIED_ADDITIONS=" +
                                            std::to_string(additions));
        }
    }
    if (report.applied) {
        state.stages.apply_bounded_track_working_set(state, "periodic", report);
        for (const std::int32_t track_id : report.passive_retriangulated_track_ids) {
            state.stale_track_ids.erase(track_id);
        }
        for (const std::int32_t track_id : report.passive_retained_track_ids) {
            state.stale_track_ids.insert(track_id);
        }
        if (config.stable_consensus_after_each_accepted_complete_ba) {
            state.stages.apply_intermediate_stable_consensus(state, "periodic");
        }
    }
    openCompleteBaEpoch(state, report);
    state.result.periodic_complete_ba_reports.push_back(report);
    return report.applied;
}

void openCompleteBaEpoch(IncrementalSfmEngineState& state, const IncrementalFinalBaReport& report) {
    state.accepted_additions_at_latest_complete_ba = state.accepted_camera_additions;
    state.stall_local_recovery_additions = -1;
    state.cameras_at_latest_complete_ba.clear();
    state.cameras_at_latest_complete_ba.reserve(state.registered_cams.size());
    for (const RegisteredCamera& camera : state.registered_cams) {
        state.cameras_at_latest_complete_ba.insert(camera.image_id);
    }
    state.point_tracks_at_latest_complete_ba.clear();
    state.point_tracks_at_latest_complete_ba.reserve(state.points_3d_reg.size());
    for (const TriangulatedPoint& point : state.points_3d_reg) {
        const auto inserted = state.point_tracks_at_latest_complete_ba.insert(point.track_id);
        KESTRIVAN_ENGINE_RASSERT(inserted.second, point.track_id, state.points_3d_reg.size());
    }
    state.latest_complete_ba_report = report;
    state.unresolved_retry_spent = false;
}

}  // namespace kestrivan::algorithms::sfm
