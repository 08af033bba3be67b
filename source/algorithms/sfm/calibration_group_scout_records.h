#pragma once

// The records of the equidistant calibration scout: its configuration, the
// candidate grid entry, the per-candidate report and reconstruction, the
// result, and the seams through which the scout reaches the seed, the
// incremental engine and the engine's final bundle adjustment.
//
// The scout tries candidate calibrations of one fisheye group in throw-away
// trial reconstructions ("shadows") and transfers a calibration only after
// fixed gates pass; every stage reads and writes these records by candidate
// id (the candidate's index in the grid).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/incremental_sfm.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/rig_model.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// ---------------------------------------------------------------------------
// Seams. The scout owns none of these stages; it calls them through plain
// callables so that each can be supplied by its owner (or by a test).

// The seed of one trial: an image pair with its relative pose, the points
// triangulated from it and the best third view.
struct CalibrationScoutSeedRequest {
    const std::vector<std::int32_t>* sorted_image_ids = nullptr;
    const std::vector<FeatureTrack>* tracks = nullptr;
    const CovisibilityReport* covisibility = nullptr;
    const std::vector<PairwiseMatches>* pairwise_matches = nullptr;  // may be null
    const KeypointMap* keypoints = nullptr;
    const std::unordered_map<std::int32_t, PinholeIntrinsics>* pinhole_by_image = nullptr;
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* metashape_by_image = nullptr;
    const std::vector<std::pair<std::size_t, std::size_t>>* image_sizes = nullptr;
    std::int32_t forced_image_a = -1;
    std::int32_t forced_image_b = -1;
    std::size_t maximum_proxy_candidates = 50;
    std::size_t maximum_third_view_candidates = 20;
    std::int32_t maximum_workers = 1;
    bool calibrated_frame_seed = true;
};

struct CalibrationScoutSeed {
    bool success = false;
    std::string failure_reason;
    std::int32_t image_a = -1;
    std::int32_t image_b = -1;
    std::int32_t third_image = -1;
    std::int32_t essential_inliers = 0;
    std::int32_t calibration_validated_points = 0;
    std::vector<RegisteredCamera> seed_cameras;
    std::vector<TriangulatedPoint> seed_points;
    // The third view of the selected candidate pair, when the seed reports one.
    bool has_selected_third_view = false;
    std::int32_t third_correspondences = 0;
    std::int32_t third_reprojection_inliers = 0;
    double third_inlier_ratio = 0.0;
};

using CalibrationScoutSeedFunction = std::function<CalibrationScoutSeed(const CalibrationScoutSeedRequest&)>;

// The standalone quality seed in the scout's terms (the default seed stage).
CalibrationScoutSeed runCalibrationScoutStandaloneQualitySeed(const CalibrationScoutSeedRequest& request);

// One incremental reconstruction from a seed.
struct CalibrationScoutRunRequest {
    SfmDataset dataset;
    std::int32_t seed_image_a = -1;
    std::int32_t seed_image_b = -1;
    std::vector<RegisteredCamera> seed_cameras;
    std::vector<TriangulatedPoint> seed_points;
};

struct CalibrationScoutRunOutcome {
    bool success = false;
    std::string failure_reason;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    SfmCalibrationState calibration_state;  // after the run's adjustments
    bool final_ba_applied = false;
    double final_median_px = -1.0;
    double final_p95_px = -1.0;
};

using CalibrationScoutRunFunction =
    std::function<CalibrationScoutRunOutcome(const CalibrationScoutRunRequest&, const IncrementalSfmConfig&)>;

// The settings of the engine's final bundle adjustment that the core8
// refinement fixes; everything else stays at the adjustment's defaults.
struct CalibrationScoutFinalBaConfig {
    std::int32_t geometry_iterations = 0;
    std::int32_t intrinsics_iterations = 0;
    std::int32_t solver_threads = 1;
    double initial_gate_px = 100.0;
    double huber_delta_px = 0.0;
    std::int32_t target_projections_per_camera = 4000;
    IntrinsicsFreeMask requested_free_dimensions{};
    // Group id -> free mask; the first mask of a group stays.
    std::unordered_map<std::int32_t, IntrinsicsFreeMask> explicit_group_free_masks;
};

struct CalibrationScoutFinalBaReport {
    bool attempted = false;
    bool applied = false;
    std::string reason;
    std::int32_t stages = 0;
    double cost_before = -1.0;
    double cost_after = -1.0;
    std::int32_t near_null_dimensions = 0;
    double max_abs_correlation = 0.0;
    double max_condition_proxy = 1.0;
    double median_px = -1.0;
    double p95_px = -1.0;
};

