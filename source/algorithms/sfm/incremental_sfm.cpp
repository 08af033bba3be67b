#include "algorithms/sfm/incremental_sfm.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_modes.h"
#include "algorithms/sfm/incremental_sfm_engine_names.h"
#include "algorithms/sfm/rig_model.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

IncrementalSfmExecutionProfile makeStandaloneQualityIncrementalSfmExecutionProfile(
    const std::int32_t total_thread_budget) {
    RASSERT(total_thread_budget >= 1, total_thread_budget);

    IncrementalSfmConfig config;
    // Dense Schur is fastest while the reduced camera system stays small; the
    // engine falls back to sparse Schur above 128 independent cameras.
    config.complete_ba_backend = 0;
    config.complete_ba_solver = 1;
    config.complete_ba_dense_schur_maximum_independent_cameras = 128;
    config.complete_ba_solver_parameter = 0;
    config.complete_ba_solver_flag = false;
    config.complete_ba_geometry_max_iterations = 20;
    config.complete_ba_intrinsics_max_iterations = 20;
    config.complete_ba_focal_continuation_max_iterations = 100;
    config.final_ba_mandatory = true;
    config.required_intrinsics = defaultIntrinsicsFreeMask();
    config.first_complete_ba_focal_only_then_core8 = true;
    config.every_complete_ba_focal_only_then_core8 = false;
    config.focal_only_new_groups_since_latest_complete_ba = false;
    config.focal_only_fix_previous_complete_ba_cameras = false;
    config.focal_only_fix_previous_complete_ba_points = false;
    config.final_ba_flag = true;
    config.admission_profile = IncrementalAdmissionProfile::LadderLike;
    config.camera_insertion_mode = CameraInsertionMode::UnifiedBundle;
    config.camera_insertion_dense_cheap_evidence_image_lookup = true;
    config.camera_insertion_bitset_cheap_evidence_connectivity = true;
    config.camera_insertion_cheap_evidence_workers = 24;
    config.camera_insertion_maximum_initializer_candidates = 2;
    config.camera_insertion_maximum_bundle_candidates = 1;
    config.camera_insertion_bundle_max_iterations = 10;
    config.camera_insertion_focal_sweep = true;
    config.initial_state_declared_established = false;
    config.large_graph_hint_minimum_tracks = 6000;
    config.large_graph_hint_optimization_tracks = 1000;
    config.large_graph_hint_pose_information_tracks = 1024;
    config.large_graph_hint_freeze_existing_points = true;
    config.large_graph_hint_flag = false;
    config.camera_insertion_adaptive_bundle.enabled = true;
    config.camera_insertion_adaptive_bundle.minimum_factor_observations = 100000;
    config.camera_insertion_adaptive_bundle.minimum_existing_points = 1000;
    config.anchor_retriangulated_pnp = false;
    config.anchor_retriangulated_pnp_always = false;
    config.stall_recovery_full_ba_cycles = 0;
    config.stall_full_ba_minimum_camera_additions = 60;
    config.held_out_complete_ba = false;
    config.pre_growth_complete_ba = false;
    config.geometry_track_view_singleton_filter = true;
    config.track_id_layout = FeatureTrackIdLayout::DenseCanonical;
    config.engine_option_flag = false;
    config.use_retained_points_after_failed_retriangulation = true;
    config.ladder_like_pnp_good_point_filter = true;
    config.exclude_pnp_rejected_existing_tracks_from_insertion = true;
    // Complete adjustments stop scaling well beyond 16 threads; candidate
    // adjustments run many at once, one thread each.
    config.total_thread_budget = total_thread_budget;
    config.solver_threads = std::min(total_thread_budget, 16);
    config.candidate_ba_solver_threads = 1;
    config.intermediate_ba_solver_threads = 0;
    config.final_ba_solver_threads = 0;
    config.target_projections_per_camera = 4000;
    config.bounded_track_lifecycle = BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment;
    config.complete_ba_camera_interval = 180;
    config.minimum_camera_additions_before_complete_ba = 180;
    config.maximum_remaining_images_before_final_ba = 30;
    config.ladder_retriangulation = true;
    config.rig_capture_completion = true;
    return IncrementalSfmExecutionProfile{"standalone_quality_v5", std::move(config)};
}

