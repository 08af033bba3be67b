#pragma once

// The records that camera insertion passes between its stages: the
// calibration state it works on, its configurations, the track exclusion and
// observation index it receives, the evidence of one candidate image, the
// pose initializers of a candidate, their common bundle proposals and the
// per-candidate and whole-selection results.
//
// Poses follow the registered-camera convention: a unit quaternion
// (w, x, y, z) of the camera-to-world rotation R, then the camera centre C; a
// world point X has camera coordinates R^T (X - C).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/camera_insertion_modes.h"
#include "algorithms/sfm/camera_insertion_track_exclusion.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_moment_directory.h"
#include "algorithms/sfm/triangulated_point.h"
#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm {

struct CameraInsertionCalibrationGroup {
    std::int32_t id = 0;
    MetashapeFrameCalibration calibration;  // principal point from the top-left corner
    IntrinsicsFreeMask free{};
};

// Group ids are unique (the source state guarantees it); lookups take the
// first match.
struct CameraInsertionCalibrationState {
    std::vector<CameraInsertionCalibrationGroup> groups;
    std::unordered_map<std::int32_t, std::int32_t> group_by_image;  // image id -> group id
};

// Per image id, the indices of the tracks that observe it.
struct TrackObservationIndex {
    std::vector<std::vector<std::uint64_t>> track_indices_by_image;
};

// An observation of an evidence track in a registered (anchor) image.
struct CameraInsertionAnchorObservation {
    std::int32_t image_id = 0;
    std::uint64_t keypoint_index = 0;
    std::array<double, 2> pixel{0.0, 0.0};
    std::array<double, 2> normalized{0.0, 0.0};
    std::array<double, 3> bearing{0.0, 0.0, 1.0};  // unit
};

struct CameraInsertionEvidenceTrack {
    std::int32_t track_id = 0;
    CorrespondenceEvidence evidence;
    std::uint64_t keypoint_index = 0;  // the candidate image's keypoint
    std::array<double, 2> pixel{0.0, 0.0};
    std::array<double, 2> normalized{0.0, 0.0};
    std::array<double, 3> bearing{0.0, 0.0, 1.0};  // unit
    bool has_point = false;
    std::array<double, 3> point{0.0, 0.0, 0.0};  // existing triangulated point
    std::vector<CameraInsertionAnchorObservation> anchors;  // ascending image id
};

// The evidence of one candidate image.
struct CameraInsertionEvidence {
    bool valid = false;
    std::int32_t candidate_image_id = -1;
    std::string reason;  // failure code when not valid
    std::vector<CameraInsertionEvidenceTrack> tracks;  // ascending track id
    std::int32_t existing_points = 0;           // tracks with a triangulated point
    std::int32_t admission_excluded_tracks = 0; // tracks the exclusion rejected
    std::int32_t anchor_cameras = 0;            // distinct registered anchor images
    std::int32_t grid_cells = 0;                // occupied cells of a 6 x 6 grid
};

// Counters of the strict anchor triangulation, zeroed per initializer run.
struct StrictAnchorTriangulationCounters {
    std::int32_t attempts = 0;
    std::int32_t no_held_out = 0;
    std::int32_t accepted_without_held_out = 0;
    std::int32_t too_few_observations = 0;
    std::int32_t dlt_failed = 0;
    std::int32_t angle_too_small = 0;
    std::int32_t projection_failed = 0;
    std::int32_t held_out_error_too_large = 0;
    std::int32_t mean_error_too_large = 0;
    std::int32_t max_error_too_large = 0;
    std::int32_t accepted = 0;
};