// Refines cameras, points and calibrations in place.
struct CalibrationScoutFinalBaRequest {
    const std::vector<FeatureTrack>* tracks = nullptr;
    const KeypointMap* keypoints = nullptr;
    const SfmProjectionAdapters* adapters = nullptr;
    PinholeIntrinsics seed_intrinsics;
    std::int32_t seed_a = -1;
    std::int32_t seed_b = -1;
    CalibrationScoutFinalBaConfig config;
};

using CalibrationScoutFinalBaFunction =
    std::function<CalibrationScoutFinalBaReport(std::vector<RegisteredCamera>& cameras,
                                                std::vector<TriangulatedPoint>& points,
                                                CameraInsertionCalibrationState& calibration,
                                                const CalibrationScoutFinalBaRequest& request)>;

// Registers one probe image alone against a seed's two cameras and points
// (diagnostic): the engine's good track points for PnP of the seed, then
// one PnP registration with the seed image a's pinhole and the frame
// calibrations. Returns whether it registered and its inlier count.
struct CalibrationScoutProbeRequest {
    const std::vector<RegisteredCamera>* seed_cameras = nullptr;
    const std::vector<TriangulatedPoint>* seed_points = nullptr;
    const std::vector<FeatureTrack>* tracks = nullptr;
    const KeypointMap* keypoints = nullptr;
    const std::unordered_map<std::int32_t, PinholeIntrinsics>* pinhole_by_image = nullptr;
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* metashape_by_image = nullptr;
    PinholeIntrinsics reference_intrinsics;
    std::int32_t probe_image = -1;
};

using CalibrationScoutProbeFunction =
    std::function<std::pair<bool, std::int32_t>(const CalibrationScoutProbeRequest&)>;

struct CalibrationScoutStages {
    CalibrationScoutSeedFunction seed = runCalibrationScoutStandaloneQualitySeed;
    CalibrationScoutRunFunction run_incremental_sfm;
    CalibrationScoutFinalBaFunction run_final_ba;
    CalibrationScoutProbeFunction register_probe;  // only for the probe diagnostics
};

// ---------------------------------------------------------------------------

struct EquidistantCalibrationScoutConfig {
    std::size_t maximum_shadow_cameras = 20;
    bool enable_focal_k1_refinement = true;
    bool enable_engine_replay = false;
    bool enable_clean_transfer_replay = false;
    std::size_t maximum_dense_unified_candidates = 3;
    std::size_t maximum_micro_probe_cameras = 2;
    bool enable_independent_pnp_probe_diagnostics = false;
    std::int32_t coarse_candidate_workers = 1;
    std::int32_t dense_total_thread_budget = 1;
    std::int32_t clean_replay_total_thread_budget = 1;
    std::int32_t diagnostic_forced_dense_candidate_id = -1;
    const RigModel* rig_model = nullptr;
    const std::unordered_map<std::int32_t, std::pair<double, double>>* diagnostic_refinement_overrides = nullptr;
    bool coupled_all_owners = false;
    std::int32_t diagnostic_clean_replay_seed_image_a = -1;
    std::int32_t diagnostic_clean_replay_seed_image_b = -1;
    bool diagnostic_clean_replay_full_scene = false;
    std::int32_t diagnostic_clean_replay_target_projections_per_camera = -1;  // -1: 4000
    std::int32_t diagnostic_clean_replay_total_thread_budget = 0;           // < 1: the clean budget
    bool enable_strongest_cycle_third_images = false;
    std::int32_t core8_geometry_iterations = 30;
    std::int32_t core8_intrinsics_iterations = 30;
    std::int32_t core8_solver_threads = 1;
    double core8_initial_reprojection_gate_px = 8.0;
    double core8_transfer_maximum_complete_p95_px = 20.0;
    // The stages the scout calls (see above); the incremental run is
    // required by every run that gets past the entry checks, the final
    // adjustment by every refinement.
    CalibrationScoutStages stages;
};

// Entry 0 of every grid is the baseline {1, 0, 0, 0, 0, true}.
struct EquidistantCalibrationCandidate {
    double focal_scale = 1.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    bool baseline = false;
};

