#include "algorithms/sfm/incremental_sfm_engine.h"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <iterator>
#include <limits>
#include <utility>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_state_dispatch.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/rig_model.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/track_observation_index.h"

namespace kestrivan::algorithms::sfm {

namespace {

std::uint64_t countObservations(const std::vector<FeatureTrack>& tracks) {
    std::uint64_t observations = 0;
    for (const FeatureTrack& track : tracks) {
        observations += track.observations.size();
    }
    return observations;
}

}  // namespace

IncrementalTrackLifecyclePolicy trackLifecyclePolicy(const BoundedTrackLifecycle lifecycle) noexcept {
    IncrementalTrackLifecyclePolicy policy;
    switch (lifecycle) {
        case BoundedTrackLifecycle::ReconcileEveryCompleteBa:
            policy.valid = true;
            break;
        case BoundedTrackLifecycle::RestoreAfterFinalAlignment:
            policy.valid = true;
            policy.bounds_complete_ba_mutable_point_state = true;
            policy.bounds_camera_insertion_graph = true;
            policy.restores_tracks_after_final_alignment = true;
            break;
        case BoundedTrackLifecycle::SelectedOnly:
            policy.valid = true;
            policy.bounds_complete_ba_mutable_point_state = true;
            policy.bounds_camera_insertion_graph = true;
            policy.keeps_selected_tracks_only = true;
            break;
        case BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment:
            policy.valid = true;
            policy.bounds_complete_ba_mutable_point_state = true;
            policy.retains_wide_camera_insertion_point_evidence = true;
            policy.restores_tracks_after_final_alignment = true;
            break;
    }
    return policy;
}

void checkEngineInputs(IncrementalSfmEngineState& state, const std::vector<RegisteredCamera>& initial_cameras) {
    const std::int32_t image_count = state.image_count;
    const CovisibilityReport& covis = state.covis;
    const IncrementalSfmEngineConfig& config = state.config;

    KESTRIVAN_ENGINE_RASSERT(image_count > 0, image_count);
    if (config.rig_model != nullptr) {
        rassertSingleRigCalibrationGroupOwnership(*config.rig_model,
                                                  config.camera_insertion_calibrations.group_by_image);
    }
    KESTRIVAN_ENGINE_RASSERT(covis.image_count == static_cast<std::size_t>(image_count), covis.image_count,
                             image_count);
    KESTRIVAN_ENGINE_RASSERT(covis.covisibility_matrix.size() ==
                                 static_cast<std::size_t>(image_count) * static_cast<std::size_t>(image_count),
                             covis.covisibility_matrix.size(), image_count);
    KESTRIVAN_ENGINE_RASSERT(initial_cameras.size() >= 2U, initial_cameras.size());
    // clang-format off
    KESTRIVAN_ENGINE_RASSERT(config.seed_image_a >= 0 && config.seed_image_a < image_count && config.seed_image_b >= 0 && config.seed_image_b < image_count && config.seed_image_a != config.seed_image_b,
                             config.seed_image_a, config.seed_image_b, image_count);
    KESTRIVAN_ENGINE_RASSERT(config.total_thread_budget >= 1U && config.ba_total_thread_budget >= 1U && config.ba_total_thread_budget <= static_cast<std::size_t>( std::numeric_limits<int>::max()) && config.maximum_ba_solver_threads >= 1 && config.intermediate_ba_solver_num_threads >= 1 && config.camera_insertion_maximum_metric_pnp_workers >= 1 && config.camera_insertion_bundle_max_iterations > 0 && std::is_sorted( config.camera_insertion_focal_sweep_excluded_group_ids.begin(), config.camera_insertion_focal_sweep_excluded_group_ids.end()) && std::adjacent_find( config.camera_insertion_focal_sweep_excluded_group_ids.begin(), config.camera_insertion_focal_sweep_excluded_group_ids.end()) == config.camera_insertion_focal_sweep_excluded_group_ids.end() && (!config.camera_insertion_adaptive_bundle.enabled || (config.camera_insertion_adaptive_bundle .minimum_factor_observations > 0U && config.camera_insertion_adaptive_bundle .minimum_existing_points > 0)),
                             config.total_thread_budget, config.ba_total_thread_budget,
                             config.maximum_ba_solver_threads, config.intermediate_ba_solver_num_threads,
                             config.camera_insertion_maximum_metric_pnp_workers,
                             config.camera_insertion_bundle_max_iterations,
                             config.camera_insertion_focal_sweep_excluded_group_ids.size(),
                             config.camera_insertion_adaptive_bundle.minimum_factor_observations,
                             config.camera_insertion_adaptive_bundle.minimum_existing_points);
    KESTRIVAN_ENGINE_RASSERT(!config.focal_only_new_groups_since_latest_complete_ba || config.final_ba.focal_only_before_required_intrinsics,
                             config.focal_only_new_groups_since_latest_complete_ba,
                             config.final_ba.focal_only_before_required_intrinsics);
    if (!config.focal_only_new_groups_since_latest_complete_ba) {
        KESTRIVAN_ENGINE_RASSERT(!(config.focal_only_fix_previous_complete_ba_cameras || config.focal_only_fix_previous_complete_ba_points) || config.focal_only_new_groups_since_latest_complete_ba,
                                 config.focal_only_fix_previous_complete_ba_cameras,
                                 config.focal_only_fix_previous_complete_ba_points,
                                 config.focal_only_new_groups_since_latest_complete_ba);
    }
    KESTRIVAN_ENGINE_RASSERT(geometry::pnpSolverAvailable(config.pnp_solver), geometry::toString(config.pnp_solver));
    KESTRIVAN_ENGINE_RASSERT(geometry::pnpSolverAvailable( config.camera_insertion_metric_pnp_solver),
                             geometry::toString(config.camera_insertion_metric_pnp_solver));
    KESTRIVAN_ENGINE_RASSERT(config.periodic_full_ba_camera_interval >= 0 && config.periodic_full_ba_minimum_additions >= 0 && config.periodic_full_ba_max_remaining_images >= 0,
                             config.periodic_full_ba_camera_interval, config.periodic_full_ba_minimum_additions,
                             config.periodic_full_ba_max_remaining_images);
    KESTRIVAN_ENGINE_RASSERT(config.stall_recovery_full_ba_cycles >= 0 && config.stall_full_ba_minimum_camera_additions >= 0,
                             config.stall_recovery_full_ba_cycles, config.stall_full_ba_minimum_camera_additions);
    // clang-format on

    const std::string calibration_state_error =
        validateSfmCalibrationState(toSfmCalibrationState(config.camera_insertion_calibrations), image_count);
    KESTRIVAN_ENGINE_RASSERT(calibration_state_error.empty(), calibration_state_error, image_count,
                             config.camera_insertion_calibrations.groups.size(),
                             config.camera_insertion_calibrations.group_by_image.size());
    for (const std::int32_t group_id : config.camera_insertion_focal_sweep_excluded_group_ids) {
        const auto group = std::find_if(
            config.camera_insertion_calibrations.groups.cbegin(), config.camera_insertion_calibrations.groups.cend(),
            [group_id](const CameraInsertionCalibrationGroup& candidate) { return candidate.id == group_id; });
        KESTRIVAN_ENGINE_RASSERT(group != config.camera_insertion_calibrations.groups.cend(), group_id,
                                 config.camera_insertion_calibrations.groups.size());
    }
    KESTRIVAN_ENGINE_RASSERT(config.proof_online_track_reactivation_candidates.empty() || config.proof_online_track_reactivation_minimum_registered_observations >= 3,
                             config.proof_online_track_reactivation_minimum_registered_observations);
    for (const RegisteredCamera& camera : initial_cameras) {
        KESTRIVAN_ENGINE_RASSERT(camera.image_id >= 0 && camera.image_id < image_count, camera.image_id,
                                 image_count);
    }
    {
        std::unordered_set<std::int32_t> forced;
        forced.max_load_factor(1.0F);
        for (const std::int32_t image_id : config.proof_forced_camera_image_ids) {
            KESTRIVAN_ENGINE_RASSERT(image_id >= 0 && image_id < image_count, image_id, image_count);
            const auto inserted = forced.insert(image_id);
            KESTRIVAN_ENGINE_RASSERT(inserted.second, image_id);
        }
    }
    const std::vector<std::int32_t>& allowed = config.allowed_image_ids;
    KESTRIVAN_ENGINE_RASSERT(std::is_sorted(config.allowed_image_ids.begin(), config.allowed_image_ids.end()),
                             std::distance(allowed.begin(), std::is_sorted_until(allowed.begin(), allowed.end())));
    KESTRIVAN_ENGINE_RASSERT(std::adjacent_find(config.allowed_image_ids.begin(), config.allowed_image_ids.end()) == config.allowed_image_ids.end(),
                             std::distance(allowed.begin(), std::adjacent_find(allowed.begin(), allowed.end())));

    // The image set.
    state.image_allowed.assign(static_cast<std::size_t>(image_count), allowed.empty());
    for (const std::int32_t image_id : allowed) {
        KESTRIVAN_ENGINE_RASSERT(image_id >= 0 && image_id < image_count, image_id, image_count);
        state.image_allowed[static_cast<std::size_t>(image_id)] = true;
    }
    const std::vector<bool>& image_allowed = state.image_allowed;
    for (const RegisteredCamera& camera : initial_cameras) {
        KESTRIVAN_ENGINE_RASSERT(image_allowed[static_cast<std::size_t>(camera.image_id)], camera.image_id);
    }
    // clang-format off
    KESTRIVAN_ENGINE_RASSERT(image_allowed[static_cast<std::size_t>(config.seed_image_a)] && image_allowed[static_cast<std::size_t>(config.seed_image_b)],
                             config.seed_image_a, config.seed_image_b);
    // clang-format on
    state.allowed_image_count = allowed.empty() ? image_count : static_cast<std::int32_t>(allowed.size());
}

void buildWorkingTrackSet(IncrementalSfmEngineState& state) {
    const IncrementalSfmEngineConfig& config = state.config;
    const std::vector<FeatureTrack>& tracks = state.tracks;

    state.online_track_reactivation = !config.proof_online_track_reactivation_candidates.empty();
    state.source_track_lookup.emplace(tracks, config.track_id_layout);
    const bool online_track_reactivation = state.online_track_reactivation;
    KESTRIVAN_ENGINE_RASSERT(!online_track_reactivation || config.track_id_layout == FeatureTrackIdLayout::DenseCanonical);

    state.active_tracks = &tracks;
    state.active_covisibility = &state.covis;
    state.active_tracks_storage.clear();
    state.active_covisibility_storage = CovisibilityReport{};
    state.pending_reactivation_tracks.clear();

    std::uint64_t source_observations = 0;
    std::uint64_t singleton_tracks = 0;
    std::uint64_t hash = kOrderedIdHashStart;
    for (const FeatureTrack& track : tracks) {
        source_observations += track.observations.size();
        if (track.observations.size() <= 1U) {
            ++singleton_tracks;
        }
        hash = orderedIdHashStep(hash, track.track_id);
    }
    std::uint64_t working_observations = source_observations;
    const bool singleton_filter = config.geometry_track_view_singleton_filter;
    if (online_track_reactivation) {
        state.active_tracks_storage = tracks;
        state.active_covisibility_storage = state.covis;
        state.active_tracks = &state.active_tracks_storage;
        state.active_covisibility = &state.active_covisibility_storage;
        state.pending_reactivation_tracks = config.proof_online_track_reactivation_candidates;
        state.pnp_track_view = &state.active_tracks_storage;
    } else if (singleton_filter && singleton_tracks > 0U) {
        state.active_tracks_storage.reserve(tracks.size() - singleton_tracks);
        hash = kOrderedIdHashStart;
        for (const FeatureTrack& track : tracks) {
            if (track.observations.size() >= 2U) {
                state.active_tracks_storage.push_back(track);
                hash = orderedIdHashStep(hash, track.track_id);
            }
        }
        working_observations = countObservations(state.active_tracks_storage);
        state.active_tracks = &state.active_tracks_storage;
        state.pnp_track_view = &tracks;
    } else {
        state.pnp_track_view = &tracks;
    }

    SfmLogLine(std::cout) << "[incremental-sfm-engine] geometry_track_view"
                          << " source_tracks=" << tracks.size() << " source_observations=" << source_observations
                          << " singleton_tracks=" << singleton_tracks
                          << " working_tracks=" << state.active_tracks->size()
                          << " working_observations=" << working_observations << " ordered_track_id_hash=" << hash
                          << " singleton_filter_requested=" << singleton_filter
                          << " singleton_filter_applied=" << (singleton_filter && !online_track_reactivation)
                          << " online_reactivation=" << online_track_reactivation
                          << " identity_policy=preserve_canonical_track_id"
                          << " lookup_layout=" << lookupLayoutName(config.track_id_layout)
                          << " lookup_pointer_table_bytes=0"
                          << " original_id_mask_extent=" << state.source_track_lookup->originalExtent()
                          << " geometry_graph_copied=" << !state.active_tracks_storage.empty() << '\n';

    const bool ladder_affected = config.admission_profile == IncrementalAdmissionProfile::LadderLike &&
                                 config.ladder_retriangulation;
    const bool rig_members = config.rig_capture_completion && countRigCaptureMembers(config.rig_model) > 0;
    state.track_observation_index = TrackObservationIndex{};
    state.track_observation_index_built_before_loop = ladder_affected || rig_members;
    if (state.track_observation_index_built_before_loop) {
        state.track_observation_index = buildTrackObservationIndex(*state.active_tracks, state.image_count);
    }
    SfmLogLine(std::cout) << "[incremental-sfm-engine] ladder_retriangulation mode="
                          << (ladder_affected ? "affected_tracks" : "full")
                          << " indexed_images=" << state.track_observation_index.track_indices_by_image.size()
                          << " pose_update_policy=registered_poses_fixed_in_ladder_loop\n";

    // Seed bookkeeping.
    std::unordered_set<std::int32_t>& triangulated_track_ids = state.triangulated_track_ids;
    triangulated_track_ids.clear();
    triangulated_track_ids.max_load_factor(1.0F);
    triangulated_track_ids.reserve(state.points_3d_reg.size());
    for (const TriangulatedPoint& point : state.points_3d_reg) {
        triangulated_track_ids.insert(point.track_id);
    }
    const std::vector<std::int32_t>& stale = config.initial_stale_retained_point_track_ids;
    // clang-format off
    KESTRIVAN_ENGINE_RASSERT(std::is_sorted( config.initial_stale_retained_point_track_ids.begin(), config.initial_stale_retained_point_track_ids.end()),
                             std::distance(stale.begin(), std::is_sorted_until(stale.begin(), stale.end())));
    KESTRIVAN_ENGINE_RASSERT(std::adjacent_find( config.initial_stale_retained_point_track_ids.begin(), config.initial_stale_retained_point_track_ids.end()) == config.initial_stale_retained_point_track_ids.end(),
                             std::distance(stale.begin(), std::adjacent_find(stale.begin(), stale.end())));
    if (config.stable_consensus_after_each_accepted_complete_ba) {
        KESTRIVAN_ENGINE_RASSERT(!config.stable_consensus_after_each_accepted_complete_ba || !config.use_retained_points_after_failed_retriangulation,
                                 config.stable_consensus_after_each_accepted_complete_ba,
                                 config.use_retained_points_after_failed_retriangulation);
        KESTRIVAN_ENGINE_RASSERT(!config.stable_consensus_after_each_accepted_complete_ba || !config.diagnostic_skip_final_tie_point_filter,
                                 config.stable_consensus_after_each_accepted_complete_ba,
                                 config.diagnostic_skip_final_tie_point_filter);
    }
    // clang-format on
    state.stale_track_ids = std::unordered_set<std::int32_t>(stale.begin(), stale.end());
    state.stale_track_ids.reserve(state.points_3d_reg.size());
    for (const std::int32_t track_id : state.stale_track_ids) {
        KESTRIVAN_ENGINE_RASSERT(triangulated_track_ids.contains(track_id), track_id, state.points_3d_reg.size());
    }

    state.lifecycle_policy = trackLifecyclePolicy(config.final_ba.bounded_track_lifecycle);
    const IncrementalTrackLifecyclePolicy& lifecycle_policy = state.lifecycle_policy;
    const std::uint64_t rig_member_count =
        config.rig_model != nullptr ? config.rig_model->rigImageCount() : 0U;
    // clang-format off
    KESTRIVAN_ENGINE_RASSERT(lifecycle_policy.valid && (!lifecycle_policy.bounds_complete_ba_mutable_point_state || (!online_track_reactivation && (config.rig_model == nullptr || config.rig_model->rigImageCount() == 0U || lifecycle_policy .retains_wide_camera_insertion_point_evidence))),
                             config.final_ba.bounded_track_lifecycle, config.final_ba.target_projections_per_camera,
                             online_track_reactivation, rig_member_count);
    // clang-format on
}

namespace internal {

IncrementalSfmEngineResult runIncrementalSfmEngineWithStages(
    const std::int32_t image_count,
    std::vector<RegisteredCamera> initial_cameras,
    std::vector<TriangulatedPoint> initial_points,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covis,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>* pinhole_calibrations,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* frame_calibrations,
    const PinholeIntrinsics& default_intrinsics,
    const IncrementalSfmEngineConfig& config,
    IncrementalSfmEngineStages stages) {
    IncrementalSfmEngineState state(image_count, tracks, covis, keypoints, config);
    checkEngineInputs(state, initial_cameras);

    state.stages = std::move(stages);
    state.pinhole_calibrations = pinhole_calibrations;
    state.frame_calibrations = frame_calibrations;
    state.default_intrinsics = default_intrinsics;
    state.registered_cams = std::move(initial_cameras);
    state.points_3d_reg = std::move(initial_points);
    state.result = IncrementalSfmEngineResult{};
    state.insertion_calibrations = config.camera_insertion_calibrations;
    state.seed_camera_count = static_cast<std::int32_t>(state.registered_cams.size());
    state.ladder_like = config.admission_profile == IncrementalAdmissionProfile::LadderLike;

    buildWorkingTrackSet(state);

    state.accepted_camera_additions = 0;
    state.accepted_additions_at_latest_complete_ba = -1;
    state.stall_local_recovery_additions = -1;
    state.successful_registrations = 0;
    state.stall_full_ba_cycles = 0;
    state.complete_ba_count = config.initial_complete_ba_count;
    state.step_diagnostic_sequence = config.initial_step_diagnostic_sequence;
    state.registration_step_sequence = config.initial_registration_step_sequence;
    state.admission_baseline_cost = config.admission_initial_baseline_cost;

    startGrowth(state);
    buildRegistrationKeypointAdapter(state);
    const bool reuse_latest_complete_ba_as_final = runRegistrationRounds(state);
    finishEngineRun(state, reuse_latest_complete_ba_as_final);
    return std::move(state.result);
}

}  // namespace internal

IncrementalSfmEngineResult runIncrementalSfmEngine(
    const std::int32_t image_count,
    std::vector<RegisteredCamera> initial_cameras,
    std::vector<TriangulatedPoint> initial_points,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covis,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>* pinhole_calibrations,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* frame_calibrations,
    const PinholeIntrinsics& default_intrinsics,
    const IncrementalSfmEngineConfig& config) {
    return internal::runIncrementalSfmEngineWithStages(
        image_count, std::move(initial_cameras), std::move(initial_points), tracks, covis, keypoints,
        pinhole_calibrations, frame_calibrations, default_intrinsics, config, defaultIncrementalSfmEngineStages());
}

}  // namespace kestrivan::algorithms::sfm