// One pose initializer of a candidate.
struct CameraInsertionInitializer {
    CameraInsertionInitializerKind kind = CameraInsertionInitializerKind::MetricPnp;
    bool available = false;
    bool ambiguous = false;  // set with "AVAILABLE_CROSS_INITIALIZER_AMBIGUOUS_WEAK_PNP_AND_CENTER"
    std::string reason;      // "AVAILABLE", a failure code, or the evidence's reason
    std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};  // camera-to-world quaternion
    std::array<double, 3> center{0.0, 0.0, 0.0};
    // Metric: PnP inputs; bearing: evidence tracks; anchor-retriangulated: tracks tried.
    std::int32_t input_tracks = 0;
    double input_weighted_support = 0.0;
    std::int32_t support = 0;
    // What the PnP layer reported (solver, counts, statistics, timings).
    geometry::PnpSolverResult pnp_diagnostics;
    std::int32_t anchors = 0;
    std::int32_t rotation_cluster = 0;
    double rotation_max_deg = -1.0;
    double line_median = -1.0;
    double line_p95 = -1.0;
    double anchor_baseline_median = -1.0;
    double line_median_scene_scale_ratio = -1.0;
    double line_p95_scene_scale_ratio = -1.0;
    std::int32_t no_held_out = 0;
    std::int32_t accepted_without_held_out = 0;
    std::int32_t too_few_observations = 0;
    std::int32_t dlt_failed = 0;
    std::int32_t angle_too_small = 0;
    std::int32_t projection_failed = 0;
    std::int32_t held_out_error_too_large = 0;
    std::int32_t mean_error_too_large = 0;
    std::int32_t max_error_too_large = 0;
    std::int32_t bearing_job_count = 0;
    std::int32_t bearing_workers_used = 1;
    double bearing_job_seconds_total = 0.0;  // steady clock
    double bearing_parallel_seconds = 0.0;
    double seconds = 0.0;
};

// One anchor camera's relative-pose solution in the multi-edge bearing
// initializer: the candidate's rotation it implies and the line from the
// anchor centre towards the candidate. Written only by its own job.
struct BearingAnchorSlot {
    std::int32_t anchor_image_id = -1;
    std::int32_t support = 0;  // also the line's multiplicity in the centre intersection
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // camera-to-world, row-major
    std::array<double, 3> anchor_center{0.0, 0.0, 0.0};
    std::array<double, 3> direction{0.0, 0.0, 0.0};  // unit towards the candidate centre, or zero
    bool filled = false;
};

// Settings of the initializer generator. The defaults are the values the
// incremental engine passes when it calls the generator directly.
struct CameraInsertionInitializerConfig {
    std::uint64_t deterministic_seed = 2391;  // must be 2391
    std::int32_t metric_pnp_solver = 0;       // a geometry::PnpSolver value
    std::uint64_t pnp_seed = 2391;
    std::int32_t anchor_retriangulated_pnp_solver = 0;
    // Smallest total evidence weight of the metric PnP inputs.
    std::int32_t minimum_pnp_evidence_weight = 6;
    std::int32_t pnp_min_inliers = 6;
    std::int32_t pnp_max_iterations = 100;  // 1 .. 100
    std::int32_t maximum_metric_pnp_workers = 1;
    bool metric_pnp_symmetric_mtm = false;
    // Optional; sees the metric PnP inputs of frame candidates before the
    // solve: image id, world points, normalized coordinates, PnP settings,
    // focal length and the minimum evidence weight.
    std::function<void(std::int32_t,
                       std::span<const std::array<double, 3>>,
                       std::span<const std::array<double, 2>>,
                       const geometry::PnpSolverConfig&,
                       double,
                       std::int32_t)>
        pnp_candidate_observer;
    double pnp_gate_px = 4.0;
    bool pnp_provenance_diagnostics = false;
    std::int32_t min_pair_correspondences = 8;
    std::int32_t minimum_bearing_edge_support = 8;
    std::int32_t maximum_bearing_anchors = 4;  // >= 2
    std::int32_t maximum_pair_correspondences = 1000;
    std::int32_t maximum_bearing_edge_workers = 1;
    double relative_pose_threshold_normalized = 0.001;
    std::int32_t relative_pose_max_iterations = 1000;
    double rotation_cluster_gate_deg = 5.0;
    double minimum_anchor_line_angle_deg = 1.0;
    double minimum_cross_initializer_pnp_inlier_ratio = 0.25;
    double maximum_cross_initializer_line_median_scene_scale_ratio = 0.25;
    bool enable_anchor_retriangulated_pnp = false;
    std::int32_t anchor_retriangulated_minimum_observations = 3;
    double anchor_retriangulated_minimum_angle_deg = 2.0;
    double anchor_retriangulated_maximum_mean_px = 3.0;
    double anchor_retriangulated_maximum_held_out_px = 4.0;
    double anchor_retriangulated_maximum_max_px = 8.0;
};

