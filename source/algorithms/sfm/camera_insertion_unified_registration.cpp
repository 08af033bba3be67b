#include "algorithms/sfm/camera_insertion_unified_registration.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "algorithms/sfm/camera_insertion_bundle_refinement.h"
#include "algorithms/sfm/camera_insertion_evidence.h"
#include "algorithms/sfm/camera_insertion_existing_point_admission.h"
#include "algorithms/sfm/camera_insertion_initializers.h"
#include "algorithms/sfm/first_owner_focal_insertion_policy.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(const Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr double kTerminalGrossCostFactor = 3.0;
constexpr double kValidRatioMin = 0.8;
constexpr double kBehindRatioMax = 0.2;
constexpr double kNumericalRatioMax = 0.02;

std::string_view solverName(const std::int32_t solver) {
    return geometry::toString(static_cast<geometry::PnpSolver>(solver));
}

// The bundle settings shared by the selection and the shadow refinement:
// Huber loss and accepted-network inliers at the PnP gate, the median gate
// for the residual median, the selection's share gates.
CameraInsertionBundleConfig insertionBundleConfig(const IncrementalSfmEngineConfig& config,
                                                  const std::int32_t max_iterations,
                                                  const double pnp_gate_px) {
    CameraInsertionBundleConfig bundle;
    bundle.backend = 0;
    bundle.max_iterations = max_iterations;
    bundle.solver_num_threads = std::max<std::int32_t>(
        1, static_cast<std::int32_t>(std::min<std::size_t>(config.ba_total_thread_budget,
                                                           static_cast<std::size_t>(std::max(1, config.maximum_ba_solver_threads)))));
    bundle.maximum_proposal_workers =
        static_cast<std::int32_t>(std::max<std::size_t>(1U, std::min<std::size_t>(config.total_thread_budget, 1U << 20)));
    bundle.huber_delta_px = pnp_gate_px;
    bundle.function_tolerance = 1e-8;
    bundle.minimum_valid_observation_ratio = kValidRatioMin;
    bundle.maximum_behind_observation_ratio = kBehindRatioMax;
    bundle.maximum_numerical_failure_ratio = kNumericalRatioMax;
    bundle.accepted_network_inlier_threshold_px = pnp_gate_px;
    bundle.maximum_residual_median_px = 4.0 * pnp_gate_px;
    return bundle;
}

template <std::size_t N>
std::string bracketed(const std::array<double, N>& values) {
    std::ostringstream text;
    text << '[';
    for (std::size_t i = 0; i < N; ++i) {
        text << (i == 0 ? "" : ",") << values[i];
    }
    text << ']';
    return text.str();
}

}  // namespace

CameraInsertionSelectionConfig engineCameraInsertionSelectionConfig(const IncrementalSfmEngineConfig& config,
                                                                    const RegistrationOptions& options) {
    CameraInsertionSelectionConfig selection;
    selection.total_thread_budget = std::max<std::size_t>(1U, config.total_thread_budget);
    selection.ba_total_thread_budget = std::max<std::size_t>(1U, config.ba_total_thread_budget);
    selection.maximum_ba_solver_threads = std::max(1, config.maximum_ba_solver_threads);
    selection.maximum_initializer_candidates = config.camera_insertion_maximum_initializer_candidates;
    selection.maximum_shortlisted_candidates = config.camera_insertion_maximum_bundle_candidates;
    selection.adaptive_bundle = config.camera_insertion_adaptive_bundle;
    selection.dense_cheap_evidence_image_lookup = config.camera_insertion_dense_cheap_evidence_image_lookup;
    selection.verify_dense_cheap_evidence_image_lookup = false;
    selection.bitset_cheap_evidence_connectivity = config.camera_insertion_bitset_cheap_evidence_connectivity;
    selection.verify_bitset_cheap_evidence_connectivity = false;
    selection.cheap_evidence_workers = std::max<std::size_t>(1U, config.camera_insertion_cheap_evidence_workers);
    selection.temporal_evidence = config.camera_insertion_temporal_evidence;

    CameraInsertionInitializerConfig& initializer = selection.initializer;
    initializer.deterministic_seed = 2391;
    initializer.pnp_seed = config.camera_insertion_metric_pnp_seed;
    initializer.metric_pnp_solver = static_cast<std::int32_t>(config.camera_insertion_metric_pnp_solver);
    initializer.anchor_retriangulated_pnp_solver = static_cast<std::int32_t>(options.pnp_solver);
    initializer.maximum_metric_pnp_workers = std::max(1, config.camera_insertion_maximum_metric_pnp_workers);
    initializer.minimum_pnp_evidence_weight = options.min_corr;
    initializer.pnp_min_inliers = options.min_inliers;
    initializer.pnp_max_iterations = options.pnp_max_iterations;
    initializer.pnp_gate_px = options.pnp_reprojection_error_px;
    initializer.enable_anchor_retriangulated_pnp = config.anchor_retriangulated_pnp_always;
    initializer.anchor_retriangulated_minimum_observations = 3;

    selection.bundle =
        insertionBundleConfig(config, config.camera_insertion_bundle_max_iterations, options.pnp_reprojection_error_px);
    selection.bundle.large_graph_hint_minimum_tracks = config.large_graph_hint_minimum_tracks;
    selection.bundle.large_graph_hint_freeze_existing_points = config.large_graph_hint_freeze_existing_points;
    selection.bundle.optimization_track_limit = config.large_graph_hint_optimization_tracks;
    selection.bundle.pose_information_track_limit = config.large_graph_hint_pose_information_tracks;

    selection.primary_initializer_candidate_count = 2;
    selection.maximum_shortlisted_candidate_cost_ratio = 1.5;
    selection.minimum_primary_baseline_expansion_ratio = 1.4;
    return selection;
}

