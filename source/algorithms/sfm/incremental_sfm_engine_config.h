#pragma once

// The settings record of one run of the incremental engine. The incremental
// SfM entry derives it from the caller's IncrementalSfmConfig; fields it
// does not set keep the defaults below, which are the engine's own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba_control_track_selector.h"
#include "algorithms/sfm/camera_insertion_modes.h"
#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/feature_track_lookup.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/held_out_acceptance.h"
#include "algorithms/sfm/incremental_camera_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_names.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/rig_bundle_adjustment.h"
#include "algorithms/sfm/rig_model.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// What the engine reports after each accepted step; the engine fills it.
struct IncrementalSfmStepDiagnostic {
    std::int32_t sequence = 0;
    std::int32_t round = 0;
    std::int32_t registration_phase = 0;
    std::string step_kind;  // "add_camera" or "rig_capture_propagated"
    std::int32_t image_id = -1;
    std::int32_t registered_cameras = 0;
    std::int32_t points_before = 0;
    std::int32_t points = 0;
    std::int32_t triangulated_points = 0;  // reported by the triangulation update
    std::int32_t correspondences = -1;
    std::int32_t inliers = -1;
    double inlier_ratio = -1.0;
    bool frame_camera_path = false;
    // The admission record of the camera's trial.
    bool would_reject_gauge = false;
    bool would_reject_cost = false;
    bool would_reject_behind = false;
    double behind_ratio = 0.0;
    bool would_reject_pose_delta = false;
    bool would_reject_pairwise = false;
    std::string reject_reason;
    std::int32_t pairwise_strong_edges = 0;
    std::int32_t pairwise_contradictions = 0;
    double pairwise_median_disagree = 0.0;
    double pairwise_max_disagree = 0.0;
    double pairwise_dispersion = 0.0;
    // Three local bundle adjustment metrics.
    double local_ba_initial_cost = 0.0;
    double local_ba_final_cost = 0.0;
    std::int32_t local_ba_observations = 0;
    std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::string pose_source;  // "independent_pnp" for registered cameras
    std::array<std::int32_t, 4> rig_values{-1, -1, -1, -1};
    std::string callback_text;  // what the step callback returned
    std::vector<std::int32_t> registered_image_ids;  // registration order
    std::vector<RegistrationAttempt> registration_attempts;
};

// Called after each accepted step; the returned text is kept in the
// step's diagnostic.
using IncrementalSfmStepCallback =
    std::function<std::string(const IncrementalSfmStepDiagnostic&, const std::vector<RegisteredCamera>&,
                              const std::vector<TriangulatedPoint>&, const CameraInsertionCalibrationState&)>;

// What the complete-state observer receives before (phase 0) and after
// (phase 1) each complete bundle adjustment.
struct CompleteStateTransactionDiagnostic {
    std::int32_t sequence = 0;
    std::int32_t phase = 0;
    CompleteBaTrigger trigger = CompleteBaTrigger::Final;
    std::int32_t accepted_camera_additions = 0;
    std::int32_t configured_camera_interval = 0;
    bool attempted = false;
    bool applied = false;
    std::string state;  // "BEFORE_TRANSACTION" before
    std::unordered_set<std::int32_t> fixed_camera_ids;
    std::unordered_set<std::int32_t> fixed_point_track_ids;
};

// Sees the registered cameras, points and calibrations as they stand; its
// result is not used.
using CompleteStateObserver =
    std::function<void(const CompleteStateTransactionDiagnostic&, const std::vector<RegisteredCamera>&,
                       const std::vector<TriangulatedPoint>&, const CameraInsertionCalibrationState&)>;

// Called after every solve of a complete or final bundle adjustment; the
// staged adjustment receives it unchanged.
using IncrementalBaSolveCallback = decltype(StagedBaConfig::solve_observer);

// Optional observers of the engine and of camera insertion, handed their
// diagnostic lines.
using IncrementalSfmLineObserver = std::function<void(const std::string&)>;

// The solver choice of the complete and final bundle adjustments.
struct IncrementalBaSolverSettings {
    std::int32_t complete_ba_backend = 0;  // ba::BaBackendKind
    std::int32_t complete_ba_solver = 0;   // ba::BaLinearSolverKind
    std::int32_t final_ba_solver_threads = 1;
};

// The settings of the complete and final bundle adjustments.
struct IncrementalFinalBaConfig {
    // Off: every complete adjustment is skipped and reported as such.
    bool enabled = true;
    IncrementalBaSolveCallback final_ba_callback;
    std::int32_t complete_ba_backend = 0;  // ba::BaBackendKind
    std::int32_t complete_ba_solver = 0;   // ba::BaLinearSolverKind
    std::int32_t complete_ba_solver_parameter = 0;
    bool complete_ba_solver_flag = false;
    // Dense Schur is kept up to this many independent cameras; 0 disables it.
    std::int32_t dense_schur_maximum_independent_cameras = 0;
    std::int32_t complete_ba_geometry_max_iterations = 1;
    std::int32_t complete_ba_intrinsics_max_iterations = 1;
    std::int32_t complete_ba_focal_continuation_max_iterations = 1;
    std::int32_t final_ba_solver_threads = 1;
    bool focal_only_before_required_intrinsics = false;
    // Held-out acceptance of the final adjustment.
    bool held_out_complete_ba = false;
    std::uint64_t held_out_seed = 2391;
    std::int32_t held_out_partition_stride = 4;
    std::int32_t minimum_held_out_tracks = 12;
    double held_out_strong_p95_ratio = 0.95;
    double held_out_strong_p95_max_median_ratio = 1.02;