// Settings of the common bundle refinement of a candidate's initializers.
// The ranges are checked by the refinement; there are no usable defaults.
struct CameraInsertionBundleConfig {
    std::int32_t backend = 0;  // 0 Ceres, 1 native
    std::int32_t max_iterations = 0;
    std::int32_t solver_num_threads = 0;
    std::int32_t maximum_proposal_workers = 0;
    double huber_delta_px = 0.0;
    double function_tolerance = 0.0;
    double minimum_valid_observation_ratio = 0.0;
    double maximum_behind_observation_ratio = 0.0;
    double maximum_numerical_failure_ratio = 0.0;
    double accepted_network_inlier_threshold_px = 0.0;
    double maximum_residual_median_px = 0.0;
    std::uint64_t large_graph_hint_minimum_tracks = 0;  // 0: never
    std::uint64_t optimization_track_limit = 0;
    std::uint64_t pose_information_track_limit = 0;
    bool large_graph_hint_freeze_existing_points = false;
    bool freeze_existing_points_for_metric_pnp = false;
    bool xyz_provenance_diagnostics = false;
    bool anchor_provenance_audit = false;
};
using CameraInsertionInitializerRefinementConfig = CameraInsertionBundleConfig;

// One refined pose of a candidate: the fields the refinement's selection and
// the focal insertion policy read.
struct CameraInsertionBundleProposal {
    CameraInsertionInitializerKind initializer = CameraInsertionInitializerKind::MetricPnp;
    bool solved = false;
    std::string reason;
    std::array<double, 7> initial_pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // the initializer's
    std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};          // refined
    std::vector<TriangulatedPoint> optimized_points;    // one per evidence track, evidence order
    std::vector<TriangulatedPoint> committable_points;  // tracks whose every observation projects
    std::int32_t factor_observations = 0;  // all evidence observations, candidate and anchors
    std::int32_t solver_factor_observations = 0;
    std::int32_t solver_tracks = 0;
    std::int32_t full_evidence_tracks = 0;
    std::int32_t valid = 0;      // factor observations that projected
    std::int32_t behind = 0;     // ... that fell behind the camera
    std::int32_t numerical = 0;  // ... that failed numerically
    std::int32_t points_at_infinity = 0;
    std::int32_t post_solve_retriangulation_failures = 0;
    bool existing_points_frozen = false;
    std::int32_t fixed_existing_cameras = 0;
    std::int32_t fixed_calibration_groups = 0;
    std::int32_t fixed_existing_points = 0;
    std::int32_t variable_new_points = 0;
    // 0 whenever the existing points are frozen.
    double maximum_existing_point_movement = -1.0;
    double solver_initial_cost = -1.0;
    double solver_final_cost = -1.0;
    std::int32_t solver_iterations = 0;
    double graph_build_seconds = 0.0;
    double solver_wall_seconds = 0.0;
    double robust_cost_per_valid = -1.0;
    double median_px = -1.0;
    double p95_px = -1.0;
    std::int32_t accepted_network_tracks = 0;
    std::int32_t accepted_network_valid = 0;
    std::int32_t accepted_network_behind = 0;
    std::int32_t accepted_network_numerical = 0;
    std::int32_t accepted_network_inliers = 0;
    double accepted_network_inlier_ratio = -1.0;
    double accepted_network_truncated_cost = -1.0;
    double accepted_network_median_px = -1.0;
    double accepted_network_p95_px = -1.0;
    double candidate_baseline_median = -1.0;
    std::array<double, 6> pose_info_eigenvalues{};  // ascending
    std::int32_t pose_info_rank = 0;  // rank of the candidate pose's information matrix
    double pose_info_condition = -1.0;
    std::int32_t pose_info_tracks = 0;
    double elapsed_seconds = 0.0;
};

struct CameraInsertionBundleResult {
    std::vector<CameraInsertionBundleProposal> proposals;  // initializer order
    std::int32_t selected_proposal_index = -1;              // -1: none admissible
    std::int32_t proposal_jobs = 0;
    std::int32_t proposal_workers = 1;
    double proposal_seconds = 0.0;  // sum of the proposals' elapsed seconds
    double wall_seconds = 0.0;
    double refined_hypothesis_rotation_difference_deg = -1.0;
    double refined_hypothesis_center_scene_ratio = -1.0;
    std::string reason;
};

