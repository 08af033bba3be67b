#pragma once

// Bundle adjustment of reconstructions with camera rigs. A rig capture (one
// firing of a rig) has one world pose, each role of a rig one pose in the
// rig's frame, and a member camera is the composition of the two; cameras
// outside active rigs keep their own world pose. Capture poses, role poses,
// independent poses, points and (as the policy allows) calibrations are
// refined in one problem whose gauge is one constant world pose plus a prior
// on the distance to a second one. The call either commits a whole new
// state or leaves the input as it was and names the reason.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba_control_track_selector.h"
#include "algorithms/sfm/incremental_sfm_engine_names.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/rig_calibration.h"
#include "algorithms/sfm/rig_model.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

enum class RigBaCalibrationPolicy : std::int32_t {
    OptimizeAcceptedFreeMasks = 0,      // each group's free mask may move
    FixValuesPreserveAcceptedMasks = 1,  // every intrinsic constant; masks kept
};

// "optimize_accepted_free_masks", "fix_values_preserve_accepted_masks", or
// "invalid".
const char* rigBaCalibrationPolicyName(std::int32_t policy) noexcept;

struct RigBundleAdjustmentConfig {
    std::int32_t solver_backend = 0;  // ba::BaBackendKind
    std::int32_t linear_solver = 0;   // ba::BaLinearSolverKind
    std::int32_t max_iterations = 50;
    std::int32_t solver_threads = 1;
    double huber_delta_px = 4.0;
    double initial_gate_px = 0.0;  // 0: no gate
    std::int32_t target_projections_per_camera = 0;  // 0: no control selection
    std::uint32_t control_ranking = 0;               // BaControlTrackRanking
    BoundedTrackLifecycle bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;
    std::vector<std::int32_t> variable_image_ids;  // ascending; empty: the whole reconstruction
    bool optimize_role_extrinsics = true;
    bool retain_stale_points = false;
    std::int32_t calibration_policy = 0;  // RigBaCalibrationPolicy
};

// What the dataset knows of keypoints beyond their positions: attributes per
// image and keypoint with presence flags, fallback maps, and observation
// weights (absent means 1.0).
struct RigBaKeypointAttribute {
    double scale = 0.0;
    double response = 0.0;
    bool has_scale = false;
    bool has_response = false;
};

struct RigBaKeypointEvidence {
    std::vector<std::vector<RigBaKeypointAttribute>> attributes;  // image index, keypoint index
    std::unordered_map<std::int32_t, std::unordered_map<std::uint64_t, double>> fallback_scales;
    std::unordered_map<std::int32_t, std::unordered_map<std::uint64_t, double>> fallback_responses;
    std::unordered_map<std::int32_t, std::unordered_map<std::uint64_t, double>> observation_weights;
};

struct RigBundleAdjustmentReport {
    std::string trigger;  // left empty here
    bool attempted = false;
    bool solver_usable = false;
    bool applied = false;
    std::string reason;
    std::int32_t active_rigs = 0;
    std::int32_t active_captures = 0;
    std::int32_t constrained_cameras = 0;
    std::int32_t independent_cameras = 0;
    std::int32_t variable_world_poses = 0;
    std::int32_t fixed_world_poses = 0;
    std::int32_t requested_variable_images = 0;
    std::int32_t variable_role_extrinsics = 0;
    std::int32_t fixed_role_extrinsics = 0;
    std::int32_t calibration_groups = 0;
    std::int32_t variable_calibration_groups = 0;
    std::int32_t fixed_calibration_groups = 0;
    std::string calibration_policy = "optimize_accepted_free_masks";
    std::int32_t points = 0;
    std::int32_t observations = 0;
    std::int32_t target_projections_per_camera = 4000;
    bool control_selection_enabled = true;
    bool control_selection_applied = false;
    std::uint64_t control_selection_camera_order_hash = 0;
    std::uint64_t control_selection_track_id_hash = 0;
    std::int32_t control_selection_eligible_tracks = 0;
    std::int32_t control_selection_selected_tracks = 0;
    std::vector<std::int32_t> control_selection_selected_track_ids;  // wide insertion lifecycle only
    std::int64_t control_selection_eligible_projections = 0;
    std::int64_t control_selection_selected_projections = 0;
    std::int32_t control_selection_over_budget_cameras = 0;
    std::int32_t control_selection_over_budget_cells = 0;
    std::int32_t solver_points = 0;
    std::vector<std::int32_t> solver_point_track_ids;
    std::int32_t final_valid_observations = 0;
    std::int32_t final_invalid_observations = 0;
    double final_median_reprojection_px = -1.0;
    double final_p95_reprojection_px = -1.0;
    std::int32_t initial_gate_rejected = 0;
    std::int32_t fixed_underconstrained_points = 0;
    std::int32_t moved_cameras = 0;
    std::int32_t lifecycle_deferred_unselected_points = 0;
    std::int32_t stale_points_detected = 0;
    std::int32_t stale_points_retriangulated = 0;
    std::int32_t stale_points_retained = 0;
    std::int32_t stale_points_removed = 0;
    std::vector<std::int32_t> stale_retriangulated_track_ids;
    std::vector<std::int32_t> stale_retained_track_ids;
    std::vector<std::int32_t> stale_removed_track_ids;
    double gauge_baseline_before = -1.0;
    double gauge_baseline_after = -1.0;
    double calibration_max_abs_change = -1.0;
    std::int32_t calibration_range_warning_groups = 0;
    bool seed_gauge_canonicalized = false;
    double cost_before = -1.0;
    double cost_after = -1.0;
    bool cost_increase_accepted = false;
    double elapsed_ms = 0.0;
    ba::BaSolveResult solve_summary;
};