double terminalGrossCostLimit(const CameraInsertionSelectionConfig& selection) {
    return 2.0 * kTerminalGrossCostFactor * selection.bundle.maximum_residual_median_px;
}

void writeUnifiedInsertionCandidateLines(std::ostream& out,
                                         const CameraInsertionCandidate& candidate,
                                         const CameraInsertionSelectionConfig& selection,
                                         const std::int32_t mini_group) {
    const CameraInsertionEvidence& evidence = candidate.evidence;
    const CameraInsertionBundleResult& bundle = candidate.bundle;
    SfmLogLine(out) << "[camera-insertion] candidate=" << candidate.image_id << " mini_group=" << mini_group
                    << " evidence_moment_id=" << candidate.evidence_moment_id << " tracks=" << evidence.tracks.size()
                    << " existing_points=" << evidence.existing_points
                    << " admission_excluded_tracks=" << evidence.admission_excluded_tracks
                    << " future_cameras=" << candidate.future_cameras << " future_tracks=" << candidate.future_tracks
                    << " future_observations=" << candidate.future_observations << " anchors=" << evidence.anchor_cameras
                    << " grid_cells=" << evidence.grid_cells << " initializer_screened=1"
                    << " initializer_screen_rank=" << candidate.initializer_screen_rank
                    << " bundle_shortlisted=" << (candidate.bundle_shortlisted ? 1 : 0)
                    << " bundle_shortlist_rank=" << candidate.bundle_shortlist_rank
                    << " bundle_selected=" << bundle.selected_proposal_index
                    << " gross_unsupported_rejected=" << (candidate.gross_unsupported_rejected ? 1 : 0)
                    << " refined_hypothesis_rotation_difference_deg=" << bundle.refined_hypothesis_rotation_difference_deg
                    << " refined_hypothesis_center_scene_ratio=" << bundle.refined_hypothesis_center_scene_ratio
                    << " bundle_proposal_jobs=" << bundle.proposal_jobs
                    << " bundle_proposal_workers=" << bundle.proposal_workers
                    << " bundle_proposal_cumulative_seconds=" << bundle.proposal_seconds
                    << " bundle_proposal_wall_seconds=" << bundle.wall_seconds << " bundle_reason=" << bundle.reason
                    << '\n';
    const CameraInsertionInitializerConfig& settings = selection.initializer;
    for (const CameraInsertionInitializer& init : candidate.initializers) {
        const geometry::PnpSolverResult& pnp = init.pnp_diagnostics;
        const bool metric = init.kind == CameraInsertionInitializerKind::MetricPnp;
        SfmLogLine(out)
            << "[camera-insertion] candidate_initializer=" << candidate.image_id << " mini_group=" << mini_group
            << " initializer=" << toString(init.kind) << " metric_pnp_solver=" << solverName(settings.metric_pnp_solver)
            << " anchor_pnp_solver=" << solverName(settings.anchor_retriangulated_pnp_solver)
            << " anchor_retriangulated_minimum_observations=" << settings.anchor_retriangulated_minimum_observations
            << " two_anchor_requires_prior_complete_ba=1 pnp_solver_used="
            << (init.kind == CameraInsertionInitializerKind::MultiEdgeBearing ? std::string_view("central_relative_pose")
                                                                              : geometry::toString(pnp.solver))
            << " pnp_seed=" << (metric ? settings.pnp_seed : std::uint64_t{2391})
            << " available=" << (init.available ? 1 : 0) << " cross_ambiguous=" << (init.ambiguous ? 1 : 0)
            << " input_tracks=" << init.input_tracks << " input_weighted_support=" << init.input_weighted_support
            << " support=" << init.support << " pnp_returned_pose_checked=" << (pnp.returned_pose_checked ? 1 : 0)
            << " pnp_ransac_mask_count=" << pnp.ransac_mask_count << " pnp_verified_count=" << pnp.verified_count
            << " pnp_retained_mask_count=" << pnp.retained_mask_count
            << " pnp_nonpositive_depth=" << pnp.nonpositive_depth << " pnp_nonfinite=" << pnp.nonfinite
            << " pnp_reprojection_outliers=" << pnp.reprojection_outliers << " pnp_gate_px=" << settings.pnp_gate_px
            << " pnp_min_inliers=" << settings.pnp_min_inliers << " pnp_gate_solver_units=" << pnp.gate_solver_units
            << " pnp_validation_seconds=" << pnp.validation_seconds << " pnp_iterations=" << pnp.iterations
            << " pnp_hypotheses=" << pnp.hypotheses
            << " pnp_refinement_attempted=" << (pnp.refinement_attempted ? 1 : 0)
            << " pnp_refinement_applied=" << (pnp.refinement_applied ? 1 : 0)
            << " pnp_backend_serialized=" << (pnp.backend_serialized ? 1 : 0)
            << " pnp_refinement_deferred_to_bundle=" << (pnp.refinement_deferred_to_bundle ? 1 : 0)
            << " pnp_rng_owned=" << (pnp.rng_owned ? 1 : 0) << " pnp_rng_seed=" << pnp.rng_seed
            << " pnp_rng_final_state=" << pnp.rng_final_state << " pnp_sample_ordered_hash=" << pnp.sample_ordered_hash
            << " pnp_workers=" << pnp.workers << " pnp_batch_size=" << pnp.batch_size << " pnp_batches=" << pnp.batches
            << " pnp_serial_prefix_iterations=" << pnp.serial_prefix_iterations
            << " pnp_parallel_activation_remaining_iterations=" << pnp.parallel_activation_remaining_iterations
            << " pnp_minimum_parallel_remaining_iterations=" << pnp.minimum_parallel_remaining_iterations
            << " pnp_parallel_execution_used=" << (pnp.parallel_execution_used ? 1 : 0)
            << " pnp_owned_epnp_opencv_eigen_mtm=" << (pnp.owned_epnp_opencv_eigen_mtm ? 1 : 0)
            << " pnp_owned_epnp_source_rechecks=" << pnp.owned_epnp_source_rechecks
            << " pnp_speculative_iterations_executed=" << pnp.speculative_iterations_executed
            << " pnp_speculative_iterations_discarded=" << pnp.speculative_iterations_discarded
            << " pnp_hypothesis_cumulative_seconds=" << pnp.hypothesis_cumulative_seconds
            << " pnp_hypothesis_wall_seconds=" << pnp.hypothesis_wall_seconds
            << " pnp_solver_seconds=" << pnp.solver_seconds << " anchors=" << init.anchors
            << " rotation_cluster=" << init.rotation_cluster << " rotation_max_deg=" << init.rotation_max_deg
            << " line_median=" << init.line_median << " line_p95=" << init.line_p95
            << " line_scene_scale=" << init.anchor_baseline_median
            << " line_median_scene_ratio=" << init.line_median_scene_scale_ratio
            << " line_p95_scene_ratio=" << init.line_p95_scene_scale_ratio
            << " bearing_edge_jobs=" << init.bearing_job_count << " bearing_edge_workers=" << init.bearing_workers_used
            << " bearing_edge_cumulative_seconds=" << init.bearing_job_seconds_total
            << " bearing_edge_wall_seconds=" << init.bearing_parallel_seconds
            << " anchor_retriangulated_two_anchor_input=" << init.no_held_out
            << " anchor_retriangulated_two_anchor_accepted=" << init.accepted_without_held_out
            << " anchor_retriangulated_insufficient=" << init.too_few_observations
            << " anchor_retriangulated_triangulation_failed=" << init.dlt_failed
            << " anchor_retriangulated_low_angle=" << init.angle_too_small
            << " anchor_retriangulated_nonpositive_or_nonfinite=" << init.projection_failed
            << " anchor_retriangulated_held_out_rejected=" << init.held_out_error_too_large
            << " anchor_retriangulated_mean_rejected=" << init.mean_error_too_large
            << " anchor_retriangulated_max_rejected=" << init.max_error_too_large << " elapsed_seconds=" << init.seconds
            << " reason=" << init.reason << '\n';
    }
    const std::int32_t requested_threads = selection.bundle.solver_num_threads;
    for (std::size_t index = 0; index < bundle.proposals.size(); ++index) {
        const CameraInsertionBundleProposal& p = bundle.proposals[index];
        const double initial_per_factor =
            p.solver_factor_observations > 0 ? p.solver_initial_cost / p.solver_factor_observations : -1.0;
        SfmLogLine(out)
            << "[camera-insertion] candidate_proposal=" << candidate.image_id << " mini_group=" << mini_group
            << " proposal_index=" << index
            << " selected=" << (static_cast<std::int32_t>(index) == bundle.selected_proposal_index ? 1 : 0)
            << " initializer=" << toString(p.initializer) << " robust_cost_per_valid=" << p.robust_cost_per_valid
            << " solver_initial_cost=" << p.solver_initial_cost << " solver_final_cost=" << p.solver_final_cost
            << " factor_observations=" << p.factor_observations
            << " solver_factor_observations=" << p.solver_factor_observations << " solver_tracks=" << p.solver_tracks
            << " full_evidence_tracks=" << p.full_evidence_tracks
            << " solver_initial_cost_per_factor=" << initial_per_factor << " valid=" << p.valid
            << " behind=" << p.behind << " numerical=" << p.numerical << " points_at_infinity=" << p.points_at_infinity
            << " post_solve_retriangulation_failures=" << p.post_solve_retriangulation_failures
            << " existing_points_frozen=" << (p.existing_points_frozen ? 1 : 0)
            << " fixed_existing_cameras=" << p.fixed_existing_cameras
            << " fixed_calibration_groups=" << p.fixed_calibration_groups
            << " fixed_existing_points=" << p.fixed_existing_points << " variable_new_points=" << p.variable_new_points
            << " existing_point_max_movement=" << p.maximum_existing_point_movement
            << " solver_iterations=" << p.solver_iterations << " solver_threads=" << requested_threads << "->"
            << requested_threads << " linear_solver=SPARSE_SCHUR->SPARSE_SCHUR ordering_used=2"
            << " schur_structure=camera_points terminal_gradient_inf=0 terminal_step_norm=0"
            << " graph_build_seconds=" << p.graph_build_seconds << " solver_wall_seconds=" << p.solver_wall_seconds
            << " post_solve_seconds=0 ba_diagnostics_seconds=0 point_unpack_seconds=0"
            << " accepted_network_evaluation_seconds=0 full_evidence_evaluation_seconds=0 pose_information_seconds=0"
            << " solver_total_seconds=" << p.solver_wall_seconds
            << " solver_linear_seconds=0 solver_residual_seconds=0 solver_jacobian_seconds=0 solver_pre_seconds=0"
            << " solver_post_seconds=0 median_px=" << p.median_px << " p95_px=" << p.p95_px
            << " accepted_network_tracks=" << p.accepted_network_tracks
            << " accepted_network_valid=" << p.accepted_network_valid
            << " accepted_network_inliers=" << p.accepted_network_inliers
            << " accepted_network_inlier_ratio=" << p.accepted_network_inlier_ratio
            << " accepted_network_truncated_cost=" << p.accepted_network_truncated_cost
            << " accepted_network_median_px=" << p.accepted_network_median_px
            << " accepted_network_p95_px=" << p.accepted_network_p95_px
            << " candidate_baseline_median=" << p.candidate_baseline_median << " elapsed_seconds=" << p.elapsed_seconds
            << " rank=" << p.pose_info_rank << " weakest_information=" << p.pose_info_eigenvalues[0] << '\n';
    }
}