namespace internal {

IncrementalSfmEngineConfig makeIncrementalSfmEngineConfig(const IncrementalSfmConfig& config,
                                                          IncrementalSfmEngineConfig engine_config) {
    // The condition is written so that its text, which callers and logs
    // match, reads as one conjunction.
    // clang-format off
    RASSERT(config.total_thread_budget >= 1 && config.solver_threads >= 1 && config.candidate_ba_solver_threads >= 1 && config.intermediate_ba_solver_threads >= 0 && config.final_ba_solver_threads >= 0 && config.solver_threads <= config.total_thread_budget && config.candidate_ba_solver_threads <= config.total_thread_budget && config.camera_insertion_cheap_evidence_workers > 0 && config.camera_insertion_maximum_initializer_candidates > 0 && config.camera_insertion_maximum_bundle_candidates > 0 && config.camera_insertion_bundle_max_iterations > 0 && std::is_sorted(
                config.camera_insertion_focal_sweep_excluded_group_ids.begin(), config.camera_insertion_focal_sweep_excluded_group_ids.end()) && std::adjacent_find(
                config.camera_insertion_focal_sweep_excluded_group_ids.begin(), config.camera_insertion_focal_sweep_excluded_group_ids.end()) == config.camera_insertion_focal_sweep_excluded_group_ids.end() && (!config.camera_insertion_adaptive_bundle.enabled || (config.camera_insertion_adaptive_bundle
                .minimum_factor_observations > 0U && config.camera_insertion_adaptive_bundle
                .minimum_existing_points > 0)) && config.stall_recovery_full_ba_cycles >= 0 && config.complete_ba_dense_schur_maximum_independent_cameras >= 0 && config.target_projections_per_camera >= 0 && config.complete_ba_camera_interval >= 0 && config.minimum_camera_additions_before_complete_ba >= 0 && config.maximum_remaining_images_before_final_ba >= 0 && config.complete_ba_geometry_max_iterations > 0 && config.complete_ba_intrinsics_max_iterations > 0 && config.complete_ba_focal_continuation_max_iterations > 0,
            config.total_thread_budget, config.solver_threads, config.candidate_ba_solver_threads,
            config.intermediate_ba_solver_threads, config.final_ba_solver_threads,
            config.camera_insertion_maximum_initializer_candidates, config.camera_insertion_maximum_bundle_candidates,
            config.camera_insertion_bundle_max_iterations,
            config.camera_insertion_focal_sweep_excluded_group_ids.size(),
            config.camera_insertion_adaptive_bundle.minimum_factor_observations,
            config.camera_insertion_adaptive_bundle.minimum_existing_points, config.stall_recovery_full_ba_cycles,
            config.complete_ba_dense_schur_maximum_independent_cameras, config.target_projections_per_camera,
            config.complete_ba_camera_interval, config.minimum_camera_additions_before_complete_ba,
            config.maximum_remaining_images_before_final_ba, config.complete_ba_geometry_max_iterations,
            config.complete_ba_intrinsics_max_iterations, config.complete_ba_focal_continuation_max_iterations);
    // clang-format on

    IncrementalSfmEngineConfig& out = engine_config;

    // Complete and final bundle adjustment; the solver choice also goes to
    // the second settings block that the intermediate adjustments read.
    IncrementalFinalBaConfig& final_ba = out.final_ba;
    final_ba.final_ba_callback = config.final_ba_callback;
    final_ba.complete_ba_backend = config.complete_ba_backend;
    final_ba.complete_ba_solver = config.complete_ba_solver;
    final_ba.dense_schur_maximum_independent_cameras = config.complete_ba_dense_schur_maximum_independent_cameras;
    final_ba.complete_ba_solver_parameter = config.complete_ba_solver_parameter;
    final_ba.complete_ba_solver_flag = config.complete_ba_solver_flag;
    final_ba.complete_ba_geometry_max_iterations = config.complete_ba_geometry_max_iterations;
    final_ba.complete_ba_intrinsics_max_iterations = config.complete_ba_intrinsics_max_iterations;
    final_ba.complete_ba_focal_continuation_max_iterations = config.complete_ba_focal_continuation_max_iterations;
    final_ba.focal_only_before_required_intrinsics = config.every_complete_ba_focal_only_then_core8;
    final_ba.held_out_complete_ba = config.held_out_complete_ba;
    out.bundle_adjustment.complete_ba_backend = config.complete_ba_backend;
    out.bundle_adjustment.complete_ba_solver = config.complete_ba_solver;

    out.final_ba_mandatory = config.final_ba_mandatory;
    out.required_intrinsics = config.required_intrinsics;
    out.first_complete_ba_focal_only_then_core8 = config.first_complete_ba_focal_only_then_core8;
    out.focal_only_new_groups_since_latest_complete_ba = config.focal_only_new_groups_since_latest_complete_ba;
    out.focal_only_fix_previous_complete_ba_cameras = config.focal_only_fix_previous_complete_ba_cameras;
    out.focal_only_fix_previous_complete_ba_points = config.focal_only_fix_previous_complete_ba_points;
    out.engine_callback = config.engine_callback;
    out.final_ba_flag = config.final_ba_flag;
    out.admission_profile = config.admission_profile;
    out.camera_insertion_mode = config.camera_insertion_mode;
    out.camera_insertion_dense_cheap_evidence_image_lookup = config.camera_insertion_dense_cheap_evidence_image_lookup;
    out.camera_insertion_bitset_cheap_evidence_connectivity =
        config.camera_insertion_bitset_cheap_evidence_connectivity;
    out.camera_insertion_maximum_initializer_candidates = config.camera_insertion_maximum_initializer_candidates;
    out.camera_insertion_maximum_bundle_candidates = config.camera_insertion_maximum_bundle_candidates;
    out.camera_insertion_bundle_max_iterations = config.camera_insertion_bundle_max_iterations;
    out.camera_insertion_focal_sweep = config.camera_insertion_focal_sweep;
    out.initial_state_declared_established = config.initial_state_declared_established;
    out.camera_insertion_focal_sweep_excluded_group_ids = config.camera_insertion_focal_sweep_excluded_group_ids;
    out.large_graph_hint_minimum_tracks = config.large_graph_hint_minimum_tracks;
    out.large_graph_hint_optimization_tracks = config.large_graph_hint_optimization_tracks;
    out.large_graph_hint_pose_information_tracks = config.large_graph_hint_pose_information_tracks;
    out.large_graph_hint_freeze_existing_points = config.large_graph_hint_freeze_existing_points;
    out.large_graph_hint_flag = config.large_graph_hint_flag;
    out.camera_insertion_callback = config.camera_insertion_callback;
    out.camera_insertion_adaptive_bundle = config.camera_insertion_adaptive_bundle;
    out.anchor_retriangulated_pnp = config.anchor_retriangulated_pnp;
    out.anchor_retriangulated_pnp_always = config.anchor_retriangulated_pnp_always;
    // The directory is a shared immutable value: this copies a handle.
    out.camera_insertion_temporal_evidence = config.camera_insertion_temporal_evidence;
    out.stall_recovery_full_ba_cycles = config.stall_recovery_full_ba_cycles;
    out.stall_full_ba_minimum_camera_additions = config.stall_full_ba_minimum_camera_additions;
    out.pre_growth_complete_ba = config.pre_growth_complete_ba;
    out.geometry_track_view_singleton_filter = config.geometry_track_view_singleton_filter;
    out.track_id_layout = config.track_id_layout;
    out.engine_option_flag = config.engine_option_flag;
    out.use_retained_points_after_failed_retriangulation = config.use_retained_points_after_failed_retriangulation;
    out.ladder_like_pnp_good_point_filter = config.ladder_like_pnp_good_point_filter;
    out.exclude_pnp_rejected_existing_tracks_from_insertion =
        config.exclude_pnp_rejected_existing_tracks_from_insertion;
    out.target_projections_per_camera = config.target_projections_per_camera;
    out.bounded_track_lifecycle = config.bounded_track_lifecycle;
    out.periodic_full_ba_camera_interval = config.complete_ba_camera_interval;
    out.periodic_full_ba_minimum_additions = config.minimum_camera_additions_before_complete_ba;
    out.periodic_full_ba_max_remaining_images = config.maximum_remaining_images_before_final_ba;
    out.allowed_image_ids = config.allowed_image_ids;
    out.ladder_retriangulation = config.ladder_retriangulation;
    out.rig_capture_completion = config.rig_capture_completion;

    // Threads (the check above makes every count positive or zero).
    out.total_thread_budget = static_cast<std::size_t>(config.total_thread_budget);
    out.ba_total_thread_budget = static_cast<std::size_t>(config.solver_threads);
    out.maximum_ba_solver_threads = config.candidate_ba_solver_threads;
    out.camera_insertion_cheap_evidence_workers = static_cast<std::size_t>(
        std::min(config.camera_insertion_cheap_evidence_workers, config.total_thread_budget));
    out.intermediate_ba_solver_num_threads =
        config.intermediate_ba_solver_threads == 0 ? config.solver_threads : config.intermediate_ba_solver_threads;
    const std::int32_t final_threads =
        config.final_ba_solver_threads == 0 ? config.solver_threads : config.final_ba_solver_threads;
    final_ba.final_ba_solver_threads = final_threads;
    out.bundle_adjustment.final_ba_solver_threads = final_threads;

    out.final_ba_intrinsics_policy =
        allIntrinsicsFixed(config.required_intrinsics) ? FinalBaIntrinsicsPolicy::Fixed : FinalBaIntrinsicsPolicy::Core8;
    // The complete bundle adjustment reads its own settings block, so the
    // run-wide values it depends on are repeated there.
    final_ba.requested_policy = out.final_ba_intrinsics_policy;
    final_ba.required_intrinsics = config.required_intrinsics;
    final_ba.target_projections_per_camera = config.target_projections_per_camera;
    final_ba.bounded_track_lifecycle = config.bounded_track_lifecycle;
    final_ba.initial_gate_px = out.complete_ba_initial_reprojection_gate_px;

    // Without observers the passed step callback stays; otherwise one callback
    // serves both, snapshot first so a progress report never runs ahead of
    // the state it announces.
    if (config.progress_callback || config.snapshot_callback) {
        out.step_callback = [progress = config.progress_callback, snapshot = config.snapshot_callback](
                                const IncrementalSfmStepDiagnostic&, const std::vector<RegisteredCamera>& cameras,
                                const std::vector<TriangulatedPoint>& points,
                                const CameraInsertionCalibrationState& calibrations) -> std::string {
            if (snapshot) {
                snapshot(cameras, points, calibrations);
            }
            if (progress) {
                progress(cameras.size());
            }
            return std::string();
        };
    }
    return engine_config;
}

}  // namespace internal