struct RigBundleAdjustmentResult {
    bool applied = false;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    SfmCalibrationState calibrations;
    std::vector<RigCalibrationState> rig_states;
    RigBundleAdjustmentReport report;
};

// Runs on the caller's thread. `dataset.keypoints` must be set. With
// `applied` false the state fields are copies of the inputs.
RigBundleAdjustmentResult runRigBundleAdjustment(const RigModel& rig_model,
                                                 const std::vector<RigCalibrationState>& rig_states,
                                                 const std::vector<RegisteredCamera>& cameras,
                                                 const std::vector<TriangulatedPoint>& points,
                                                 const std::vector<FeatureTrack>& tracks,
                                                 const SfmDataset& dataset,
                                                 const RigBaKeypointEvidence& evidence,
                                                 const SfmCalibrationState& calibrations,
                                                 std::int32_t seed_image_a,
                                                 std::int32_t seed_image_b,
                                                 const RigBundleAdjustmentConfig& config);

// ---- Pose operations and the seed gauge ----------------------------------
// Poses are 7 doubles: the quaternion (w, x, y, z) of the rotation from the
// pose's own frame into its parent, then the own origin in the parent.

bool finitePose(const std::array<double, 7>& pose) noexcept;

// The Hamilton product a b, not normalised.
std::array<double, 4> rigBaQuaternionProduct(const std::array<double, 4>& a, const std::array<double, 4>& b) noexcept;

// The vector part of q (0, v) conj(q); q is taken as given (unit expected).
std::array<double, 3> rotateByQuaternion(const std::array<double, 4>& q, const std::array<double, 3>& v) noexcept;

// q / |q|; the norm must be finite and above 1e-12 (runtime check).
std::array<double, 4> rigBaNormalizedQuaternion(const std::array<double, 4>& q);

// Distance between the centres of two 7-value blocks (runtime check on the
// sizes).
double rigBaPoseBlockBaseline(const ba::BaProblem& problem, ba::ParameterBlockId a, ba::ParameterBlockId b);

// FNV-1a over the ascending ids' little-endian bytes, so independent of the
// set's iteration order.
std::uint64_t rigBaTrackIdSetHash(const std::unordered_set<std::int32_t>& track_ids);

// Moves cameras and points into the frame of the seed camera, which ends at
// exactly (1, 0, 0, 0, 0, 0, 0). False, with nothing changed, when no camera
// has the seed id.
bool canonicalizeSeedGauge(std::vector<RegisteredCamera>* cameras,
                           std::vector<TriangulatedPoint>* points,
                           std::int32_t seed_image_id);

// ---- Track scope and control selection ------------------------------------

// One control image per camera, in camera order, from the group's size and
// the keypoint table; keypoints absent from the table are invalid, scale and
// response unknown (NaN) unless the evidence gives them.
std::vector<BaControlImage> buildRigBaControlImages(const std::vector<RegisteredCamera>& cameras,
                                                    const SfmCalibrationState& calibrations,
                                                    const KeypointMap& keypoints,
                                                    const RigBaKeypointEvidence& evidence);

// ---- Acceptance verdicts --------------------------------------------------

struct RigBaCostVerdict {
    bool accepted = false;
    bool cost_increased = false;
    double cost_delta = 0.0;
    double cost_ratio = 0.0;
    std::string code;
};

struct RigBaCalibrationVerdict {
    bool accepted = false;
    bool range_warning = false;
    bool focal_range_warning = false;
    bool principal_range_warning = false;
    bool affinity_range_warning = false;
    bool radial_range_warning = false;
    bool tangential_range_warning = false;
    std::string code;
};

RigBaCostVerdict evaluateRigBaCostVerdict(bool solver_usable, double initial_cost, double final_cost);

RigBaCalibrationVerdict evaluateRigBaCalibrationVerdict(const MetashapeFrameCalibration& before,
                                                        const MetashapeFrameCalibration& candidate);

}  // namespace kestrivan::algorithms::sfm