void clearPendingInsertion(IncrementalSfmEngineState& state) {
    state.pending_insertion_focal_group.reset();
    state.pending_committable_points.clear();
    state.pending_insertion_evidence = CameraInsertionEvidence{};
}

RegistrationResult registerCameraUnified(IncrementalSfmEngineState& state,
                                         const RegistrationOptions& options,
                                         const std::vector<TriangulatedPoint>& information,
                                         const std::size_t information_count_before,
                                         const std::vector<TrackPoint>& pnp_good_points,
                                         const std::vector<std::int32_t>& attempt_candidates) {
    const Clock::time_point start = Clock::now();
    const IncrementalSfmEngineConfig& config = state.config;
    const CameraInsertionSelectionConfig selection = engineCameraInsertionSelectionConfig(config, options);

    // The insertion stands on the points PnP screening kept: track id and
    // position, nothing else of a point.
    std::vector<TriangulatedPoint> existing;
    existing.reserve(pnp_good_points.size());
    for (const TrackPoint& good : pnp_good_points) {
        TriangulatedPoint& point = existing.emplace_back();
        point.track_id = good.track_id;
        point.xyz = good.position;
    }
    const ExistingPointTrackAdmission admission =
        admitExistingPointTracks(state, information, information_count_before, existing, config.dense_insertion_exclusion);

    KESTRIVAN_ENGINE_RASSERT(state.active_tracks != nullptr);
    const FocalPolicyInsertionContext context{
        config,
        state.latest_complete_ba_report.has_value(),
        state.round,
        attempt_candidates,
        state.registered_cams,
        existing,
        *state.active_tracks,
        state.keypoints,
        state.insertion_calibrations,
        state.track_observation_index.track_indices_by_image.empty() ? nullptr : &state.track_observation_index,
        admission.exclusion};
    UnifiedInsertionAttempt attempt =
        runUnifiedCameraInsertionAttempt(context, selection, config.camera_insertion_anchor_retriangulated_fallback, start);
    const CameraInsertionSelectionResult& insertion = attempt.outcome.insertion;
    state.pending_insertion_focal_group = attempt.outcome.winning_group_calibration;
    state.pending_committable_points = insertion.committable_points;
    if (attempt.selected_evidence.has_value()) {
        state.pending_insertion_evidence = std::move(*attempt.selected_evidence);
    }

    const std::int32_t mini_group = config.camera_insertion_mini_group;
    for (const CameraInsertionCandidate& candidate : insertion.candidates) {
        if (candidate.initializer_screened) {
            writeUnifiedInsertionCandidateLines(std::cerr, candidate, selection, mini_group);
        }
    }

    const bool incidence_index = context.track_observation_index != nullptr;
    SfmLogLine(std::cerr)
        << "[camera-insertion] mode=unified_bundle mini_group=" << mini_group
        << " candidates=" << insertion.candidates.size()
        << " evidence_screened_candidates=" << insertion.evidence_screened_candidates
        << " valid_evidence_candidates=" << insertion.valid_evidence_candidates
        << " initializer_candidates=" << insertion.initializer_candidates
        << " bundle_candidates=" << insertion.bundle_candidates
        << " maximum_initializer_candidates=" << selection.maximum_initializer_candidates
        << " maximum_bundle_candidates=" << selection.maximum_shortlisted_candidates
        << " primary_initializer_candidates=" << selection.primary_initializer_candidate_count
        << " candidate_cost_ratio_max=" << selection.maximum_shortlisted_candidate_cost_ratio
        << " baseline_expansion_ratio_min=" << selection.minimum_primary_baseline_expansion_ratio
        << " terminal_gross_cost_limit=" << terminalGrossCostLimit(selection)
        << " cross_initializer_pnp_ratio_min=" << selection.initializer.minimum_cross_initializer_pnp_inlier_ratio
        << " cross_initializer_line_median_scene_ratio_max="
        << selection.initializer.maximum_cross_initializer_line_median_scene_scale_ratio
        << " total_thread_budget=" << insertion.total_thread_budget
        << " ba_total_thread_budget=" << insertion.ba_total_thread_budget
        << " maximum_ba_solver_threads=" << insertion.maximum_ba_solver_threads
        << " evidence_workers=" << insertion.evidence_workers << " initializer_workers=" << insertion.initializer_workers
        << " bundle_workers=" << insertion.bundle_worker_count
        << " bundle_solver_threads_per_job=" << insertion.bundle_solver_threads_per_job
        << " persistent_track_incidence_index=" << (incidence_index ? 1 : 0)
        << " shared_existing_point_index=1 pnp_existing_point_policy=accepted_network_good_tracks"
        << " existing_point_track_admission="
        << (config.exclude_pnp_rejected_existing_tracks_from_insertion ? "exclude_pnp_rejected_from_common_bundle"
                                                                       : "v4_raw_track_compatibility")
        << " large_graph_hint_minimum_tracks=" << selection.bundle.large_graph_hint_minimum_tracks
        << " large_graph_hint_freeze_existing_points="
        << (selection.bundle.large_graph_hint_freeze_existing_points ? 1 : 0)
        << " optimization_track_limit=" << selection.bundle.optimization_track_limit
        << " optimization_sampling=spatial_grid_round_robin full_evidence_post_gate=1"
        << " pose_information_track_limit=" << selection.bundle.pose_information_track_limit
        << " pose_information_sampling=spatial_grid_round_robin"
        << " pnp_existing_points_input=" << information.size()
        << " pnp_existing_points_stale_excluded=" << information_count_before - information.size()
        << " pnp_existing_points_validated=" << pnp_good_points.size()
        << " selected=" << (insertion.success ? insertion.selected_image_id : -1)
        << " committable_points=" << insertion.committable_points.size() << " valid_ratio_min=" << kValidRatioMin
        << " behind_ratio_max=" << kBehindRatioMax << " numerical_ratio_max=" << kNumericalRatioMax
        << " median_gate_px=" << selection.bundle.maximum_residual_median_px
        << " evidence_seconds=" << insertion.evidence_seconds
        << " evidence_index_seconds=" << insertion.evidence_index_seconds
        << " evidence_cheap_score_seconds=" << insertion.evidence_cheap_score_seconds
        << " evidence_full_build_seconds=" << insertion.evidence_full_build_seconds
        << " evidence_timing=contiguous_wall_partition cheap_image_lookup="
        << (selection.dense_cheap_evidence_image_lookup ? "dense_prefix_sparse_fallback" : "hash_reference")
        << " cheap_image_lookup_slots=" << insertion.cheap_image_lookup_slots
        << " cheap_image_lookup_verify=" << (selection.verify_dense_cheap_evidence_image_lookup ? 1 : 0)
        << " cheap_connectivity=" << (insertion.cheap_connectivity_bitset ? "candidate_slot_bitset" : "hash_reference")
        << " cheap_connectivity_verify=" << (selection.verify_bitset_cheap_evidence_connectivity ? 1 : 0)
        << " cheap_evidence_workers=" << insertion.cheap_evidence_workers_used
        << " cheap_min_worker_seconds=" << insertion.cheap_min_worker_seconds
        << " cheap_max_worker_seconds=" << insertion.cheap_max_worker_seconds
        << " initializer_seconds=" << insertion.initializer_seconds << " bundle_seconds=" << insertion.bundle_seconds
        << " reason=" << insertion.reason << " elapsed_seconds=" << attempt.registration.elapsed_seconds << '\n';
    // The exclusion storage lives for this attempt only.
    state.insertion_excluded_track_ids.clear();
    state.insertion_excluded_track_ids.shrink_to_fit();
    state.insertion_excluded_track_mask.clear();
    state.insertion_excluded_track_mask.shrink_to_fit();
    return std::move(attempt.registration);
}