struct EquidistantCalibrationCandidateReport {
    // Identity.
    std::int32_t candidate_id = -1;
    double focal_scale = 1.0;
    std::int32_t exponent = 0;  // focal_scale = 1.1^exponent
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    bool baseline = false;
    // Seed, third view and rig measures (coarse trial).
    bool seed_success = false;
    std::int32_t seed_a = -1;
    std::int32_t seed_b = -1;
    std::int32_t seed_validated_points = 0;
    std::int32_t seed_essential_inliers = 0;
    std::int32_t cycle_third_views = 0;
    double cycle_median_rotation_deg = -1.0;
    std::int32_t rig_relative_poses = 0;
    double rig_rotation_dispersion_deg = -1.0;
    double rig_translation_dispersion_deg = -1.0;
    std::int32_t third_image = -1;
    std::int32_t third_correspondences = 0;
    std::int32_t third_inliers = 0;
    double third_inlier_ratio = 0.0;
    std::pair<std::int32_t, std::int32_t> independent_cameras{0, 0};  // registered, attempted
    std::int32_t independent_total_inliers = 0;
    // Shadow (micro, then dense; the refined dense shadow after an
    // authorized transfer).
    bool shadow_evaluated = false;
    std::int32_t shadow_cameras = 0;
    std::int32_t shadow_points = 0;
    std::int32_t shadow_reliable_points_20px = 0;
    std::int32_t shadow_rounds = 0;
    std::int32_t shadow_observations = 0;
    double shadow_median_px = -1.0;
    double shadow_p95_px = -1.0;
    bool unified_micro_attempted = false;
    std::int32_t unified_micro_cameras = 0;
    bool unified_dense_shortlisted = false;
    std::int32_t unified_dense_rank = -1;
    // Selection.
    bool coarse_winner = false;
    bool selection_eligible = false;
    std::int32_t selection_rank = -1;
    bool focal_boundary = false;
    bool selected = false;
    // Pre-growth core8 refinement.
    bool shortlisted = false;
    std::int32_t shortlist_rank = -1;
    bool attempted = false;
    bool applied = false;
    std::string reason;
    std::int32_t stages = 0;
    double cost_before = -1.0;
    double cost_after = -1.0;
    std::int32_t near_null_dimensions = 0;
    double max_abs_correlation = 0.0;
    double max_condition_proxy = 1.0;
    std::int32_t reliable_points_before = 0;
    double median_px_before = -1.0;
    double p95_px_before = -1.0;
    std::int32_t reliable_points_after = 0;
    double median_px_after = -1.0;
    double p95_px_after = -1.0;
    bool transfer_authorized = false;
    std::string transfer_reason;
    bool override_applied = false;
    double override_f_before = 0.0;
    double override_f_after = 0.0;
    double override_k1_before = 0.0;
    double override_k1_after = 0.0;
    bool engine_replay_seed_success = false;
    std::int32_t engine_replay_cameras = 0;
    std::int32_t engine_replay_points = 0;
    std::string engine_replay_reason;
    std::int32_t continuation_cameras = 0;
    std::int32_t continuation_points = 0;
    std::string continuation_reason;
    bool clean_full_owner_replay_enabled = false;
    std::string clean_full_owner_replay_reason;
    bool clean_replay_seed_success = false;
    std::int32_t clean_replay_seed_a = -1;
    std::int32_t clean_replay_seed_b = -1;
    std::int32_t clean_replay_domain_cameras = 0;
    std::int32_t clean_full_owner_replay_cameras = 0;
    double clean_full_owner_replay_p95_px = -1.0;
    SfmCalibrationState refined_calibration_state;
    std::string failure_reason;
};

// The latest shadow reconstruction of a candidate.
struct EquidistantCalibrationCandidateState {
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    SfmCalibrationState calibration_state;
};

struct EquidistantCalibrationScoutResult {
    bool accepted = false;
    std::string reason;
    std::int32_t selected_candidate_id = -1;
    double selected_scale = 1.0;
    double selected_k1 = 0.0;
    double selected_k2 = 0.0;
    double selected_k3 = 0.0;
    double selected_k4 = 0.0;
    std::int32_t selected_seed_a = -1;
    std::int32_t selected_seed_b = -1;
    std::int32_t selected_shadow_cameras = 0;
    std::int32_t selected_shadow_reliable_points_20px = 0;
    double selected_shadow_p95_px = -1.0;
    SfmCalibrationState calibration_state;  // the calibration to apply
    std::vector<std::int32_t> shadow_image_ids;
    std::uint64_t shadow_ordered_hash = 0;
    std::size_t camera_cap = 20;
    std::int32_t coarse_candidate_workers = 1;
    std::int32_t coarse_inner_threads = 1;
    std::int32_t dense_workers = 1;
    std::int32_t dense_threads_per_finalist = 1;
    std::int32_t core8_solver_threads = 1;
    std::int32_t clean_replay_thread_budget = 0;
    std::vector<EquidistantCalibrationCandidateReport> candidates;
    double elapsed_seconds = 0.0;
};

// A violated condition is a runtime check failure naming the checked
// fields; the scout runs this before anything else.
void checkEquidistantCalibrationScoutConfig(const EquidistantCalibrationScoutConfig& config);

// The scout ranking: more shadow cameras, more reliable points, smaller p95
// (a value that is not a number ends the comparison undecided), more shadow
// points, more independent inliers, more validated seed points, smaller id.
bool scoutRankingBefore(const EquidistantCalibrationCandidateReport& a, const EquidistantCalibrationCandidateReport& b);

}  // namespace kestrivan::algorithms::sfm