BoundedTrackLifecyclePolicy boundedTrackLifecyclePolicy(BoundedTrackLifecycle lifecycle) noexcept {
    switch (lifecycle) {
        case BoundedTrackLifecycle::ReconcileEveryCompleteBa:
            return {true, false, false, false, false, false};
        case BoundedTrackLifecycle::RestoreAfterFinalAlignment:
            return {true, true, true, false, true, false};
        case BoundedTrackLifecycle::SelectedOnly:
            return {true, true, true, false, false, true};
        case BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment:
            return {true, true, false, true, true, false};
    }
    return {};
}

std::uint64_t trackObservationCanonicalHash(const std::vector<FeatureTrack>& tracks) {
    std::uint64_t h = 0x14650fb0739d0383ULL;
    // FNV-1a steps over the eight bytes of a value, least significant first.
    const auto mix = [&h](std::uint64_t v) {
        for (int byte = 0; byte < 8; ++byte) {
            h = (h ^ ((v >> (8 * byte)) & 0xFFU)) * 0x100000001b3ULL;
        }
    };
    std::vector<const FeatureTrack*> ordered;
    ordered.reserve(tracks.size());
    for (const FeatureTrack& track : tracks) {
        ordered.push_back(&track);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const FeatureTrack* a, const FeatureTrack* b) { return a->track_id < b->track_id; });
    std::vector<FeatureTrackObservation> observations;
    for (const FeatureTrack* track : ordered) {
        mix(track->track_id);
        observations = track->observations;
        std::sort(observations.begin(), observations.end());
        mix(observations.size());
        for (const FeatureTrackObservation& o : observations) {
            mix(o.image_index);
            mix(o.keypoint_index);
        }
    }
    return h;
}

