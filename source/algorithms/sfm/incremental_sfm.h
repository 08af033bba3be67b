#pragma once

// The caller-facing configuration of one incremental reconstruction, the
// standard execution profile it usually starts from, and the derivation of
// the engine's settings from it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/incremental_final_ba_report.h"
#include "algorithms/sfm/incremental_sfm_engine.h"
#include "algorithms/sfm/incremental_sfm_engine_config.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// The neutral defaults are those of a default engine configuration; the
// execution profile below sets every field to its standard value.
struct IncrementalSfmConfig {
    std::int32_t complete_ba_backend = 0;  // 0 "ceres", 1 "native"
    // 0 "sparse_schur", 1 "dense_schur", 2 "iterative_schur", 3 "dense_qr".
    std::int32_t complete_ba_solver = 0;
    std::int32_t complete_ba_dense_schur_maximum_independent_cameras = 0;  // >= 0
    std::int32_t complete_ba_solver_parameter = 0;
    bool complete_ba_solver_flag = false;
    std::int32_t complete_ba_geometry_max_iterations = 1;            // > 0
    std::int32_t complete_ba_intrinsics_max_iterations = 1;          // > 0
    std::int32_t complete_ba_focal_continuation_max_iterations = 1;  // > 0
    bool final_ba_mandatory = false;
    IntrinsicsFreeMask required_intrinsics = defaultIntrinsicsFreeMask();
    bool first_complete_ba_focal_only_then_core8 = false;
    bool every_complete_ba_focal_only_then_core8 = false;
    bool focal_only_new_groups_since_latest_complete_ba = false;
    bool focal_only_fix_previous_complete_ba_cameras = false;
    bool focal_only_fix_previous_complete_ba_points = false;
    IncrementalBaSolveCallback final_ba_callback;
    IncrementalSfmLineObserver engine_callback;
    // Observers of the growing reconstruction, called after each accepted
    // step from the engine's thread.
    std::function<void(std::size_t registered_cameras)> progress_callback;
    std::function<void(const std::vector<RegisteredCamera>&, const std::vector<TriangulatedPoint>&,
                       const CameraInsertionCalibrationState&)>
        snapshot_callback;
    bool final_ba_flag = false;
    IncrementalAdmissionProfile admission_profile = IncrementalAdmissionProfile::ProductionTriggs;
    CameraInsertionMode camera_insertion_mode = CameraInsertionMode::LegacyPnp;
    bool camera_insertion_dense_cheap_evidence_image_lookup = false;
    bool camera_insertion_bitset_cheap_evidence_connectivity = false;
    std::int32_t camera_insertion_cheap_evidence_workers = 1;          // > 0
    std::int32_t camera_insertion_maximum_initializer_candidates = 1;  // > 0
    std::int32_t camera_insertion_maximum_bundle_candidates = 1;       // > 0
    std::int32_t camera_insertion_bundle_max_iterations = 1;           // > 0
    bool camera_insertion_focal_sweep = false;
    // The initial calibration state counts as an established focal reference.
    bool initial_state_declared_established = false;
    std::vector<std::int32_t> camera_insertion_focal_sweep_excluded_group_ids;  // ascending, unique
    std::uint64_t large_graph_hint_minimum_tracks = 0;
    std::uint64_t large_graph_hint_optimization_tracks = 0;
    std::uint64_t large_graph_hint_pose_information_tracks = 0;
    bool large_graph_hint_freeze_existing_points = false;
    bool large_graph_hint_flag = false;
    IncrementalSfmLineObserver camera_insertion_callback;
    CameraInsertionAdaptiveBundleConfig camera_insertion_adaptive_bundle;
    CameraInsertionTemporalEvidence camera_insertion_temporal_evidence;  // shares the directory
    bool anchor_retriangulated_pnp = false;
    bool anchor_retriangulated_pnp_always = false;
    std::int32_t stall_recovery_full_ba_cycles = 0;  // >= 0
    std::int32_t stall_full_ba_minimum_camera_additions = 0;
    bool held_out_complete_ba = false;
    bool pre_growth_complete_ba = false;
    bool geometry_track_view_singleton_filter = false;
    FeatureTrackIdLayout track_id_layout = FeatureTrackIdLayout::DenseCanonical;
    bool engine_option_flag = false;
    bool use_retained_points_after_failed_retriangulation = false;
    bool ladder_like_pnp_good_point_filter = false;
    bool exclude_pnp_rejected_existing_tracks_from_insertion = false;
    std::int32_t total_thread_budget = 1;             // >= 1
    std::int32_t solver_threads = 1;                  // 1 .. total_thread_budget
    std::int32_t candidate_ba_solver_threads = 1;     // 1 .. total_thread_budget
    std::int32_t intermediate_ba_solver_threads = 0;  // >= 0; 0: solver_threads
    std::int32_t final_ba_solver_threads = 0;         // >= 0; 0: solver_threads
    std::int32_t target_projections_per_camera = 0;   // >= 0; 0: no observation budget
    BoundedTrackLifecycle bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;
    std::int32_t complete_ba_camera_interval = 0;                  // >= 0
    std::int32_t minimum_camera_additions_before_complete_ba = 0;  // >= 0
    std::int32_t maximum_remaining_images_before_final_ba = 0;     // >= 0
    std::vector<std::int32_t> allowed_image_ids;  // ascending, unique; empty means every image
    bool ladder_retriangulation = false;
    bool rig_capture_completion = false;
};

