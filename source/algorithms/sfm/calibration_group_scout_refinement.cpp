#include "algorithms/sfm/calibration_group_scout_refinement.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/calibration_group_scout_run_config.h"
#include "algorithms/sfm/calibration_group_scout_shadow_quality.h"
#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr std::int32_t kReplayTargetProjections = 4000;

std::set<std::int32_t> imageSet(const std::vector<RegisteredCamera>& cameras) {
    std::set<std::int32_t> ids;
    for (const RegisteredCamera& camera : cameras) {
        ids.insert(camera.image_id);
    }
    return ids;
}

// The cameras cover exactly `domain`, with no image twice.
bool camerasMatchDomain(const std::vector<RegisteredCamera>& cameras, const std::vector<std::int32_t>& domain) {
    const std::set<std::int32_t> ids = imageSet(cameras);
    const std::set<std::int32_t> expected(domain.begin(), domain.end());
    return ids.size() == cameras.size() && expected.size() == domain.size() && ids == expected;
}

// One engine run of the diagnostic replays: every intrinsic held.
CalibrationScoutRunOutcome runReplay(const CalibrationScoutContext& context,
                                     const SfmCalibrationState& calibration_state,
                                     const SfmProjectionAdapters& adapters,
                                     std::int32_t seed_a,
                                     std::int32_t seed_b,
                                     const std::vector<RegisteredCamera>& cameras,
                                     const std::vector<TriangulatedPoint>& points,
                                     const std::vector<std::int32_t>& domain,
                                     std::int32_t thread_budget,
                                     std::int32_t target_projections) {
    CalibrationScoutRunRequest request;
    request.dataset.image_count = static_cast<std::int32_t>(context.sorted_image_ids->size());
    request.dataset.tracks = context.tracks;
    request.dataset.covisibility = context.covisibility;
    request.dataset.keypoints = context.keypoints;
    request.dataset.calibration_state = &calibration_state;
    request.dataset.pinhole_calibrations = &adapters.pinhole_by_image;
    request.dataset.frame_calibrations = &adapters.metashape_by_image;
    request.dataset.rig = context.config->rig_model;
    request.dataset.compatibility_intrinsics = adapters.pinhole_by_image.at(seed_a);
    request.seed_image_a = seed_a;
    request.seed_image_b = seed_b;
    request.seed_cameras = cameras;
    request.seed_points = points;
    IncrementalSfmConfig config = makeCalibrationScoutRunConfig(thread_budget);
    config.allowed_image_ids = domain;
    config.required_intrinsics = fixedIntrinsicsFreeMask();
    config.target_projections_per_camera = target_projections;
    return context.config->stages.run_incremental_sfm(request, config);
}

CalibrationScoutSeed replaySeed(const CalibrationScoutContext& context,
                                const std::vector<std::int32_t>& domain,
                                const SfmProjectionAdapters& adapters,
                                const std::vector<PairwiseMatches>* pairwise_matches,
                                std::int32_t seed_a,
                                std::int32_t seed_b) {
    CalibrationScoutSeedRequest request;
    request.sorted_image_ids = &domain;
    request.tracks = context.tracks;
    request.covisibility = context.covisibility;
    request.pairwise_matches = pairwise_matches;
    request.keypoints = context.keypoints;
    request.pinhole_by_image = &adapters.pinhole_by_image;
    request.metashape_by_image = &adapters.metashape_by_image;
    request.image_sizes = context.image_sizes;
    request.forced_image_a = seed_a;
    request.forced_image_b = seed_b;
    return context.config->stages.seed(request);
}

const char* replayReason(std::size_t cameras, std::size_t expected) {
    return cameras == expected ? "COMPLETE_PRODUCTION_ENGINE_REPLAY" : "PARTIAL_PRODUCTION_ENGINE_REPLAY";
}