namespace {

bool isFisheye(CentralCameraProjection projection) {
    return projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
}

void validateIncrementalInput(const IncrementalSfmInput& input) {
    RASSERT(input.seed_image_a >= 0 && input.seed_image_b >= 0 && input.seed_image_a != input.seed_image_b &&
                input.seed_image_a < input.dataset.image_count && input.seed_image_b < input.dataset.image_count &&
                input.seed_cameras.size() >= 2U && !input.seed_points.empty(),
            "validateIncrementalInput", input.seed_image_a, input.seed_image_b, input.dataset.image_count,
            input.seed_cameras.size(), input.seed_points.size());
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
           1e6;
}

void writeResultLine(const IncrementalSfmResult& result, std::chrono::steady_clock::time_point start) {
    SfmLogLine(std::cout) << "[incremental-sfm] result success=" << (result.success ? 1 : 0)
                          << " cameras=" << result.cameras.size() << " points=" << result.points.size()
                          << " stale_retained_points=" << result.stale_retained_track_ids.size()
                          << " final_ba_verified_points=" << result.final_ba_verified_track_ids.size()
                          << " rounds=" << result.rounds << " final_ba_attempted=" << (result.final_ba_attempted ? 1 : 0)
                          << " final_ba_applied=" << (result.final_ba_applied ? 1 : 0)
                          << " final_ba_reused_complete_state=" << (result.final_ba_reused_complete_state ? 1 : 0)
                          << " final_ba_reason=" << result.final_ba_reason
                          << " final_rig_ba_required=" << (result.final_rig_ba_required ? 1 : 0)
                          << " final_rig_ba_applied=" << (result.final_rig_ba_applied ? 1 : 0)
                          << " final_rig_ba_reason=" << result.final_rig_ba_reason
                          << " failure_reason=" << result.failure_reason << " elapsed_ms=" << millisecondsSince(start)
                          << "\n";
}

}  // namespace

