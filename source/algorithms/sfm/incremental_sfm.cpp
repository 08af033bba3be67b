#include "algorithms/sfm/incremental_sfm.h"

#include <algorithm>
#include <utility>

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

}  // namespace kestrivan::algorithms::sfm