void applyOverrides(const CalibrationScoutContext& context, EquidistantCalibrationCandidateReport& report) {
    const auto& overrides = *context.config->diagnostic_refinement_overrides;
    std::set<std::int32_t> groups{context.scouted_group_id};
    if (context.config->coupled_all_owners) {
        groups.clear();
        for (const auto& entry : overrides) {
            groups.insert(entry.first);
        }
    }
    for (const std::int32_t group_id : groups) {
        const auto diagnostic = overrides.find(group_id);
        if (diagnostic == overrides.end()) {
            continue;
        }
        RASSERT(std::isfinite(diagnostic->second.first) && diagnostic->second.first > 0.0 &&
                    std::isfinite(diagnostic->second.second),
                group_id, diagnostic->second.first, diagnostic->second.second);
        const auto refined_group =
            std::find_if(report.refined_calibration_state.groups.begin(), report.refined_calibration_state.groups.end(),
                         [group_id](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
        RASSERT(refined_group != report.refined_calibration_state.groups.end(), group_id);
        const double f_before = refined_group->calibration.f;
        const double k1_before = refined_group->calibration.k1;
        refined_group->calibration.f = diagnostic->second.first;
        refined_group->calibration.k1 = diagnostic->second.second;
        report.override_applied = true;
        if (group_id == context.scouted_group_id) {
            report.override_f_before = f_before;
            report.override_f_after = diagnostic->second.first;
            report.override_k1_before = k1_before;
            report.override_k1_after = diagnostic->second.second;
        }
        SfmLogLine(std::cerr) << "[calibration-scout-proof] stage=refinement_override proof_only=1 group_id="
                              << group_id << " f=" << f_before << "->" << diagnostic->second.first
                              << " k1=" << k1_before << "->" << diagnostic->second.second
                              << " coupled_all_owners=" << context.config->coupled_all_owners
                              << " unchanged_state=cameras,points,seed,replay_domain,other_intrinsics seed=2391\n";
    }
}

// The clean replay: a fresh seed and engine run with the refined
// calibration over the geometry images (or the whole scene).
struct CleanReplayOutcome {
    bool passed = false;
    bool ids_match = false;
};

CleanReplayOutcome runCleanReplay(const CalibrationScoutContext& context, EquidistantCalibrationCandidateReport& report) {
    const EquidistantCalibrationScoutConfig& config = *context.config;
    const std::int32_t seed_a =
        config.diagnostic_clean_replay_seed_image_a >= 0 ? config.diagnostic_clean_replay_seed_image_a : report.seed_a;
    const std::int32_t seed_b =
        config.diagnostic_clean_replay_seed_image_b >= 0 ? config.diagnostic_clean_replay_seed_image_b : report.seed_b;
    std::vector<std::int32_t> domain =
        config.diagnostic_clean_replay_full_scene ? *context.sorted_image_ids : context.geometry_image_ids;
    domain.push_back(seed_a);
    domain.push_back(seed_b);
    std::sort(domain.begin(), domain.end());
    domain.erase(std::unique(domain.begin(), domain.end()), domain.end());
    report.clean_replay_seed_a = seed_a;
    report.clean_replay_seed_b = seed_b;
    report.clean_replay_domain_cameras = static_cast<std::int32_t>(domain.size());
    const std::int32_t target = config.diagnostic_clean_replay_target_projections_per_camera >= 0
                                    ? config.diagnostic_clean_replay_target_projections_per_camera
                                    : kReplayTargetProjections;
    const std::int32_t budget = config.diagnostic_clean_replay_total_thread_budget >= 1
                                    ? config.diagnostic_clean_replay_total_thread_budget
                                    : config.clean_replay_total_thread_budget;
    const bool diagnostic_seed = config.diagnostic_clean_replay_seed_image_a >= 0;
    const std::vector<PairwiseMatches>* pairs =
        diagnostic_seed ? context.caller_pairwise_matches : context.pairwise_matches;
    if (diagnostic_seed) {
        SfmLogLine(std::cerr) << "[calibration-scout-proof] stage=clean_replay_seed_override proof_only=1 original_seed="
                              << report.seed_a << ',' << report.seed_b << " replay_seed=" << seed_a << ',' << seed_b
                              << " replay_domain_cameras=" << domain.size()
                              << " full_scene_domain=" << config.diagnostic_clean_replay_full_scene
                              << " pair_support=verified_input count=" << context.caller_pairwise_matches->size()
                              << " target_projections_per_camera=" << target << " total_thread_budget=" << budget
                              << " unchanged_state=coarse_candidate,cameras,points,calibration,replay_policy seed=2391\n";
    }
    const auto image_count = static_cast<std::int32_t>(context.sorted_image_ids->size());
    const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(report.refined_calibration_state, image_count, true);
    const CalibrationScoutSeed seed = replaySeed(context, domain, adapters, pairs, seed_a, seed_b);
    report.clean_replay_seed_success = seed.success;
    report.clean_full_owner_replay_reason = seed.failure_reason;
    if (!seed.success || seed.seed_cameras.size() != 2U) {
        return {};
    }
    context.result->clean_replay_thread_budget = budget;
    const CalibrationScoutRunOutcome run = runReplay(context, report.refined_calibration_state, adapters, seed.image_a,
                                                     seed.image_b, seed.seed_cameras, seed.seed_points, domain, budget,
                                                     target);
    report.clean_full_owner_replay_cameras = static_cast<std::int32_t>(run.cameras.size());
    report.clean_full_owner_replay_p95_px = run.final_p95_px;
    const bool ids_match = camerasMatchDomain(run.cameras, domain);
    if (run.success) {
        report.clean_full_owner_replay_reason = ids_match ? "COMPLETE_PRODUCTION_ENGINE_REPLAY"
                                                          : "PARTIAL_PRODUCTION_ENGINE_REPLAY";
        report.refined_calibration_state = run.calibration_state;
    } else {
        report.clean_full_owner_replay_reason = run.failure_reason;
    }
    return {ids_match && std::isfinite(run.final_p95_px) && run.final_p95_px >= 0.0 &&
                run.final_p95_px <= config.core8_transfer_maximum_complete_p95_px,
            ids_match};
}

}  // namespace

CalibrationScoutFinalBaConfig makeCalibrationScoutCore8Config(const EquidistantCalibrationScoutConfig& config,
                                                              const SfmCalibrationState& calibration_state,
                                                              std::int32_t scouted_group_id) {
    CalibrationScoutFinalBaConfig core8;
    core8.geometry_iterations = config.core8_geometry_iterations;
    core8.intrinsics_iterations = config.core8_intrinsics_iterations;
    core8.solver_threads = config.core8_solver_threads;
    core8.initial_gate_px = config.core8_initial_reprojection_gate_px;
    core8.huber_delta_px = 3.0;
    core8.target_projections_per_camera = 0;
    core8.requested_free_dimensions = focalK1IntrinsicsFreeMask();
    for (const SfmCalibrationGroup& group : calibration_state.groups) {
        core8.explicit_group_free_masks.emplace(
            group.group_id, group.group_id == scouted_group_id ? focalK1IntrinsicsFreeMask() : fixedIntrinsicsFreeMask());
    }
    return core8;
}

void refineCalibrationScoutCandidates(CalibrationScoutContext& context,
                                      const std::vector<std::int32_t>& refinement_list) {
    EquidistantCalibrationScoutResult& result = *context.result;
    const EquidistantCalibrationScoutConfig& config = *context.config;
    const auto image_count = static_cast<std::int32_t>(context.sorted_image_ids->size());
    for (std::size_t k = 0; k < refinement_list.size(); ++k) {
        const std::int32_t shortlisted_id = refinement_list[k];
        RASSERT(shortlisted_id >= 0 && static_cast<std::size_t>(shortlisted_id) < result.candidates.size() &&
                    context.candidate_states.at(static_cast<std::size_t>(shortlisted_id)).has_value(),
                shortlisted_id, result.candidates.size());
        EquidistantCalibrationCandidateReport& report = result.candidates[static_cast<std::size_t>(shortlisted_id)];
        const EquidistantCalibrationCandidateState& state = *context.candidate_states[static_cast<std::size_t>(shortlisted_id)];
        std::vector<RegisteredCamera> cameras = state.cameras;
        std::vector<TriangulatedPoint> points = state.points;
        SfmCalibrationState calibration_state = state.calibration_state;
        report.shortlisted = true;
        report.shortlist_rank = static_cast<std::int32_t>(k);

        const CalibrationScoutFinalBaConfig core8 =
            makeCalibrationScoutCore8Config(config, calibration_state, context.scouted_group_id);
        const SfmProjectionAdapters coarse_adapters = buildSfmProjectionAdapters(calibration_state, image_count, true);
        const auto compatibility = coarse_adapters.pinhole_by_image.find(report.seed_a);
        RASSERT(compatibility != coarse_adapters.pinhole_by_image.end(), report.seed_a, shortlisted_id);

        if (config.enable_engine_replay) {
            const CalibrationScoutSeed seed = replaySeed(context, result.shadow_image_ids, coarse_adapters,
                                                         context.caller_pairwise_matches, report.seed_a, report.seed_b);
            report.engine_replay_seed_success = seed.success;
            report.engine_replay_reason = seed.failure_reason;
            if (seed.success && seed.seed_cameras.size() == 2U) {
                const CalibrationScoutRunOutcome run =
                    runReplay(context, calibration_state, coarse_adapters, seed.image_a, seed.image_b,
                              seed.seed_cameras, seed.seed_points, result.shadow_image_ids, 1, kReplayTargetProjections);
                report.engine_replay_cameras = static_cast<std::int32_t>(run.cameras.size());
                report.engine_replay_points = static_cast<std::int32_t>(run.points.size());
                report.engine_replay_reason =
                    run.success ? replayReason(run.cameras.size(), result.shadow_image_ids.size()) : run.failure_reason;
                if (run.success && run.cameras.size() > 1U && !run.points.empty()) {
                    cameras = run.cameras;
                    points = run.points;
                    calibration_state = run.calibration_state;
                }
            }
        }

        CameraInsertionCalibrationState insertion_state =
            makeCameraInsertionCalibrationState(calibration_state, fixedIntrinsicsFreeMask());
        CalibrationScoutFinalBaRequest request;
        request.tracks = context.tracks;
        request.keypoints = context.keypoints;
        request.adapters = &coarse_adapters;
        request.seed_intrinsics = compatibility->second;
        request.seed_a = report.seed_a;
        request.seed_b = report.seed_b;
        request.config = core8;
        RASSERT(static_cast<bool>(config.stages.run_final_ba), shortlisted_id);
        const CalibrationScoutFinalBaReport ba = config.stages.run_final_ba(cameras, points, insertion_state, request);
        report.attempted = ba.attempted;
        report.applied = ba.applied;
        report.reason = ba.reason;
        report.stages = ba.stages;
        report.cost_before = ba.cost_before;
        report.cost_after = ba.cost_after;
        report.near_null_dimensions = ba.near_null_dimensions;
        report.max_abs_correlation = ba.max_abs_correlation;
        report.max_condition_proxy = ba.max_condition_proxy;
        report.refined_calibration_state = toSfmCalibrationState(insertion_state);
        if (!ba.applied) {
            report.transfer_reason = "REFINEMENT_TRANSACTION_NOT_APPLIED:" + ba.reason;
            continue;
        }
        if (config.diagnostic_refinement_overrides != nullptr) {
            applyOverrides(context, report);
        }

        const SfmProjectionAdapters refined_adapters =
            buildSfmProjectionAdapters(report.refined_calibration_state, image_count, true);
        const ShadowQuality quality =
            evaluateShadowQuality(cameras, points, *context.tracks, *context.keypoints, refined_adapters.metashape_by_image);
        report.reliable_points_after = quality.reliable_points_20px;
        report.median_px_after = quality.median_px;
        report.p95_px_after = quality.p95_px;

        if (config.enable_engine_replay) {
            const CalibrationScoutRunOutcome run =
                runReplay(context, report.refined_calibration_state, refined_adapters, report.seed_a, report.seed_b,
                          cameras, points, result.shadow_image_ids, 1, kReplayTargetProjections);
            report.continuation_cameras = static_cast<std::int32_t>(run.cameras.size());
            report.continuation_points = static_cast<std::int32_t>(run.points.size());
            report.continuation_reason =
                run.success ? (run.cameras.size() == result.shadow_image_ids.size()
                                   ? "COMPLETE_PRODUCTION_ENGINE_CONTINUATION"
                                   : "PARTIAL_PRODUCTION_ENGINE_CONTINUATION")
                            : run.failure_reason;
        }

        report.clean_full_owner_replay_enabled = config.enable_clean_transfer_replay;
        report.clean_full_owner_replay_reason =
            config.enable_clean_transfer_replay ? "PENDING_DIAGNOSTIC_CLEAN_REPLAY" : "DISABLED_BY_PRODUCTION_POLICY";
        CleanReplayOutcome clean;
        if (config.enable_clean_transfer_replay) {
            clean = runCleanReplay(context, report);
        }
        const bool clean_passed = clean.passed;
        const bool clean_ids_match = clean.ids_match;

        // Transfer gate.
        const auto domain_size = static_cast<std::int32_t>(result.shadow_image_ids.size());
        const auto refined_cameras = static_cast<std::int32_t>(cameras.size());
        const bool complete = refined_cameras == domain_size;
        const bool ids_match = camerasMatchDomain(cameras, result.shadow_image_ids);
        const bool near_null = report.near_null_dimensions != 0;
        const bool p95_valid = std::isfinite(quality.p95_px) && quality.p95_px >= 0.0;
        if (!config.enable_clean_transfer_replay) {
            if (complete && ids_match && quality.reliable_points_20px > 0 && p95_valid &&
                quality.p95_px <= config.core8_transfer_maximum_complete_p95_px) {
                report.transfer_authorized = !near_null;
                report.transfer_reason =
                    near_null ? "REFINEMENT_NEAR_NULL_CALIBRATION" : "REFINED_DENSE_SHADOW_TRANSFER_GATES_PASSED";
            } else if (near_null) {
                report.transfer_reason = "REFINEMENT_NEAR_NULL_CALIBRATION";
            } else if (!complete) {
                report.transfer_reason = "REFINED_DENSE_SHADOW_INCOMPLETE";
            } else if (!ids_match) {
                report.transfer_reason = "REFINED_DENSE_SHADOW_CAMERA_SET_MISMATCH";
            } else if (quality.reliable_points_20px <= 0) {
                report.transfer_reason = "REFINED_DENSE_SHADOW_HAS_NO_RELIABLE_POINTS";
            } else if (!p95_valid) {
                report.transfer_reason = "REFINED_DENSE_SHADOW_P95_INVALID";
            } else {
                report.transfer_reason = "REFINED_DENSE_SHADOW_P95_ABOVE_GATE";
            }
        } else if (clean_passed) {
            report.transfer_authorized = !near_null;
            report.transfer_reason =
                near_null ? "REFINEMENT_NEAR_NULL_CALIBRATION" : "ALL_DIAGNOSTIC_CLEAN_REPLAY_TRANSFER_GATES_PASSED";
        } else if (near_null) {
            report.transfer_reason = "REFINEMENT_NEAR_NULL_CALIBRATION";
        } else if (!report.clean_replay_seed_success) {
            report.transfer_reason = "DIAGNOSTIC_CLEAN_REPLAY_SEED_FAILED:" + report.clean_full_owner_replay_reason;
        } else if (clean_ids_match) {
            report.transfer_reason = "DIAGNOSTIC_CLEAN_REPLAY_P95_ABOVE_GATE";
        } else {
            report.transfer_reason = "DIAGNOSTIC_CLEAN_REPLAY_CAMERA_SET_MISMATCH";
        }

        SfmLogLine(std::cout) << "[calibration-group-scout] TRANSFER_GATE candidate_id=" << shortlisted_id
                              << " clean_replay_enabled=" << config.enable_clean_transfer_replay
                              << " refined_dense_cameras=" << refined_cameras << '/' << domain_size
                              << " refined_dense_camera_ids_match=" << ids_match
                              << " refined_dense_reliable_points=" << quality.reliable_points_20px
                              << " refined_dense_p95_px=" << quality.p95_px
                              << " maximum_p95_px=" << config.core8_transfer_maximum_complete_p95_px
                              << " near_null_dimensions=" << report.near_null_dimensions
                              << " diagnostic_clean_replay_cameras=" << report.clean_full_owner_replay_cameras << '/'
                              << report.clean_replay_domain_cameras << " diagnostic_clean_replay_camera_ids_match="
                              << (config.enable_clean_transfer_replay ? (clean_ids_match ? 1 : 0) : -1)
                              << " diagnostic_clean_replay_p95_px=" << report.clean_full_owner_replay_p95_px
                              << " authorized=" << report.transfer_authorized << " reason=" << report.transfer_reason
                              << " seed=2391\n";

        if (report.transfer_authorized) {
            report.shadow_points = static_cast<std::int32_t>(points.size());
            report.shadow_reliable_points_20px = quality.reliable_points_20px;
            report.shadow_observations = quality.observations;
            report.shadow_median_px = quality.median_px;
            report.shadow_p95_px = quality.p95_px;
        }
    }
}

}  // namespace kestrivan::algorithms::sfm
