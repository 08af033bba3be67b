// The registration round loop of the incremental engine: each round collects
// the images that may be registered next, tries them one registration step
// at a time, and after an accepted camera runs the bookkeeping that keeps the
// reconstruction healthy. When no camera can be added the loop retries,
// recovers or stops; it alone decides that growth is over.

#include <algorithm>
#include <optional>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {

namespace {

enum class RoundExit {
    EndRound,
    LeaveLoop,
    LeaveLoopReusingLatestCompleteBa,
};

// No camera was added since the latest complete adjustment.
bool latestCompleteBaCurrent(const IncrementalSfmEngineState& state) {
    const std::int32_t latest = state.accepted_additions_at_latest_complete_ba;
    return latest >= 0 && latest >= state.accepted_camera_additions;
}

std::int32_t additionsSinceLatestCompleteBa(const IncrementalSfmEngineState& state) {
    const std::int32_t latest = state.accepted_additions_at_latest_complete_ba;
    return latest < 0 ? state.accepted_camera_additions : state.accepted_camera_additions - latest;
}

bool stallCycleCapReached(const IncrementalSfmEngineState& state) {
    const std::int32_t cap = state.config.stall_recovery_full_ba_cycles;
    return cap >= 1 && state.stall_full_ba_cycles >= cap;
}

std::vector<bool> registeredImageFlags(const IncrementalSfmEngineState& state) {
    std::vector<bool> registered(static_cast<std::size_t>(state.image_count), false);
    for (const RegisteredCamera& camera : state.registered_cams) {
        registered[static_cast<std::size_t>(camera.image_id)] = true;
    }
    return registered;
}

// An image is covisible with a registered camera c when the count at
// c + i * n is not zero.
bool covisibleWithRegisteredCamera(const IncrementalSfmEngineState& state, const std::int32_t image_id) {
    const CovisibilityReport& covisibility = *state.active_covisibility;
    const auto n = static_cast<std::size_t>(covisibility.image_count);
    for (const RegisteredCamera& camera : state.registered_cams) {
        const std::size_t index =
            static_cast<std::size_t>(camera.image_id) + static_cast<std::size_t>(image_id) * n;
        if (std::as_const(covisibility.covisibility_matrix).at(index) != 0U) {
            return true;
        }
    }
    return false;
}

// Allowed, unregistered images in ascending order, and those of them that
// are covisible with some registered camera.
void collectCandidates(const IncrementalSfmEngineState& state, std::vector<std::int32_t>* unresolved_images,
                       std::unordered_set<std::int32_t>& covisible_candidates) {
    const std::vector<bool> registered = registeredImageFlags(state);
    for (std::int32_t image_id = 0; image_id < state.image_count; ++image_id) {
        const auto row = static_cast<std::size_t>(image_id);
        if (!state.image_allowed[row] || registered[row]) {
            continue;
        }
        if (unresolved_images != nullptr) {
            unresolved_images->push_back(image_id);
        }
        if (covisibleWithRegisteredCamera(state, image_id)) {
            covisible_candidates.insert(image_id);
        }
    }
}

std::vector<std::int32_t> sortedCandidates(const std::unordered_set<std::int32_t>& covisible_candidates) {
    std::vector<std::int32_t> candidates(covisible_candidates.begin(), covisible_candidates.end());
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

RoundExit afterStallRecovery(IncrementalSfmEngineState& state, const bool force_full_rig_recovery) {
    return state.stages.run_stall_recovery(state, force_full_rig_recovery) ? RoundExit::EndRound
                                                                           : RoundExit::LeaveLoop;
}

// No covisible candidate at the start of a round. Returns nothing when the
// round goes on with the unresolved images as its candidates.
std::optional<RoundExit> decideWithoutCovisibility(IncrementalSfmEngineState& state,
                                                   const std::vector<std::int32_t>& unresolved_images,
                                                   std::unordered_set<std::int32_t>& covisible_candidates) {
    const IncrementalSfmEngineConfig& config = state.config;
    if (unresolved_images.empty()) {
        SfmLogLine(std::cout) << "[reconstruct-dataset] all allowed images registered; stopping\n";
        return RoundExit::LeaveLoop;
    }
    if (state.stall_local_recovery_applied) {
        covisible_candidates.insert(unresolved_images.begin(), unresolved_images.end());
        state.stall_local_recovery_applied = false;
        SfmLogLine(std::cout) << "[incremental-sfm-engine] local_stall_retry unresolved=" << unresolved_images.size()
                              << " accepted_camera_additions=" << state.accepted_camera_additions
                              << " additions_since_complete=" << additionsSinceLatestCompleteBa(state)
                              << " cached_covisibility_override=all_unresolved_once seed=2391\n";
        return std::nullopt;
    }
    if (!latestCompleteBaCurrent(state)) {
        if (stallCycleCapReached(state)) {
            SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_bounded_stop"
                                  << " reason=explicit_diagnostic_stall_ba_cap unresolved=" << unresolved_images.size()
                                  << " configured_cycle_cap=" << config.stall_recovery_full_ba_cycles
                                  << " cycles_used=" << state.stall_full_ba_cycles << '\n';
            return RoundExit::LeaveLoop;
        }
        SfmLogLine(std::cout) << "[reconstruct-dataset] complete BA required before no-covisibility retry unresolved="
                              << unresolved_images.size() << " recovery_cycle=" << state.stall_full_ba_cycles + 1
                              << " additions_since_latest_complete_ba=" << additionsSinceLatestCompleteBa(state)
                              << " cycle_cap=" << config.stall_recovery_full_ba_cycles << '\n';
        return afterStallRecovery(state, false);
    }
    if (!state.unresolved_retry_spent) {
        covisible_candidates.insert(unresolved_images.begin(), unresolved_images.end());
        state.unresolved_retry_spent = true;
        SfmLogLine(std::cout) << "[reconstruct-dataset] retrying unresolved images after complete BA despite zero"
                              << " cached covisibility unresolved=" << unresolved_images.size()
                              << " complete_ba_epoch_additions=" << state.accepted_additions_at_latest_complete_ba
                              << '\n';
        return std::nullopt;
    }
    if (state.stages.activate_rigs_at_progress_fixed_point(state)) {
        SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_fixed_point_rig_retry"
                              << " source=no_covisibility_after_complete_ba unresolved=" << unresolved_images.size()
                              << " accepted_camera_additions=" << state.accepted_camera_additions
                              << " action=joint_complete_state_ba_then_insertion_retry seed=2391\n";
        return afterStallRecovery(state, true);
    }
    SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_bounded_stop"
                          << " reason=no_camera_added_after_latest_complete_ba unresolved=" << unresolved_images.size()
                          << " accepted_camera_additions=" << state.accepted_camera_additions
                          << " latest_complete_ba_additions=" << state.accepted_additions_at_latest_complete_ba
                          << " latest_complete_ba_reused_as_final=1\n";
    return RoundExit::LeaveLoopReusingLatestCompleteBa;
}

// Every attempt of the round failed or was rejected.
RoundExit decideWithoutAdmissibleCamera(IncrementalSfmEngineState& state) {
    const IncrementalSfmEngineConfig& config = state.config;
    if (latestCompleteBaCurrent(state)) {
        KESTRIVAN_ENGINE_RASSERT(state.latest_complete_ba_report.has_value());
        if (state.stages.activate_rigs_at_progress_fixed_point(state)) {
            SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_fixed_point_rig_retry"
                                  << " source=no_admissible_camera_after_complete_ba"
                                  << " accepted_camera_additions=" << state.accepted_camera_additions
                                  << " action=joint_complete_state_ba_then_insertion_retry seed=2391\n";
            return afterStallRecovery(state, true);
        }
        SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_bounded_stop"
                              << " reason=no_camera_added_after_latest_complete_ba"
                              << " accepted_camera_additions=" << state.accepted_camera_additions
                              << " latest_complete_ba_additions=" << state.accepted_additions_at_latest_complete_ba
                              << " latest_complete_ba_reused_as_final=1\n";
        return RoundExit::LeaveLoopReusingLatestCompleteBa;
    }
    if (stallCycleCapReached(state)) {
        SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_bounded_stop"
                              << " reason=explicit_diagnostic_stall_ba_cap"
                              << " accepted_camera_additions=" << state.accepted_camera_additions
                              << " configured_cycle_cap=" << config.stall_recovery_full_ba_cycles
                              << " cycles_used=" << state.stall_full_ba_cycles << '\n';
        return RoundExit::LeaveLoop;
    }
    return afterStallRecovery(state, false);
}

// The stored diagnostic of an accepted camera, offered to the step callback
// first.
void recordAcceptedCamera(IncrementalSfmEngineState& state, const RegisteredCamera& registered_camera,
                          const EngineRegistrationOutcome& outcome, const EngineCameraTrialOutcome& trial,
                          const std::int32_t points_before) {
    IncrementalSfmStepDiagnostic diagnostic;
    diagnostic.sequence = state.step_diagnostic_sequence++;
    diagnostic.round = state.round;
    diagnostic.registration_phase = state.registration_phase;
    diagnostic.step_kind = "add_camera";
    diagnostic.image_id = registered_camera.image_id;
    diagnostic.registered_cameras = static_cast<std::int32_t>(state.registered_cams.size());
    diagnostic.points_before = points_before;
    diagnostic.points = static_cast<std::int32_t>(state.points_3d_reg.size());
    diagnostic.triangulated_points = trial.triangulated_points;
    diagnostic.correspondences = outcome.correspondences;
    diagnostic.inliers = outcome.inliers;
    const std::vector<RegistrationAttempt>& attempts = outcome.result.candidates;
    const auto attempt = std::find_if(attempts.begin(), attempts.end(), [&](const RegistrationAttempt& candidate) {
        return candidate.selected || candidate.image_id == registered_camera.image_id;
    });
    if (attempt != attempts.end()) {
        diagnostic.correspondences = attempt->correspondences;
        diagnostic.inliers = attempt->pnp_inliers;
    }
    diagnostic.inlier_ratio = outcome.correspondences >= 1 && outcome.inliers >= 0
                                  ? static_cast<double>(outcome.inliers) / static_cast<double>(outcome.correspondences)
                                  : -1.0;
    diagnostic.frame_camera_path = outcome.frame_camera_path;
    const IncrementalCameraAdmissionRecord& admission = trial.admission;
    diagnostic.would_reject_gauge = admission.would_reject_gauge;
    diagnostic.would_reject_cost = admission.would_reject_cost;
    diagnostic.would_reject_behind = admission.would_reject_behind;
    diagnostic.behind_ratio = admission.behind_ratio;
    diagnostic.would_reject_pose_delta = admission.would_reject_pose_delta;
    diagnostic.would_reject_pairwise = admission.would_reject_pairwise;
    diagnostic.reject_reason = admission.reject_reason;
    diagnostic.pairwise_strong_edges = admission.pairwise_strong_edges;
    diagnostic.pairwise_contradictions = admission.pairwise_contradictions;
    diagnostic.pairwise_median_disagree = admission.pairwise_median_disagree;
    diagnostic.pairwise_max_disagree = admission.pairwise_max_disagree;
    diagnostic.pairwise_dispersion = admission.pairwise_dispersion;
    diagnostic.local_ba_initial_cost = admission.local_ba_initial_cost;
    diagnostic.local_ba_final_cost = admission.local_ba_final_cost;
    diagnostic.local_ba_observations = admission.local_ba_observations;
    diagnostic.pose = registered_camera.pose;
    for (const RegisteredCamera& camera : state.registered_cams) {
        if (camera.image_id == registered_camera.image_id) {
            diagnostic.pose = camera.pose;
            break;
        }
    }
    diagnostic.pose_source = "independent_pnp";
    diagnostic.registered_image_ids = registeredImageIds(state.registered_cams);
    diagnostic.registration_attempts = attempts;
    if (state.config.step_callback) {
        diagnostic.callback_text = state.config.step_callback(diagnostic, state.registered_cams, state.points_3d_reg,
                                                              state.insertion_calibrations);
    }
    state.result.step_diagnostics.push_back(std::move(diagnostic));
}

RoundExit acceptCamera(IncrementalSfmEngineState& state, const std::int32_t new_img) {
    const IncrementalSfmEngineConfig& config = state.config;
    ++state.successful_registrations;
    state.accepted_image_id_this_round = new_img;
    if (state.registration_phase == 1 && state.registered_cams.size() > 3U) {
        SfmLogLine(std::cout) << "[reconstruct-dataset] baseline threshold (" << state.registered_cams.size()
                              << " cameras) reached, switching to retry Phase 2\n";
        state.registration_phase = 2;
    }
    const std::int32_t additions_before = state.accepted_camera_additions;
    state.accepted_camera_additions = additions_before + 1;
    const std::int32_t accepted_image_id_this_round = state.accepted_image_id_this_round;
    KESTRIVAN_ENGINE_RASSERT(accepted_image_id_this_round >= 0, accepted_image_id_this_round);
    const std::int32_t propagated = state.stages.complete_rig_captures(state, accepted_image_id_this_round, false);
    if (propagated >= 1) {
        state.accepted_camera_additions += propagated;
        SfmLogLine(std::cout) << "[incremental-rig] accepted_camera_additions_increment propagated=" << propagated
                              << " total=" << state.accepted_camera_additions << '\n';
    }
    const std::vector<RegisteredCamera>& registered_cams = state.registered_cams;
    const std::int32_t allowed_image_count = state.allowed_image_count;
    KESTRIVAN_ENGINE_RASSERT(registered_cams.size() <= static_cast<std::size_t>(allowed_image_count),
                             registered_cams.size(), allowed_image_count);
    const bool periodic_applied = runPeriodicCompleteBaIfDue(state, additions_before, false);
    if (propagated == 0 && !config.skip_per_addition_capture_lifecycle) {
        state.stages.run_rig_lifecycle(state, {"complete_capture", false, config.intermediate_ba_solver_num_threads,
                                               periodic_applied ? 1 : 0});
    } else if (periodic_applied && (!state.latest_complete_ba_report.has_value() ||
                                    !state.latest_complete_ba_report->joint_rig_transaction)) {
        state.stages.run_rig_lifecycle(
            state, {"post_periodic_capture_completion", true, config.intermediate_ba_solver_num_threads, 1});
    }
    if (state.registered_cams.size() >= static_cast<std::size_t>(state.allowed_image_count)) {
        return RoundExit::LeaveLoop;
    }
    return RoundExit::EndRound;
}

// The first proof-forced image that is not registered yet, or -1.
std::int32_t nextForcedImage(const IncrementalSfmEngineState& state) {
    const std::vector<bool> registered = registeredImageFlags(state);
    for (const std::int32_t image_id : state.config.proof_forced_camera_image_ids) {
        if (!registered[static_cast<std::size_t>(image_id)]) {
            return image_id;
        }
    }
    return -1;
}

RoundExit runRound(IncrementalSfmEngineState& state) {
    const IncrementalSfmEngineConfig& config = state.config;
    if (state.online_track_reactivation && state.registered_cams.size() >= 3U &&
        !state.pending_reactivation_tracks.empty()) {
        state.stages.reactivate_tracks(state);
    }

    std::vector<std::int32_t> unresolved_images;
    std::unordered_set<std::int32_t> covisible_candidates;
    collectCandidates(state, &unresolved_images, covisible_candidates);
    if (covisible_candidates.empty()) {
        if (const std::optional<RoundExit> exit =
                decideWithoutCovisibility(state, unresolved_images, covisible_candidates)) {
            return *exit;
        }
    }

    std::vector<std::int32_t> registration_candidates = sortedCandidates(covisible_candidates);
    if (state.stall_local_recovery_applied && !registration_candidates.empty()) {
        state.stall_local_recovery_applied = false;
        SfmLogLine(std::cout) << "[incremental-sfm-engine] local_stall_retry candidates="
                              << registration_candidates.size()
                              << " source=normal_covisibility cached_covisibility_override=not_needed seed=2391\n";
    }
    if (state.accepted_additions_at_latest_complete_ba >= 0) {
        state.unresolved_retry_spent = true;
    }

    state.stages.prepare_registration_round(state);
    state.accepted_image_id_this_round = -1;
    while (!registration_candidates.empty()) {
        std::vector<std::int32_t> attempt_candidates = registration_candidates;
        if (!config.proof_forced_camera_image_ids.empty()) {
            const std::int32_t forced = nextForcedImage(state);
            if (forced >= 0) {
                if (std::find(registration_candidates.begin(), registration_candidates.end(), forced) !=
                    registration_candidates.end()) {
                    attempt_candidates.assign(1, forced);
                    SfmLogLine(std::cerr) << "[incremental-sfm-engine] proof_forced_camera_candidate image_id="
                                          << forced << " round=" << state.round
                                          << " normal_candidate_count=" << registration_candidates.size()
                                          << " proof_only=1 production_acceptance_allowed=0\n";
                } else {
                    SfmLogLine(std::cerr) << "[incremental-sfm-engine] proof_forced_camera_unavailable image_id="
                                          << forced << " round=" << state.round
                                          << " candidates=" << registration_candidates.size() << '\n';
                    state.result.warnings.push_back("WARN_PROOF_FORCED_CAMERA_UNAVAILABLE=" + std::to_string(forced));
                    registration_candidates.clear();
                    break;
                }
            }
        }

        const EngineRegistrationOutcome outcome = state.stages.register_camera(state, attempt_candidates);
        ++state.registration_step_sequence;
        state.stages.report_registration_step(state, outcome, attempt_candidates);
        if (config.registration_diagnostic_observer) {
            RegistrationStepDiagnostic diagnostic;
            diagnostic.sequence = state.registration_step_sequence;
            diagnostic.round = state.round;
            diagnostic.phase = state.registration_phase;
            diagnostic.registered_cameras = static_cast<std::int32_t>(state.registered_cams.size());
            diagnostic.candidates = static_cast<std::int32_t>(attempt_candidates.size());
            diagnostic.options = state.registration_options;
            diagnostic.frame_camera_path = outcome.frame_camera_path;
            diagnostic.result = outcome.result;
            diagnostic.insertion_probe_ran = outcome.insertion_probe_ran;
            diagnostic.insertion_probe_image_id = outcome.insertion_probe_image_id;
            diagnostic.insertion_probe_reason = outcome.insertion_probe_reason;
            diagnostic.insertion_probe_evidence = outcome.insertion_probe_evidence;
            diagnostic.insertion_probe_evaluations = outcome.insertion_probe_evaluations;
            config.registration_diagnostic_observer(diagnostic);
        }

        if (!outcome.success) {
            SfmLogLine(std::cout) << "[reconstruct-dataset] registration round " << state.round << " PnP failed for all "
                                  << registration_candidates.size() << " candidates (last img=" << outcome.image_id
                                  << "): " << outcome.reason << '\n';
            state.result.warnings.push_back("WARN_REGISTRATION_FAILED: round=" + std::to_string(state.round) +
                                            " reason=" + outcome.reason);
            if (state.registration_phase != 1) {
                break;
            }
            SfmLogLine(std::cout) << "[reconstruct-dataset] Phase 1 PnP exhausted, switching to retry Phase 2\n";
            covisible_candidates.clear();
            collectCandidates(state, nullptr, covisible_candidates);
            registration_candidates = sortedCandidates(covisible_candidates);
            state.registration_phase = 2;
            continue;
        }

        const std::int32_t new_img = outcome.image_id;
        RegisteredCamera new_camera;
        new_camera.image_id = new_img;
        new_camera.pose = outcome.pose;
        if (config.proof_camera_pose_override) {
            if (const std::optional<RegisteredCamera> override_camera =
                    config.proof_camera_pose_override(new_img, state.registered_cams)) {
                KESTRIVAN_ENGINE_RASSERT(override_camera->image_id == new_img, override_camera->image_id, new_img);
                new_camera = *override_camera;
                SfmLogLine(std::cout) << "[incremental-sfm-engine] proof_camera_pose_override image_id=" << new_img
                                      << " registered_anchors=" << state.registered_cams.size()
                                      << " proof_only=1 production_acceptance_allowed=0\n";
            }
        }

        const auto points_before = static_cast<std::int32_t>(state.points_3d_reg.size());
        const EngineCameraTrialOutcome trial = state.stages.try_camera(state, new_camera, outcome);
        if (!trial.accepted) {
            const auto rejected = std::find(registration_candidates.begin(), registration_candidates.end(), new_img);
            if (rejected != registration_candidates.end()) {
                registration_candidates.erase(rejected);
            }
            SfmLogLine(std::cerr) << "[reconstruct-dataset] removed rejected img=" << new_img << " from pool, "
                                  << registration_candidates.size() << " remaining\n";
            continue;
        }
        recordAcceptedCamera(state, new_camera, outcome, trial, points_before);
        return acceptCamera(state, new_img);
    }
    return decideWithoutAdmissibleCamera(state);
}

}  // namespace

bool runRegistrationRounds(IncrementalSfmEngineState& state) {
    state.round = 0;
    state.registration_phase = 1;
    state.maximum_rounds = 2 * state.allowed_image_count + 10;
    while (state.round < state.maximum_rounds) {
        switch (runRound(state)) {
            case RoundExit::EndRound:
                ++state.round;
                break;
            case RoundExit::LeaveLoop:
                return false;
            case RoundExit::LeaveLoopReusingLatestCompleteBa:
                return true;
        }
    }
    return false;
}

}  // namespace kestrivan::algorithms::sfm