struct CameraInsertionCandidate {
    std::int32_t image_id = 0;
    std::int32_t evidence_moment_id = -1;  // chosen by the temporal cheap screen
    CameraInsertionEvidence evidence;
    std::vector<CameraInsertionInitializer> initializers;
    CameraInsertionBundleResult bundle;
    std::int32_t future_cameras = 0;
    std::int32_t future_tracks = 0;
    std::int32_t future_observations = 0;
    std::int32_t initializer_screen_rank = -1;
    std::int32_t bundle_shortlist_rank = -1;
    bool gross_unsupported_rejected = false;  // set by the proposal screening
    bool initializer_screened = false;
    bool bundle_shortlisted = false;
};

struct CameraInsertionAdaptiveBundleConfig {
    bool enabled = false;
    std::size_t minimum_factor_observations = 100000;  // > 0 when enabled
    std::int32_t minimum_existing_points = 1000;       // > 0 when enabled
};

// Temporal mode is on when the directory covers some ids (a default
// directory covers none); then moment_count must be at least 2 and equal the
// directory's moment count.
struct CameraInsertionTemporalEvidence {
    TrackMomentDirectory track_moments;
    std::int32_t moment_count = 0;
};

// Settings of the candidate selection. The numeric defaults are neutral;
// the engine fills them from its own camera-insertion settings.
struct CameraInsertionSelectionConfig {
    bool dense_cheap_evidence_image_lookup = false;
    bool verify_dense_cheap_evidence_image_lookup = false;  // needs the dense lookup
    bool bitset_cheap_evidence_connectivity = false;
    bool verify_bitset_cheap_evidence_connectivity = false;
    std::size_t cheap_evidence_workers = 1;  // >= 1
    std::size_t total_thread_budget = 1;     // >= 1
    std::size_t ba_total_thread_budget = 1;  // >= 1
    std::int32_t maximum_ba_solver_threads = 1;
    std::int32_t maximum_initializer_candidates = 1;  // >= maximum_shortlisted_candidates
    std::int32_t maximum_shortlisted_candidates = 1;
    CameraInsertionAdaptiveBundleConfig adaptive_bundle;
    CameraInsertionInitializerConfig initializer;
    CameraInsertionBundleConfig bundle;
    std::int32_t primary_initializer_candidate_count = 1;
    double maximum_shortlisted_candidate_cost_ratio = 1.0;   // finite, >= 1
    double minimum_primary_baseline_expansion_ratio = 0.0;   // finite, > 1
    CameraInsertionTemporalEvidence temporal_evidence;
};

// The outcome of one candidate selection round: the chosen image, its pose
// and new points, every candidate's record, and what each stage did.
struct CameraInsertionSelectionResult {
    bool success = false;
    std::int32_t selected_image_id = -1;
    std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // registered-camera convention
    std::vector<TriangulatedPoint> committable_points;               // of the chosen proposal
    std::vector<CameraInsertionCandidate> candidates;                // ascending image id
    std::int32_t evidence_screened_candidates = 0;
    std::int32_t valid_evidence_candidates = 0;
    std::int32_t initializer_candidates = 0;
    std::int32_t bundle_candidates = 0;
    std::int32_t candidates_before_adaptive = 0;  // shortlist size before the adaptive cut
    CameraInsertionAdaptiveBundleConfig adaptive_bundle;
    bool adaptive_applied = false;
    std::size_t adaptive_primary_factor_observations = 0;
    std::int32_t primary_existing_points = 0;
    std::size_t total_thread_budget = 1;
    std::size_t ba_total_thread_budget = 1;
    std::int32_t maximum_ba_solver_threads = 1;
    std::size_t evidence_workers = 1;
    std::size_t initializer_workers = 1;
    std::size_t bundle_worker_count = 1;
    std::int32_t bundle_solver_threads_per_job = 1;
    std::size_t cheap_image_lookup_slots = 0;
    bool cheap_connectivity_bitset = false;
    std::size_t cheap_evidence_workers_used = 1;
    double cheap_min_worker_seconds = 0.0;
    double cheap_max_worker_seconds = 0.0;
    double evidence_seconds = 0.0;  // steady clock, like every time below
    double evidence_index_seconds = 0.0;
    double evidence_cheap_score_seconds = 0.0;
    double evidence_full_build_seconds = 0.0;
    double initializer_seconds = 0.0;
    double bundle_seconds = 0.0;
    std::string reason;
};

}  // namespace kestrivan::algorithms::sfm