    FinalBaIntrinsicsPolicy requested_policy = FinalBaIntrinsicsPolicy::Core8;
    // Free intrinsics of every group under core8; at least one flag set.
    IntrinsicsFreeMask required_intrinsics = defaultIntrinsicsFreeMask();
    // Per-group override of `required_intrinsics`; when not empty, every
    // group the cameras use must have an entry.
    std::map<std::int32_t, IntrinsicsFreeMask> explicit_group_free_masks;
    // Projection cap per camera of the control track selection; 0 turns
    // the selection off.
    std::int32_t target_projections_per_camera = 0;
    BaControlTrackRanking control_track_ranking = BaControlTrackRanking::Scale;
    BoundedTrackLifecycle bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;
    double initial_gate_px = 100.0;
    double huber_delta_px = 3.0;
    // Effective for the final adjustment only.
    bool post_ba_three_sigma_refit = false;
    bool select_core8_against_fixed = false;
    // Filled by the complete-state dispatch: the groups that get a
    // focal-only stage first, and the cameras and points held fixed.
    std::unordered_set<std::int32_t> focal_only_group_ids;
    std::unordered_set<std::int32_t> fixed_camera_ids;
    std::unordered_set<std::int32_t> fixed_point_track_ids;
    bool explicit_masks_proof_only = false;
    HeldOutAcceptanceThresholds held_out_thresholds;
};

struct IncrementalSfmEngineConfig {
    // Threads.
    std::size_t total_thread_budget = 1;
    std::size_t ba_total_thread_budget = 1;
    std::int32_t maximum_ba_solver_threads = 1;
    std::int32_t intermediate_ba_solver_num_threads = 1;
    std::int32_t camera_insertion_maximum_metric_pnp_workers = 1;

    // Seed and images.
    std::int32_t seed_image_a = -1;
    std::int32_t seed_image_b = -1;
    const RigModel* rig_model = nullptr;
    std::vector<std::int32_t> allowed_image_ids;  // ascending, unique; empty means every image
    // Rig-aware growth: capture completion, activation at the progress fixed
    // point and the rig final contract.
    bool rig_capture_completion = false;
    // Skips the rig lifecycle after each accepted camera.
    bool skip_per_addition_capture_lifecycle = false;
    // The rig adjustments' settings; the rig lifecycle replaces the thread
    // count, the control selection, the retained-points switch and the
    // calibration policy per call.
    RigBundleAdjustmentConfig rig_bundle_adjustment;
    // Proof runs: images offered as forced candidates, first unregistered first.
    std::vector<std::int32_t> proof_forced_camera_image_ids;

    // Tracks.
    FeatureTrackIdLayout track_id_layout = FeatureTrackIdLayout::DenseCanonical;
    // Drops tracks of one observation from the working set.
    bool geometry_track_view_singleton_filter = false;
    // Proof runs: tracks promoted during growth; non-empty switches online
    // track reactivation on (needs dense canonical track ids).
    std::vector<FeatureTrack> proof_online_track_reactivation_candidates;
    // Seed points already stale when growth starts; ascending, unique, each a
    // seed point's track id.
    std::vector<std::int32_t> initial_stale_retained_point_track_ids;
    std::int32_t proof_online_track_reactivation_minimum_registered_observations = 4;

    // Registration and admission.
    IncrementalAdmissionProfile admission_profile = IncrementalAdmissionProfile::ProductionTriggs;
    geometry::PnpSolver pnp_solver = geometry::PnpSolver::OpenCvCurrent;
    geometry::PnpSolver camera_insertion_metric_pnp_solver = geometry::PnpSolver::OpenCvCurrent;
    // The admission cost baseline at the start and the factor over it that
    // counts as a cost spike.
    double admission_initial_baseline_cost = 0.0;
    double admission_cost_spike_ratio = 3.0;
    bool ladder_like_pnp_good_point_filter = false;
    bool ladder_retriangulation = false;
    bool anchor_retriangulated_pnp = false;
    bool anchor_retriangulated_pnp_always = false;
    IncrementalSfmLineObserver engine_callback;
    bool engine_option_flag = false;