struct IncrementalSfmExecutionProfile {
    std::string_view name;  // static text
    IncrementalSfmConfig config;
};

// The standard configuration "standalone_quality_v5" for a total thread
// budget of at least 1.
IncrementalSfmExecutionProfile makeStandaloneQualityIncrementalSfmExecutionProfile(std::int32_t total_thread_budget);

// One incremental reconstruction's input: the dataset view (its data is
// only read) and the seed pair with its cameras and points.
struct IncrementalSfmInput {
    SfmDataset dataset;
    std::int32_t seed_image_a = -1;
    std::int32_t seed_image_b = -1;
    std::vector<RegisteredCamera> seed_cameras;  // at least 2
    std::vector<TriangulatedPoint> seed_points;  // at least 1
};

struct IncrementalSfmResult {
    bool success = false;
    std::string failure_reason;  // empty on success
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    std::vector<std::int32_t> stale_retained_track_ids;
    std::vector<std::int32_t> final_ba_verified_track_ids;
    SfmCalibrationState calibration_state;
    std::vector<CameraInsertionCalibrationGroup> calibration_groups;
    // Carried unchanged from the engine.
    std::vector<IncrementalFinalBaReport> periodic_complete_ba_reports;
    std::vector<IncrementalFinalBaReport> stall_recovery_complete_ba_reports;
    std::vector<IncrementalSfmStepDiagnostic> step_diagnostics;
    std::int32_t rounds = 0;
    bool final_ba_attempted = false;
    bool final_ba_applied = false;
    bool final_ba_reused_complete_state = false;
    bool final_ba_rolled_back = false;
    std::string final_ba_reason;
    bool final_rig_ba_required = false;
    bool final_rig_ba_applied = false;
    std::string final_rig_ba_reason = "NOT_REQUIRED";
    double final_ba_cost_before = -1.0;
    double final_ba_cost_after = -1.0;
    std::vector<std::string> warnings;
    std::vector<std::string> ba_summaries;
};

// Runs one reconstruction through the engine. A broken configuration or seed
// pair is a runtime check failure; a rejected dataset, an unsupported track
// lifecycle or a failed run come back as failure codes.
IncrementalSfmResult runIncrementalSfm(const IncrementalSfmInput& input, const IncrementalSfmConfig& config);

struct BoundedTrackLifecyclePolicy {
    bool valid = false;
    bool bounds_complete_ba_mutable_point_state = false;
    bool rejects_typed_rig_images = false;
    bool retains_wide_camera_insertion_point_evidence = false;
    bool restores_after_final_alignment = false;
    bool selected_points_only = false;
};
BoundedTrackLifecyclePolicy boundedTrackLifecyclePolicy(BoundedTrackLifecycle lifecycle) noexcept;

// A hash of the track set that depends neither on the order of the tracks
// nor on that of their observations.
std::uint64_t trackObservationCanonicalHash(const std::vector<FeatureTrack>& tracks);

namespace internal {

// The run on an already derived engine configuration.
IncrementalSfmResult runIncrementalSfmWithEngineConfig(IncrementalSfmInput input,
                                                       const IncrementalSfmEngineConfig& engine_config);

// Checks `config` (a broken one is a RuntimeAssertError) and writes it into
// `engine_config`, whose other fields are kept.
IncrementalSfmEngineConfig makeIncrementalSfmEngineConfig(const IncrementalSfmConfig& config,
                                                          IncrementalSfmEngineConfig engine_config);

}  // namespace internal

}  // namespace kestrivan::algorithms::sfm