void runInsertionEvidenceProbe(const IncrementalSfmEngineState& state, EngineRegistrationOutcome& outcome) {
    const IncrementalSfmEngineConfig& config = state.config;
    const std::int32_t image = outcome.image_id;
    if (!config.insertion_evidence_probe || !outcome.success || image < 0 ||
        (config.insertion_evidence_probe_image_id >= 0 && config.insertion_evidence_probe_image_id != image)) {
        return;
    }
    KESTRIVAN_ENGINE_RASSERT(state.active_tracks != nullptr);
    std::size_t before = 0;
    const std::vector<TriangulatedPoint> information = [&state, &before] {
        // The information view without its line: the probe only observes.
        std::vector<TriangulatedPoint> points = state.points_3d_reg;
        before = points.size();
        if (!state.config.use_retained_points_after_failed_retriangulation && !state.stale_track_ids.empty()) {
            std::erase_if(points, [&state](const TriangulatedPoint& p) { return state.stale_track_ids.contains(p.track_id); });
        }
        return points;
    }();
    CameraInsertionEvidence evidence = buildCameraInsertionEvidenceWithPointIndex(
        image, state.registered_cams, information, *state.active_tracks, state.keypoints, state.insertion_calibrations,
        nullptr, nullptr, CameraInsertionTrackExclusion{});

    // Default selection settings with the round's PnP gate of 4 px.
    CameraInsertionSelectionConfig defaults;
    const std::vector<CameraInsertionInitializer> initializers =
        generateCameraInsertionInitializers(evidence, state.registered_cams, state.insertion_calibrations,
                                            defaults.initializer);
    SfmLogLine(std::cerr) << "[camera-insertion-shadow] candidate=" << image
                          << " evidence_valid=" << (evidence.valid ? 1 : 0) << " tracks=" << evidence.tracks.size()
                          << " existing_points=" << evidence.existing_points << " anchors=" << evidence.anchor_cameras
                          << " grid_cells=" << evidence.grid_cells << " rejection=" << evidence.reason
                          << " accepted_geometry_unchanged=1\n";
    for (const CameraInsertionInitializer& init : initializers) {
        SfmLogLine(std::cerr) << "[camera-insertion-shadow] candidate=" << image << " initializer=" << toString(init.kind)
                              << " available=" << (init.available ? 1 : 0) << " input_tracks=" << init.input_tracks
                              << " input_weighted_support=" << init.input_weighted_support
                              << " support=" << init.support << " anchors=" << init.anchors
                              << " rotation_cluster=" << init.rotation_cluster
                              << " rotation_max_deg=" << init.rotation_max_deg << " line_median=" << init.line_median
                              << " line_p95=" << init.line_p95 << " center=" << bracketed(init.center)
                              << " reason=" << init.reason << " accepted_geometry_unchanged=1\n";
    }

    CameraInsertionCandidate evaluation;
    evaluation.image_id = image;
    evaluation.evidence = evidence;
    evaluation.initializers = initializers;
    if (config.insertion_evidence_probe_bundle && evidence.valid) {
        const CameraInsertionBundleConfig bundle = insertionBundleConfig(config, 30, 4.0);
        evaluation.bundle = refineCameraInsertionInitializers(evidence, initializers, state.registered_cams,
                                                              state.insertion_calibrations, bundle);
        const CameraInsertionBundleResult& refined = evaluation.bundle;
        SfmLogLine(std::cerr) << "[camera-insertion-shadow] candidate=" << image
                              << " bundle_proposals=" << refined.proposals.size()
                              << " selected=" << refined.selected_proposal_index
                              << " selection_reason=" << refined.reason << " accepted_geometry_unchanged=1\n";
        for (std::size_t index = 0; index < refined.proposals.size(); ++index) {
            const CameraInsertionBundleProposal& p = refined.proposals[index];
            SfmLogLine(std::cerr) << "[camera-insertion-shadow] candidate=" << image << " refined_index=" << index
                                  << " initializer=" << toString(p.initializer) << " solved=" << (p.solved ? 1 : 0)
                                  << " factors=" << p.factor_observations << " valid=" << p.valid
                                  << " behind=" << p.behind << " numerical=" << p.numerical
                                  << " cost=" << p.solver_initial_cost << "->" << p.solver_final_cost
                                  << " robust_cost_per_valid=" << p.robust_cost_per_valid
                                  << " residual_median=" << p.median_px << " residual_p95=" << p.p95_px
                                  << " pose_info_rank=" << p.pose_info_rank
                                  << " pose_info_condition=" << p.pose_info_condition
                                  << " pose_info_tracks=" << p.pose_info_tracks
                                  << " pose_info_eigenvalues=" << bracketed(p.pose_info_eigenvalues)
                                  << " pose=" << bracketed(p.pose) << " elapsed_seconds=" << p.elapsed_seconds
                                  << " reason=" << p.reason << " accepted_geometry_unchanged=1\n";
        }
    }
    outcome.insertion_probe_ran = true;
    outcome.insertion_probe_image_id = image;
    outcome.insertion_probe_reason = evidence.reason;
    outcome.insertion_probe_evidence.push_back(std::move(evidence));
    outcome.insertion_probe_evaluations.push_back(std::move(evaluation));
}

}  // namespace kestrivan::algorithms::sfm