    // Camera insertion.
    CameraInsertionMode camera_insertion_mode = CameraInsertionMode::LegacyPnp;
    CameraInsertionCalibrationState camera_insertion_calibrations;
    bool camera_insertion_dense_cheap_evidence_image_lookup = false;
    bool camera_insertion_bitset_cheap_evidence_connectivity = false;
    std::size_t camera_insertion_cheap_evidence_workers = 1;
    std::int32_t camera_insertion_maximum_initializer_candidates = 1;
    std::int32_t camera_insertion_maximum_bundle_candidates = 1;
    std::int32_t camera_insertion_bundle_max_iterations = 1;
    bool camera_insertion_focal_sweep = false;
    bool initial_state_declared_established = false;
    std::vector<std::int32_t> camera_insertion_focal_sweep_excluded_group_ids;  // ascending, unique
    std::uint64_t large_graph_hint_minimum_tracks = 0;
    std::uint64_t large_graph_hint_optimization_tracks = 0;
    std::uint64_t large_graph_hint_pose_information_tracks = 0;
    bool large_graph_hint_freeze_existing_points = false;
    bool large_graph_hint_flag = false;
    IncrementalSfmLineObserver camera_insertion_callback;
    CameraInsertionAdaptiveBundleConfig camera_insertion_adaptive_bundle;
    CameraInsertionTemporalEvidence camera_insertion_temporal_evidence;
    bool exclude_pnp_rejected_existing_tracks_from_insertion = false;
    // The exclusion as a dense byte mask even where sorted ids would serve.
    bool dense_insertion_exclusion = false;
    // A failed unified attempt is repeated once with the anchor-retriangulated
    // initializer switched on.
    bool camera_insertion_anchor_retriangulated_fallback = false;
    std::uint64_t camera_insertion_metric_pnp_seed = 2391;
    // Configured mini-group id the insertion lines carry (-1: none).
    std::int32_t camera_insertion_mini_group = -1;
    // The trial of a unified insertion adjusts the neighbourhood of the new
    // camera as a grouped adjustment, optionally guarded by an anchor
    // transaction (held-out tracks of the anchors must not get worse).
    bool camera_insertion_neighborhood_ba = false;
    bool camera_insertion_core8_intrinsics = false;
    bool camera_insertion_anchor_transaction = false;
    bool camera_insertion_freeze_existing_anchors = false;
    // Writes the geometry audit of one fixed trial (diagnostics only).
    bool camera_insertion_geometry_audit = false;
    // Observation only: after a registration, evaluate the registered image
    // as an insertion candidate (and, with the bundle switch, refine its
    // initializers) and write the shadow lines; -1 probes every image.
    bool insertion_evidence_probe = false;
    std::int32_t insertion_evidence_probe_image_id = -1;
    bool insertion_evidence_probe_bundle = false;

    // Complete and final bundle adjustment.
    IncrementalFinalBaConfig final_ba;
    IncrementalBaSolverSettings bundle_adjustment;
    bool final_ba_mandatory = false;
    bool final_ba_flag = false;
    IntrinsicsFreeMask required_intrinsics = defaultIntrinsicsFreeMask();
    FinalBaIntrinsicsPolicy final_ba_intrinsics_policy = FinalBaIntrinsicsPolicy::Core8;
    bool first_complete_ba_focal_only_then_core8 = false;
    bool focal_only_new_groups_since_latest_complete_ba = false;
    bool focal_only_fix_previous_complete_ba_cameras = false;
    bool focal_only_fix_previous_complete_ba_points = false;
    bool pre_growth_complete_ba = false;
    std::int32_t periodic_full_ba_camera_interval = 0;
    std::int32_t periodic_full_ba_minimum_additions = 0;
    std::int32_t periodic_full_ba_max_remaining_images = 0;
    std::int32_t stall_recovery_full_ba_cycles = 0;
    std::int32_t stall_full_ba_minimum_camera_additions = 0;
    bool use_retained_points_after_failed_retriangulation = false;
    std::int32_t target_projections_per_camera = 0;  // 0: no observation budget
    BoundedTrackLifecycle bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;
    // The residual gate of the first complete adjustment, pixels.
    double complete_ba_initial_reprojection_gate_px = 100.0;

    // The intermediate stable observation consensus after each applied
    // complete adjustment; excludes the two switches below it.
    bool stable_consensus_after_each_accepted_complete_ba = false;
    bool diagnostic_skip_final_tie_point_filter = false;

    // Observers.
    IncrementalSfmStepCallback step_callback;
    // Called before and after every complete bundle adjustment.
    CompleteStateObserver complete_state_observer;
    // After every registration step of the round loop.
    std::function<void(const RegistrationStepDiagnostic&)> registration_diagnostic_observer;
    // Proof runs: replaces the registered pose of an image (image id,
    // registered cameras) -> camera of that image, or nothing.
    std::function<std::optional<RegisteredCamera>(std::int32_t, const std::vector<RegisteredCamera>&)>
        proof_camera_pose_override;

    // Starting values of the run counters, for runs that continue another.
    std::int32_t initial_complete_ba_count = 0;
    std::int32_t initial_step_diagnostic_sequence = 0;
    std::int32_t initial_registration_step_sequence = 0;
};

}  // namespace kestrivan::algorithms::sfm