namespace internal {

IncrementalSfmResult runIncrementalSfmWithEngineConfig(IncrementalSfmInput input,
                                                       const IncrementalSfmEngineConfig& engine_config) {
    const auto start = std::chrono::steady_clock::now();
    IncrementalSfmResult result;
    const SfmDataset& dataset = input.dataset;
    const std::string dataset_code = validateSfmDataset(dataset);
    if (dataset_code.empty()) {
        validateIncrementalInput(input);
    }
    result.failure_reason = dataset_code;
    if (!result.failure_reason.empty()) {
        SfmLogLine(std::cerr) << "[incremental-sfm] INPUT_REJECTED reason=" << result.failure_reason
                              << " images=" << dataset.image_count
                              << " calibration_state=" << (dataset.calibration_state != nullptr ? 1 : 0)
                              << " pinhole_calibrations="
                              << (dataset.pinhole_calibrations != nullptr ? dataset.pinhole_calibrations->size() : 0U)
                              << " frame_calibrations="
                              << (dataset.frame_calibrations != nullptr ? dataset.frame_calibrations->size() : 0U)
                              << "\n";
        return result;
    }

    IncrementalSfmEngineConfig config = engine_config;
    config.seed_image_a = input.seed_image_a;
    config.seed_image_b = input.seed_image_b;
    config.rig_model = dataset.rig;

    const BoundedTrackLifecycle lifecycle = config.bounded_track_lifecycle;
    const BoundedTrackLifecyclePolicy policy = boundedTrackLifecyclePolicy(lifecycle);
    const std::uint64_t rig_images = dataset.rig != nullptr ? dataset.rig->rigImageCount() : 0U;
    const bool supported = policy.valid && (rig_images == 0U || !policy.rejects_typed_rig_images);
    SfmLogLine(std::cout) << "[incremental-sfm] BOUNDED_TRACK_LIFECYCLE_RESOLUTION requested=" << toString(lifecycle)
                          << " effective=" << toString(lifecycle) << " rig_images=" << rig_images
                          << " supported=" << (supported ? 1 : 0) << " reason="
                          << (supported         ? "requested_policy_supported"
                              : !policy.valid ? "invalid_requested_policy"
                                              : "requested_policy_unsupported_for_typed_rig")
                          << "\n";
    if (!supported) {
        result.failure_reason =
            !policy.valid ? "INVALID_BOUNDED_TRACK_LIFECYCLE" : "BOUNDED_TRACK_LIFECYCLE_UNSUPPORTED_WITH_TYPED_RIG";
        SfmLogLine(std::cerr) << "[incremental-sfm] INPUT_REJECTED reason=" << result.failure_reason
                              << " requested=" << toString(lifecycle) << " rig_images=" << rig_images
                              << " action=stop_before_optimization\n";
        return result;
    }

    // Insertion works on the dataset's calibrations; configured groups keep
    // their free masks.
    const std::vector<CameraInsertionCalibrationGroup> kept = config.camera_insertion_calibrations.groups;
    IntrinsicsFreeMask all_fixed{};
    all_fixed.fill(false);
    CameraInsertionCalibrationState rebuilt =
        dataset.calibration_state != nullptr ? makeCameraInsertionCalibrationState(*dataset.calibration_state, all_fixed)
                                             : CameraInsertionCalibrationState{};
    bool fisheye = false;
    for (CameraInsertionCalibrationGroup& group : rebuilt.groups) {
        const auto match = std::find_if(kept.begin(), kept.end(), [&](const CameraInsertionCalibrationGroup& k) {
            return k.id == group.id;
        });
        if (match != kept.end()) {
            group.free = match->free;
        }
        fisheye = fisheye || isFisheye(group.calibration.projection);
    }
    config.camera_insertion_calibrations = std::move(rebuilt);
    if (fisheye) {
        // Fisheye residuals start far from a pinhole guess's: the first
        // complete adjustment gates harder.
        config.complete_ba_initial_reprojection_gate_px = 8.0;
        config.final_ba.initial_gate_px = 8.0;
    }

    const std::vector<FeatureTrack> no_tracks;
    const std::vector<FeatureTrack>& tracks = dataset.tracks != nullptr ? *dataset.tracks : no_tracks;
    const auto flag = [](bool value) { return value ? 1 : 0; };
    const std::size_t required_count = static_cast<std::size_t>(
        std::count(config.required_intrinsics.begin(), config.required_intrinsics.end(), true));
    SfmLogLine(std::cout)
        << "[incremental-sfm] start images=" << dataset.image_count << " tracks=" << tracks.size()
        << " track_observation_canonical_hash=" << trackObservationCanonicalHash(tracks)
        << " seed_a=" << input.seed_image_a << " seed_b=" << input.seed_image_b
        << " seed_cameras=" << input.seed_cameras.size() << " seed_points=" << input.seed_points.size()
        << " calibration_groups=" << config.camera_insertion_calibrations.groups.size()
        << " calibration_owners=" << config.camera_insertion_calibrations.group_by_image.size() << " calibration_hash="
        << (dataset.calibration_state != nullptr
                ? sfmCalibrationStateCanonicalHash(*dataset.calibration_state, dataset.image_count)
                : 0U)
        << " total_thread_budget=" << config.total_thread_budget
        << " admission_profile=" << toString(config.admission_profile)
        << " camera_insertion_mode=" << toString(config.camera_insertion_mode)
        << " initializer_candidates=" << config.camera_insertion_maximum_initializer_candidates
        << " bundle_candidates=" << config.camera_insertion_maximum_bundle_candidates
        << " bundle_max_iterations=" << config.camera_insertion_bundle_max_iterations
        << " large_graph_hint_minimum_tracks=" << config.large_graph_hint_minimum_tracks
        << " large_graph_hint_optimization_tracks=" << config.large_graph_hint_optimization_tracks
        << " large_graph_hint_pose_information_tracks=" << config.large_graph_hint_pose_information_tracks
        << " large_graph_hint_freeze_existing_points=" << flag(config.large_graph_hint_freeze_existing_points)
        << " adaptive_bundle_candidates=" << flag(config.camera_insertion_adaptive_bundle.enabled)
        << " adaptive_minimum_factor_observations=" << config.camera_insertion_adaptive_bundle.minimum_factor_observations
        << " adaptive_minimum_existing_points=" << config.camera_insertion_adaptive_bundle.minimum_existing_points
        << " anchor_retriangulated_pnp=" << flag(config.anchor_retriangulated_pnp)
        << " anchor_retriangulated_pnp_always=" << flag(config.anchor_retriangulated_pnp_always)
        << " stall_recovery_cycle_cap=" << config.stall_recovery_full_ba_cycles
        << " stall_full_ba_minimum_camera_additions=" << config.stall_full_ba_minimum_camera_additions
        << " stall_recovery_cap_mode="
        << (config.stall_recovery_full_ba_cycles != 0 ? "explicit_diagnostic_cap" : "progress_bounded_no_count_cap")
        << " held_out_complete_ba=" << flag(config.final_ba.held_out_complete_ba)
        << " use_retained_points_after_failed_retriangulation="
        << flag(config.use_retained_points_after_failed_retriangulation)
        << " exclude_pnp_rejected_existing_tracks_from_insertion="
        << flag(config.exclude_pnp_rejected_existing_tracks_from_insertion)
        << " final_ba_intrinsics_policy=" << toString(config.final_ba_intrinsics_policy)
        << " first_complete_ba_focal_only_then_core8=" << flag(config.first_complete_ba_focal_only_then_core8)
        << " every_complete_ba_focal_only_then_core8=" << flag(config.final_ba.focal_only_before_required_intrinsics)
        << " focal_only_new_groups_since_latest_complete_ba="
        << flag(config.focal_only_new_groups_since_latest_complete_ba)
        << " focal_only_fix_previous_complete_ba_cameras=" << flag(config.focal_only_fix_previous_complete_ba_cameras)
        << " periodic_complete_ba_camera_interval=" << config.periodic_full_ba_camera_interval
        << " minimum_camera_additions_before_complete_ba=" << config.periodic_full_ba_minimum_additions
        << " maximum_remaining_images_before_final_ba=" << config.periodic_full_ba_max_remaining_images
        << " target_projections_per_camera=" << config.target_projections_per_camera
        << " complete_ba_initial_reprojection_gate_px=" << config.complete_ba_initial_reprojection_gate_px
        << " projection_aware_gate=" << (fisheye ? "fisheye" : "frame")
        << " observation_budget_mode=" << (config.target_projections_per_camera != 0 ? "spatial_whole_track" : "all")
        << " bounded_track_lifecycle=" << toString(config.bounded_track_lifecycle)
        << " final_ba_mandatory=" << flag(config.final_ba_mandatory) << " required_intrinsics_count=" << required_count
        << " rig_images=" << rig_images << " seed=2391\n";

    const CovisibilityReport empty_covisibility;
    const KeypointMap empty_keypoints;
    IncrementalSfmEngineResult engine = runIncrementalSfmEngine(
        dataset.image_count, std::move(input.seed_cameras), std::move(input.seed_points), tracks,
        dataset.covisibility != nullptr ? *dataset.covisibility : empty_covisibility,
        dataset.keypoints != nullptr ? *dataset.keypoints : empty_keypoints, dataset.pinhole_calibrations,
        dataset.frame_calibrations, dataset.compatibility_intrinsics, config);

    const bool rig_met = !engine.final_rig_contract_required || engine.final_rig_contract_applied;
    const bool enough_cameras = engine.cameras.size() >= 2U;
    const IncrementalFinalBaReport& final_report = engine.final_ba_report;
    if (engine_config.final_ba_mandatory && final_report.attempted && final_report.rolled_back &&
        final_report.reason == "NO_ACTIVE_FACTORS") {
        result.failure_reason = !enough_cameras ? "INCREMENTAL_ENGINE_FAILED"
                                : rig_met       ? "MANDATORY_FINAL_BA_NO_ACTIVE_FACTORS"
                                                : "REQUIRED_FINAL_RIG_BA_NOT_APPLIED:" + engine.final_rig_contract_reason;
    } else if (!enough_cameras) {
        result.failure_reason = "INCREMENTAL_ENGINE_FAILED";
    } else if (!rig_met) {
        result.failure_reason = "REQUIRED_FINAL_RIG_BA_NOT_APPLIED:" + engine.final_rig_contract_reason;
    }
    result.success = result.failure_reason.empty();

    result.cameras = engine.cameras;
    result.points = engine.points;
    result.stale_retained_track_ids = engine.stale_track_ids;
    result.final_ba_verified_track_ids = engine.verified_track_ids;
    result.calibration_state = toSfmCalibrationState(engine.calibrations);
    result.calibration_groups = engine.calibrations.groups;
    result.periodic_complete_ba_reports = engine.periodic_complete_ba_reports;
    result.stall_recovery_complete_ba_reports = engine.stall_recovery_complete_ba_reports;
    result.step_diagnostics = engine.step_diagnostics;
    result.rounds = engine.rounds;
    result.final_ba_attempted = final_report.attempted;
    result.final_ba_applied = final_report.applied;
    result.final_ba_reused_complete_state = engine.final_ba_reused_complete_state;
    result.final_ba_rolled_back = final_report.rolled_back;
    result.final_ba_reason = final_report.reason;
    result.final_rig_ba_required = engine.final_rig_contract_required;
    result.final_rig_ba_applied = engine.final_rig_contract_applied;
    result.final_rig_ba_reason = engine.final_rig_contract_reason;
    result.final_ba_cost_before = final_report.cost_before;
    result.final_ba_cost_after = final_report.cost_after;
    result.warnings = engine.warnings;
    result.ba_summaries = engine.ba_summaries;
    writeResultLine(result, start);
    return result;
}

}  // namespace internal

IncrementalSfmResult runIncrementalSfm(const IncrementalSfmInput& input, const IncrementalSfmConfig& config) {
    const IncrementalSfmEngineConfig engine_config =
        internal::makeIncrementalSfmEngineConfig(config, IncrementalSfmEngineConfig{});
    return internal::runIncrementalSfmWithEngineConfig(input, engine_config);
}

}  // namespace kestrivan::algorithms::sfm
