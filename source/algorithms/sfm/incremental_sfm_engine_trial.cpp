#include "algorithms/sfm/incremental_sfm_engine_trial.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "algorithms/sfm/camera_insertion_audit.h"
#include "algorithms/sfm/camera_insertion_neighborhood.h"
#include "algorithms/sfm/camera_insertion_unified_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_unified_trial.h"
#include "algorithms/sfm/pairwise_pose_consistency_check.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::string fixedText(double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace

std::string localBaCostText(double value) {
    const std::string text = fixedText(value);
    const std::size_t dot = text.find('.');
    const std::size_t keep = std::max<std::size_t>(8U, dot == std::string::npos ? text.size() : dot);
    return text.substr(0, keep);
}

namespace {

std::vector<TriangulatedPoint> nonStalePoints(const IncrementalSfmEngineState& state) {
    if (state.config.use_retained_points_after_failed_retriangulation || state.stale_track_ids.empty()) {
        return state.points_3d_reg;
    }
    std::vector<TriangulatedPoint> points;
    points.reserve(state.points_3d_reg.size());
    for (const TriangulatedPoint& point : state.points_3d_reg) {
        if (state.stale_track_ids.count(point.track_id) == 0) {
            points.push_back(point);
        }
    }
    return points;
}

void rebuildTriangulatedTrackIds(IncrementalSfmEngineState& state) {
    state.triangulated_track_ids.clear();
    for (const TriangulatedPoint& point : state.points_3d_reg) {
        const auto inserted = state.triangulated_track_ids.insert(point.track_id);
        KESTRIVAN_ENGINE_RASSERT(inserted.second, point.track_id);
    }
}

void applyPendingFocalTrial(IncrementalSfmEngineState& state, std::int32_t new_img, const char* rollback_authority) {
    if (!state.pending_insertion_focal_group.has_value()) {
        return;
    }
    const CameraInsertionCalibrationGroup& pending = *state.pending_insertion_focal_group;
    auto& insertion_calibrations = state.insertion_calibrations;
    const auto& pending_insertion_focal_group = state.pending_insertion_focal_group;
    const auto owner = insertion_calibrations.group_by_image.find(new_img);
    KESTRIVAN_ENGINE_RASSERT(owner != insertion_calibrations.group_by_image.end() &&
                                 owner->second == pending_insertion_focal_group->id,
                             new_img, pending.id);
    CameraInsertionCalibrationGroup* target = nullptr;
    for (CameraInsertionCalibrationGroup& group : insertion_calibrations.groups) {
        if (group.id == pending.id) {
            target = &group;
            break;
        }
    }
    KESTRIVAN_ENGINE_RASSERT(target != nullptr, pending.id);
    const double old_f = target->calibration.f;
    *target = pending;
    SfmLogLine(std::cout) << "[camera-insertion-focal-sweep] TRIAL_APPLY round=" << state.round
                          << " image_id=" << new_img << " group_id=" << pending.id << " focal=" << old_f << "->"
                          << pending.calibration.f << " rollback_authority=" << rollback_authority << " seed=2391\n";
}

std::array<double, 7> refinedPoseOf(const LocalBundleAdjustmentReport& local_ba,
                                    std::int32_t new_img,
                                    const std::array<double, 7>& fallback) {
    for (const RegisteredCamera& camera : local_ba.cameras) {
        if (camera.image_id == new_img) {
            return camera.pose;
        }
    }
    return fallback;
}

void setReason(CameraAdmissionVerdict& verdict, const std::string& message) {
    if (verdict.record.reject_reason.empty()) {
        verdict.record.reject_reason = message;
    }
}

}  // namespace

void takeCameraTrialSnapshot(IncrementalSfmEngineState& state) {
    IncrementalSfmEngineState::RollbackSnapshot snapshot;
    snapshot.registered_cams = state.registered_cams;
    snapshot.points_3d_reg = state.points_3d_reg;
    snapshot.stale_track_ids = state.stale_track_ids;
    snapshot.insertion_calibrations.groups = state.insertion_calibrations.groups;
    snapshot.insertion_calibrations.group_by_image = state.insertion_calibrations.group_by_image;
    state.rollback_state = std::move(snapshot);
}

void rollbackCameraTrial(IncrementalSfmEngineState& state) {
    const auto& rollback_state = state.rollback_state;
    KESTRIVAN_ENGINE_RASSERT(rollback_state.has_value());
    state.registered_cams = rollback_state->registered_cams;
    state.points_3d_reg = rollback_state->points_3d_reg;
    state.stale_track_ids = rollback_state->stale_track_ids;
    state.insertion_calibrations.groups = rollback_state->insertion_calibrations.groups;
    state.insertion_calibrations.group_by_image = rollback_state->insertion_calibrations.group_by_image;
    rebuildTriangulatedTrackIds(state);
}

void mergeRetriangulationLifecycle(IncrementalSfmEngineState& state, const std::vector<TriangulatedPoint>& new_points) {
    std::unordered_map<std::int32_t, const TriangulatedPoint*> by_track;
    by_track.reserve(new_points.size());
    for (const TriangulatedPoint& point : new_points) {
        const auto inserted = by_track.emplace(point.track_id, &point);
        KESTRIVAN_ENGINE_RASSERT(inserted.second, point.track_id);
    }
    std::vector<TriangulatedPoint> merged;
    merged.reserve(state.points_3d_reg.size() + new_points.size());
    for (const TriangulatedPoint& point : state.points_3d_reg) {
        const auto found = by_track.find(point.track_id);
        if (found == by_track.end()) {
            merged.push_back(point);
            continue;
        }
        const TriangulatedPoint* accepted = found->second;
        KESTRIVAN_ENGINE_RASSERT(accepted != nullptr, point.track_id);
        merged.push_back(*accepted);
        state.stale_track_ids.erase(point.track_id);
        by_track.erase(found);
    }
    // New tracks, in the triangulation's order before the final sort.
    for (const TriangulatedPoint& point : new_points) {
        if (by_track.count(point.track_id) != 0) {
            merged.push_back(point);
            state.stale_track_ids.erase(point.track_id);
        }
    }
    std::sort(merged.begin(), merged.end(),
              [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
    state.points_3d_reg = std::move(merged);
}

std::int32_t commitTransactionLocalPoints(IncrementalSfmEngineState& state,
                                          std::int32_t new_img,
                                          const std::vector<TriangulatedPoint>& committable) {
    std::unordered_map<std::int32_t, const TriangulatedPoint*> by_track;
    by_track.reserve(committable.size());
    for (const TriangulatedPoint& point : committable) {
        const auto inserted = by_track.emplace(point.track_id, &point);
        KESTRIVAN_ENGINE_RASSERT(inserted.second, point.track_id);
    }
    std::vector<TriangulatedPoint> inserted_points;
    std::int32_t reactivated = 0;
    const auto by_id = [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; };
    // The committable list's order: each entry's outcome is its own, so the
    // walk order only has to be fixed, not any particular one.
    for (const TriangulatedPoint& point : committable) {
        const auto existing =
            std::lower_bound(state.points_3d_reg.begin(), state.points_3d_reg.end(), point, by_id);
        if (existing != state.points_3d_reg.end() && existing->track_id == point.track_id) {
            if (state.stale_track_ids.erase(point.track_id) != 0U) {
                *existing = point;
                ++reactivated;
            }
            continue;
        }
        inserted_points.push_back(point);
        state.stale_track_ids.erase(point.track_id);
    }
    std::sort(inserted_points.begin(), inserted_points.end(), by_id);
    const auto middle = static_cast<std::ptrdiff_t>(state.points_3d_reg.size());
    state.points_3d_reg.insert(state.points_3d_reg.end(), inserted_points.begin(), inserted_points.end());
    std::inplace_merge(state.points_3d_reg.begin(), state.points_3d_reg.begin() + middle, state.points_3d_reg.end(),
                       by_id);
    for (const TriangulatedPoint& point : inserted_points) {
        const auto inserted = state.triangulated_track_ids.insert(point.track_id);
        KESTRIVAN_ENGINE_RASSERT(inserted.second, point.track_id);
    }
    SfmLogLine(std::cerr) << "[camera-insertion] transaction_local_points candidate=" << new_img
                          << " existing_points_preserved=1 inserted=" << inserted_points.size()
                          << " reactivated_stale=" << reactivated << " stale_remaining=" << state.stale_track_ids.size()
                          << " total=" << state.points_3d_reg.size() << " rollback_scope=existing_trial_snapshot\n";
    return static_cast<std::int32_t>(inserted_points.size());
}

TriangulationGrowthResult runTrialTriangulation(IncrementalSfmEngineState& state,
                                                std::int32_t new_img,
                                                const CameraTrialSettings& settings) {
    const auto calibrations = buildCurrentMetashapeCalibrationMap(state.insertion_calibrations, state.registered_cams);
    std::unordered_set<int> skip;
    std::vector<std::size_t> rows;
    const std::vector<std::size_t>* candidate_rows = nullptr;
    const char* mode = "full";
    std::size_t input_tracks = state.active_tracks->size();
    if (state.ladder_like && settings.ladder_affected_track_retriangulation) {
        const TrackObservationIndex& track_observation_index = state.track_observation_index;
        KESTRIVAN_ENGINE_RASSERT(new_img >= 0 && static_cast<std::size_t>(new_img) <
                                                      track_observation_index.track_indices_by_image.size(),
                                 new_img, track_observation_index.track_indices_by_image.size());
        const auto& image_rows = track_observation_index.track_indices_by_image[static_cast<std::size_t>(new_img)];
        rows.assign(image_rows.begin(), image_rows.end());
        candidate_rows = &rows;
        input_tracks = rows.size();
        mode = "affected_tracks";
    } else if (!state.ladder_like) {
        // Only new and stale tracks: existing points keep their positions.
        for (const std::int32_t id : state.triangulated_track_ids) {
            if (state.stale_track_ids.count(id) == 0) {
                skip.insert(id);
            }
        }
    }
    TriangulationGrowthConfig config;
    config.maximum_workers =
        static_cast<int>(std::min<std::size_t>(state.config.total_thread_budget, std::numeric_limits<int>::max()));
    const TriangulationGrowthResult result = triangulateNewTracksWithKeypointsMetashape(
        state.registered_cams, *state.active_tracks, skip, state.keypoints, calibrations, config, candidate_rows);
    SfmLogLine(std::cout) << "[reconstruct-dataset] using Metashape triangulation path\n";

    const std::size_t stale_before = state.stale_track_ids.size();
    mergeRetriangulationLifecycle(state, result.points);
    for (const TriangulatedPoint& point : result.points) {
        state.triangulated_track_ids.insert(point.track_id);
    }
    SfmLogLine(std::cout) << "[reconstruct-dataset] triangulation_update accepted_tracks=" << result.accepted
                          << " total_points=" << state.points_3d_reg.size() << " input_tracks=" << input_tracks
                          << " retriangulation_mode=" << mode << " rejected: angle=" << result.rejected_low_angle
                          << " behind=" << result.rejected_behind << " conflict=" << result.rejected_conflicted
                          << " stale_points=" << stale_before << "->" << state.stale_track_ids.size()
                          << " retained_failure_policy=keep_xyz_retry_later\n";

    // A unified insertion's own new points join after the triangulation,
    // which wins for tracks both produced.
    if (state.config.camera_insertion_mode == CameraInsertionMode::UnifiedBundle &&
        !state.pending_committable_points.empty()) {
        commitTransactionLocalPoints(state, new_img, state.pending_committable_points);
    }

    // Every id at least 0 and strictly above the one before.
    const auto& points_3d_reg = state.points_3d_reg;
    std::int32_t previous = -1;
    const auto non_increasing_point =
        std::find_if(points_3d_reg.begin(), points_3d_reg.end(), [&previous](const TriangulatedPoint& point) {
            const bool broken = point.track_id < 0 || point.track_id <= previous;
            previous = point.track_id;
            return broken;
        });
    KESTRIVAN_ENGINE_RASSERT(non_increasing_point == points_3d_reg.end(), points_3d_reg.size());

    // The geometry audit of one fixed, well-studied trial (the fifth camera,
    // image 39); diagnostics only.
    if (state.config.camera_insertion_geometry_audit && new_img == 39 && state.registered_cams.size() == 4U &&
        state.pending_insertion_evidence.valid) {
        const RegisteredCamera& camera = state.registered_cams.back();
        logCameraInsertionGeometryAudit("trial_after_triangulation", state.pending_insertion_evidence,
                                        {camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]},
                                        {camera.pose[4], camera.pose[5], camera.pose[6]}, state.points_3d_reg,
                                        state.registered_cams, 3.0, state.registration_options.pnp_reprojection_error_px,
                                        state.insertion_calibrations, state.pending_committable_points);
    }
    return result;
}

LocalBundleAdjustmentReport runTrialLocalBundleAdjustment(IncrementalSfmEngineState& state, std::int32_t new_img) {
    LocalBundleAdjustmentInput input;
    input.new_camera_id = new_img;
    // Staged adjustments later rely on the first seed camera staying at its
    // reference pose.
    input.seed_image_a = state.config.seed_image_a;
    input.cameras = state.registered_cams;
    input.points = nonStalePoints(state);
    input.tracks = *state.active_tracks;
    input.keypoints = state.keypoints;
    input.pinhole_intrinsics = {state.default_intrinsics.f, state.default_intrinsics.cx, state.default_intrinsics.cy,
                                state.default_intrinsics.k1, state.default_intrinsics.k2};
    const bool frame_run = state.frame_calibrations != nullptr && !state.frame_calibrations->empty();
    if (frame_run) {
        // The groups' current calibrations, which complete adjustments refine
        // and triangulation uses; the run's input calibrations go stale.
        for (auto& [image, calibration] :
             buildCurrentMetashapeCalibrationMap(state.insertion_calibrations, state.registered_cams)) {
            input.frame_camera_calibrations.emplace(image, calibration);
        }
    }
    LocalBundleAdjustmentConfig config;
    config.backend = 0;
    config.neighbor_rings = 1;
    config.max_iterations = 100;
    config.function_tolerance = 1e-6;
    config.huber_delta = 3.0;
    config.min_scope_points = 3;
    config.min_scope_cameras = 2;
    config.admission = state.registration_phase == 2;
    config.intrinsics_mode = frame_run ? 1 : 0;
    LocalBundleAdjustmentReport report = runLocalBundleAdjustment(input, config);
    state.result.ba_summaries.push_back("local_ba_r" + std::to_string(state.round) + ": cost " +
                                        localBaCostText(report.initial_cost) + "->" + localBaCostText(report.final_cost) + " " +
                                        (report.success ? "OK" : "FAIL"));
    return report;
}

CameraAdmissionVerdict evaluateCameraAdmission(std::int32_t new_img,
                                               std::int32_t registration_phase,
                                               const LocalBundleAdjustmentReport& local_ba,
                                               double admission_baseline_cost,
                                               double admission_cost_spike_ratio,
                                               const std::array<double, 7>& pose_before_ba,
                                               const PairwiseConsistencyCheck& pairwise) {
    CameraAdmissionVerdict verdict;
    IncrementalCameraAdmissionRecord& record = verdict.record;
    record.behind_ratio = -1.0;
    record.pairwise_median_disagree = -1.0;
    record.pairwise_max_disagree = -1.0;
    record.pairwise_dispersion = -1.0;
    record.local_ba_initial_cost = local_ba.initial_cost;
    record.local_ba_final_cost = local_ba.final_cost;
    record.local_ba_observations = local_ba.observations;
    verdict.cost_per_observation = local_ba.initial_cost / std::max(1, local_ba.observations);
    // A run that never reached the solver measured nothing: its zero cost
    // must not become the baseline, which would switch the spike test off.
    verdict.baseline_update_allowed = local_ba.success && local_ba.observations > 0;

    const bool full = registration_phase == 2;
    if (full && local_ba.new_camera_fixed) {
        record.would_reject_gauge = true;
        setReason(verdict, "ADMISSION_GAUGE_FIXED_NEW_CAMERA (camera=" + std::to_string(new_img) +
                               ", fixed=" + std::to_string(local_ba.fixed_cameras.size()) + ")");
    }
    if (admission_baseline_cost > 0.0) {
        const double ratio = verdict.cost_per_observation / admission_baseline_cost;
        if (ratio > admission_cost_spike_ratio) {
            record.would_reject_cost = true;
            setReason(verdict, "post-registration BA cost spike (" + fixedText(ratio) + "\u00d7 > " +
                                   fixedText(admission_cost_spike_ratio) + "\u00d7)");
        }
    }
    if (!full) {
        return verdict;
    }
    if (record.reject_reason.empty()) {
        const double b = local_ba.behind;
        const double n = local_ba.new_cam_obs;
        if (b + n > 10.0 && b / (b + n) > 0.8) {
            record.would_reject_behind = true;
            record.behind_ratio = b / (b + n);
            setReason(verdict, "new camera behind-camera ratio too high (" + fixedText(record.behind_ratio) + " > " +
                                   fixedText(0.8) + ")");
        }
    }
    if (local_ba.pose_delta_R > 45.0) {
        record.would_reject_pose_delta = true;
        setReason(verdict, "new camera pose delta rotation too large (" + fixedText(local_ba.pose_delta_R) +
                               "deg > " + fixedText(45.0) + "deg)");
    }
    if (record.reject_reason.empty() && pairwise) {
        const PairwisePoseConsistencyReport report = pairwise(refinedPoseOf(local_ba, new_img, pose_before_ba));
        record.pairwise_strong_edges = report.strong_edges;
        record.pairwise_contradictions = report.contradictions;
        record.pairwise_median_disagree = report.median_disagree_deg;
        record.pairwise_max_disagree = report.max_disagree_deg;
        record.pairwise_dispersion = report.dispersion_deg;
        SfmLogLine(std::cerr) << "[admission-pairwise] candidate=" << new_img << " neighbors=" << report.edges.size()
                              << " strong_edges=" << report.strong_edges
                              << " contradictions=" << report.contradictions
                              << " median_disagree=" << report.median_disagree_deg
                              << " max_disagree=" << report.max_disagree_deg
                              << " dispersion=" << report.dispersion_deg << "\n";
        for (const PairwisePoseEdgeVerdict& edge : report.edges) {
            if (edge.strong || edge.status == "CONTRADICTS_PAIRWISE_GEOMETRY") {
                SfmLogLine(std::cerr) << "[admission-pairwise] edge " << new_img << "-" << edge.neighbor_image
                                      << " matches=" << edge.matches << " inliers=" << edge.inliers
                                      << " rot_disagree=" << edge.rot_disagree_deg << "deg status=" << edge.status
                                      << "\n";
            }
        }
        if (!report.accepted) {
            verdict.pairwise_reason = report.reason;
            record.would_reject_pairwise = true;
            setReason(verdict, "pairwise_pose_consistency: " + report.reason);
        }
    }
    return verdict;
}

EngineCameraTrialOutcome tryCamera(IncrementalSfmEngineState& state,
                                   const RegisteredCamera& camera,
                                   const CameraTrialSettings& settings) {
    const std::int32_t new_img = camera.image_id;
    EngineCameraTrialOutcome outcome;
    // A ladder-like unified insertion accepts every posed camera without a
    // check, so it needs no way back.
    const bool unified = state.config.camera_insertion_mode == CameraInsertionMode::UnifiedBundle;
    const bool neighborhood_ba = unified && state.config.camera_insertion_neighborhood_ba;
    const bool snapshot = !(unified && !neighborhood_ba && state.ladder_like);
    if (snapshot) {
        takeCameraTrialSnapshot(state);
    }
    applyPendingFocalTrial(state, new_img, snapshot ? "pre_trial_snapshot" : "not_required");
    state.registered_cams.push_back(camera);
    SfmLogLine(std::cout) << "[reconstruct-dataset] trial img=" << new_img << " total=" << state.registered_cams.size()
                          << "/" << state.image_count << "\n";
    const TriangulationGrowthResult triangulation = runTrialTriangulation(state, new_img, settings);
    outcome.triangulated_points = triangulation.accepted;

    if (neighborhood_ba) {
        const CameraInsertionNeighborhoodResult neighborhood = runUnifiedNeighborhoodBa(state, new_img);
        if (!neighborhood.success) {
            outcome.admission.reject_reason = "UNIFIED_NEIGHBORHOOD_BA:" + neighborhood.reason;
            rollbackCameraTrial(state);
            SfmLogLine(std::cerr) << "[reconstruct-dataset] REJECT camera " << new_img << ": "
                                  << outcome.admission.reject_reason << "\n";
            state.result.warnings.push_back("WARN_REJECT_ADMISSION=" + outcome.admission.reject_reason +
                                            "_camera=" + std::to_string(new_img));
            outcome.accepted = false;
            return outcome;
        }
    }

    if (state.ladder_like || state.registered_cams.size() < 3U) {
        outcome.accepted = true;
        outcome.admission.behind_ratio = -1.0;
        return outcome;
    }

    const LocalBundleAdjustmentReport local_ba = runTrialLocalBundleAdjustment(state, new_img);
    if (local_ba.success) {
        std::unordered_map<std::int32_t, const RegisteredCamera*> refined_camera;
        for (const RegisteredCamera& refined : local_ba.cameras) {
            refined_camera[refined.image_id] = &refined;
        }
        for (RegisteredCamera& registered : state.registered_cams) {
            const auto found = refined_camera.find(registered.image_id);
            if (found != refined_camera.end()) {
                registered.pose = found->second->pose;
            }
        }
        std::unordered_map<std::int32_t, const TriangulatedPoint*> refined_point;
        for (const TriangulatedPoint& refined : local_ba.points) {
            refined_point[refined.track_id] = &refined;
        }
        for (TriangulatedPoint& point : state.points_3d_reg) {
            const auto found = refined_point.find(point.track_id);
            if (found != refined_point.end()) {
                point.xyz = found->second->xyz;
            }
        }
    }

    const PinholeIntrinsics intrinsics = state.default_intrinsics;
    const PairwiseConsistencyCheck pairwise = [&state, new_img, intrinsics](const std::array<double, 7>& pose) {
        return checkPairwisePoseConsistency(new_img, pose, state.registered_cams, *state.active_tracks,
                                            state.keypoints, intrinsics, PairwisePoseConsistencyConfig{});
    };
    const CameraAdmissionVerdict verdict =
        evaluateCameraAdmission(new_img, state.registration_phase, local_ba, state.admission_baseline_cost,
                                state.config.admission_cost_spike_ratio, camera.pose, pairwise);
    outcome.admission = verdict.record;

    bool accepted = verdict.record.reject_reason.empty();
    const std::int32_t bypass = settings.diagnostic_bypass_until_registered;
    if (!accepted && bypass > 0 && static_cast<std::int32_t>(state.registered_cams.size()) < bypass) {
        SfmLogLine(std::cerr) << "[admission-debug] diagnostic_bypass_until_registered=" << bypass
                              << " bypass=1 original_admission_pass=0 registered_count="
                              << state.registered_cams.size()
                              << " original_reject_reason=" << verdict.record.reject_reason << "\n";
        accepted = true;
    } else if (!accepted && settings.diagnostic_force_accept) {
        SfmLogLine(std::cerr) << "[admission-debug] diagnostic_force_accept=1 image_id=" << new_img
                              << " overriding rejection: " << verdict.record.reject_reason << "\n";
        accepted = true;
    }
    if (accepted) {
        if (verdict.baseline_update_allowed) {
            state.admission_baseline_cost = verdict.cost_per_observation;
        }
        outcome.accepted = true;
        return outcome;
    }

    rollbackCameraTrial(state);
    SfmLogLine(std::cerr) << "[reconstruct-dataset] rollback to pre-trial state: " << state.registered_cams.size()
                          << " cameras, " << state.points_3d_reg.size() << " points\n";
    SfmLogLine(std::cerr) << "[reconstruct-dataset] REJECT camera " << new_img << ": "
                          << verdict.record.reject_reason << "\n";
    state.result.warnings.push_back("WARN_REJECT_ADMISSION=" + verdict.record.reject_reason +
                                    "_camera=" + std::to_string(new_img));
    outcome.accepted = false;
    return outcome;
}

void installRegistrationAndTrialStages(IncrementalSfmEngineStages& stages,
                                       std::shared_ptr<EngineRegistrationStageContext> context) {
    stages.prepare_registration_round = [context](IncrementalSfmEngineState& state) {
        prepareRegistration(state, context->registration);
    };
    stages.register_camera = [context](IncrementalSfmEngineState& state,
                                       const std::vector<std::int32_t>& attempt_candidates) {
        context->last_result = registerCameraAttempt(state, context->registration, attempt_candidates);
        EngineRegistrationOutcome outcome =
            engineRegistrationOutcomeOf(context->last_result, context->registration.use_metashape_pnp);
        runInsertionEvidenceProbe(state, outcome);
        return outcome;
    };
    stages.try_camera = [context](IncrementalSfmEngineState& state, const RegisteredCamera& camera,
                                  const EngineRegistrationOutcome&) { return tryCamera(state, camera, context->trial); };
}

}  // namespace kestrivan::algorithms::sfm
