#pragma once

// Staged bundle adjustment: the records its schedule and stages exchange,
// the pose parameter blocks of its problems and the stage frame that every
// stage builds its problem on.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/calibration_proposal_state.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// The frame-camera calibration group of the staged records: id, camera model
// (principal point from the image's top-left corner) and free mask.
using FrameCalibrationGroup = SfmCalibrationGroup;

// Single pinhole intrinsics f, cx, cy, k1, k2.
using PinholeIntrinsicsValues = std::array<double, 5>;

struct StagedBaConfig {
    // Called after every stage solve with the problem, the options and the
    // summary.
    std::function<void(const ba::BaProblem&, const ba::BaSolveOptions&, const ba::BaSolveResult&)> solve_observer;
    bool use_euclidean_point_chart = false;
    int ba_backend = 0;  // 0 Ceres, 1 native
    int linear_solver = 0;
    int trust_region_strategy = 0;  // 1 dogleg
    bool allow_uphill_steps = false;
    int max_iterations = 100;
    int num_threads = 1;
    double initial_reprojection_gate_px = 0.0;  // <= 0: off
    double function_tolerance = 1e-6;
    double huber_delta_px = 3.0;
    bool post_ba_three_sigma_refit = false;
    double post_ba_sigma_multiplier = 3.0;
    int post_ba_sigma_min_camera_samples = 16;
    int grouped_intrinsics_max_iterations = 100;
    double focal_prior_sigma_px = 10.0;
    int min_group_cameras = 5;
    int min_group_observations = 1000;
    double max_group_focal_relative_change = 0.3;
    double grouped_function_tolerance = 1e-9;
    double grouped_gradient_tolerance = 1e-10;
    double grouped_parameter_tolerance = 1e-10;
    int canonical_mask_target = 0;
    std::unordered_map<int, IntrinsicsFreeMask> explicit_group_free_masks;
    bool explicit_masks_proof_only = false;
    bool focal_only_before_explicit_masks = false;
    int focal_continuation_max_iterations = 0;
    std::unordered_map<int, IntrinsicsFreeMask> explicit_focal_only_group_free_masks;
    std::unordered_set<int> continuation_fixed_boundary_cameras;
    std::unordered_set<int> continuation_fixed_boundary_tracks;
    bool accept_unbounded_calibration = true;
    double k1_outer_radius = 0.5;
    int k1_min_outer_observations = 100;
    double k1_min_p90_radius = 0.5;
    double k1_min_radius_span = 0.25;
    double high_radial_outer_radius = 0.7;
    int high_radial_min_outer_observations = 100;
    double high_radial_min_p90_radius = 0.75;
    int quadrant_min_observations = 100;
    double tangential_min_magnitude = 1e-5;
    int stage2_max_iterations = 100;
    int min_cameras_for_distortion = 0;
    double stage2_k1_prior_sigma = 0.005;
    double stage2_k2_prior_sigma = 1e-4;
    int stage3_max_iterations = 100;
    double distortion_prior_sigma = 0.005;
    int stage4_max_iterations = 100;
    double stage4_huber_delta_px = 1.5;
    double stage4_warn_max_abs_distortion = 0.5;
    double stage4_warn_max_focal_relative_change = 2.0;
    double stage4_warn_max_p95_px = 10.0;
    double max_abs_radial_distortion = 0.5;
    double max_principal_shift_ratio = 0.2;
    double max_affine_ratio = 0.2;
    double max_focal_relative_change = 0.3;
    double max_focal_relative_change_fallback = 0.6;
    bool focal_from_max_dim_fallback = false;
    double max_cost_growth_ratio = 100.0;
    int seed_a = -1;
    int seed_b = -1;
    int min_cameras = 2;
    int min_points = 3;
    int min_observations_for_intrinsics = 0;
    bool skip_intrinsics_stages = false;
    // 0: images project through their group's pinhole intrinsics; 1: through
    // their own fixed frame-camera calibration.
    int intrinsics_mode = 0;
};

struct PinholeCalibrationGroup {
    int group_id = 0;
    PinholeIntrinsicsValues bootstrap{};
    PinholeIntrinsicsValues current{};
};

struct StagedBaInput {
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    std::vector<FeatureTrack> tracks;
    KeypointMap keypoints;
    // Image id -> keypoint id -> weight; absent means 1.0.
    std::unordered_map<int, std::unordered_map<std::uint64_t, double>> observation_weights;
    std::unordered_set<int> partition_excluded_track_ids;
    PinholeIntrinsicsValues bootstrap_intrinsics{};
    std::vector<PinholeCalibrationGroup> calibration_groups;
    // Empty: every image belongs to the single group.
    std::unordered_map<int, int> calibration_group_by_image;
    std::vector<FrameCalibrationGroup> frame_calibration_groups;
    int seed_image_a = -1;
    int seed_image_b = -1;
    std::unordered_set<int> fixed_boundary_camera_ids;
    std::unordered_set<int> fixed_boundary_point_track_ids;
    // Per-image fixed calibrations, read when intrinsics_mode is 1.
    std::unordered_map<int, MetashapeFrameCalibration> frame_camera_calibrations;
};

struct StageCalibrationGroupReport {
    std::int32_t group_id = 0;
    std::int32_t cameras = 0;
    std::int32_t factor_observations = 0;
    bool selected = false;
    // "candidate", "fixed_selected_model", "frozen_insufficient_evidence",
    // "optimized" or "rollback_required".
    std::string status;
    std::string free_intrinsics;
    std::string fixed_intrinsics;
    PinholeIntrinsicsValues initial{};
    PinholeIntrinsicsValues final{};
    double radius_p10 = -1.0;
    double radius_p50 = -1.0;
    double radius_p90 = -1.0;
    double radius_max = -1.0;
    std::int32_t outer_count = 0;
    std::int32_t undistort_failures = 0;
    std::array<std::int32_t, 4> quadrants{};
    std::int32_t high_outer_count = 0;
    double tangential_magnitude = 0.0;
    std::int32_t jacobian_observations = 0;
    std::int32_t jacobian_near_null_dimensions = 0;
    double jacobian_max_abs_correlation = 0.0;
    double jacobian_condition_proxy = 0.0;
    std::vector<std::string> notes;
};

// A -1 marks a statistic that no solve has filled.
struct StagedBaStageReport {
    int stage_index = 0;
    std::string description;
    double initial_cost = 0.0;
    double final_cost = 0.0;
    double data_cost = -1.0;
    double prior_cost = -1.0;
    double intrinsic_prior_cost = -1.0;
    double median_px = 0.0;
    double p95_px = 0.0;
    int active_observations = -1;
    int downweighted_observations = -1;
    int points_without_active_observation = -1;
    int fixed_points_zero = 0;
    int fixed_points_single = 0;
    int num_requested_fixed_boundary_points = 0;
    int num_fixed_boundary_points = 0;
    int initial_gate_rejected = 0;
    int partition_excluded_tracks = 0;
    int partition_excluded_observations = 0;
    std::vector<int> variable_point_track_ids;
    int calibration_blocks = 0;
    int calibration_block_dimension = 0;
    int solver_iterations = 0;
    int solver_threads_requested = -1;
    int solver_threads_used = -1;
    std::string linear_solver_requested;
    std::string linear_solver_used;
    std::string dense_linear_algebra;
    std::vector<int> ordering_given;
    std::vector<int> ordering_used;
    std::string schur_structure_given;
    std::string schur_structure;
    double terminal_gradient_inf = -1.0;
    double terminal_step_norm = -1.0;
    double solver_total_s = -1.0;
    double solver_linear_s = -1.0;
    double solver_residual_eval_s = -1.0;
    double solver_jacobian_eval_s = -1.0;
    double solver_pre_s = -1.0;
    double solver_post_s = -1.0;
    std::string solver_message;
    bool solver_solution_usable = false;
    std::string gauge;
    std::vector<std::string> warnings;
    double focal_before = 0.0;
    double focal = 0.0;
    double k1_before = 0.0;
    double k1 = 0.0;
    double k2_before = 0.0;
    double k2 = 0.0;
    std::vector<StageCalibrationGroupReport> calibration_groups;
    bool rejected = false;
};

struct GroupedIntrinsicsStageSnapshot {
    std::int32_t stage_index = 0;
    std::int32_t target = 0;
    std::string name;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    std::vector<FrameCalibrationGroup> frame_calibration_groups;
    std::vector<StageCalibrationGroupReport> calibration_groups;
};

struct PostBaThreeSigmaCameraStats {
    int image_id = 0;
    int samples = 0;
    int invalid = 0;
    int removed = 0;
    double median_px = -1.0;
    double scaled_mad_px = -1.0;
    double threshold_px = -1.0;
};

struct PostBaThreeSigmaSummary {
    bool requested = false;
    bool evaluated = false;
    bool accepted = false;
    double multiplier = 3.0;
    int minimum_camera_samples = 16;
    int input_observations = 0;
    int valid_samples = 0;
    int behind_or_invalid = 0;
    int removed = 0;
    int affected_tracks = 0;
    int underconstrained_tracks = 0;
    double first_pass_ms = 0.0;
    double refit_ms = 0.0;
    std::string verdict;
    std::vector<PostBaThreeSigmaCameraStats> cameras;
};

struct StagedBaResult {
    bool success = false;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    PinholeIntrinsicsValues intrinsics{};
    std::vector<PinholeCalibrationGroup> calibration_groups;
    std::vector<FrameCalibrationGroup> optimized_frame_calibration_groups;
    CalibrationProposalState calibration_proposal;
    std::vector<StagedBaStageReport> stage_reports;
    std::vector<GroupedIntrinsicsStageSnapshot> grouped_stage_snapshots;
    PostBaThreeSigmaSummary post_three_sigma;
    int status = 0;  // 0 accepted, 2 input too small, 6 failed
    std::string reason;
    double elapsed_ms = 0.0;
};

// The intrinsic names in block order, and a mask's names joined by ","
// ("none" when empty); `free` selects the set or the cleared flags.
inline constexpr std::array<const char*, 13> kFrameIntrinsicNames = {
    "f", "principal_x", "principal_y", "b1", "b2", "k1", "k2", "k3", "k4", "p1", "p2", "p3", "p4"};
std::string intrinsicsDimensionList(const IntrinsicsFreeMask& mask, bool free);

// The 13 intrinsics of a camera model in block order, and back.
std::array<double, 13> frameIntrinsicsValues(const MetashapeFrameCalibration& calibration);
void setFrameIntrinsicsValues(MetashapeFrameCalibration& calibration, std::span<const double> values);

// The pose block of one camera and its depth row.
//
// A block holds one of two conventions, chosen by an int `convention`:
// - 1: camera-to-world, the camera's own quaternion (normalised) and centre
//   C, as the frame-camera reprojection factors read it;
// - any other value: world-to-camera, the conjugate quaternion
//   (w, -x, -y, -z) and t = -R^T C, so that camera coordinates are
//   R(conj q) X + t, as the pinhole reprojection factor reads it.
// The depth row (r1, r2, r3, d) is the third column r of R and d = -(r . C):
// r . X + d is the depth of world point X in front of the camera, whatever
// the block's convention.
struct BaPoseBlock {
    std::array<double, 7> values{};
    std::array<double, 4> depth_row{};
};

// The block of `camera` in `convention`. The camera's quaternion must have a
// finite norm above 1e-12 and within 1e-2 of 1 (runtime checks); it is
// normalised before use.
BaPoseBlock registeredCameraToBaPose(const RegisteredCamera& camera, int convention);

// The camera-to-world pose (unit quaternion, centre) of block `parameters`
// in `convention`. At least 7 values and a finite quaternion norm above
// 1e-12 are required (runtime checks); the quaternion is normalised, with no
// test of how close to unit length it was, since the solver may have moved
// it off the unit sphere.
std::array<double, 7> baPoseToRegisteredCamera(std::span<const double> parameters, int convention);

// ---------------------------------------------------------------------------
// The stage frame: the building blocks every stage assembles its problem
// from, in the order a stage runs them.

class WeightedBaLoss;

struct StageCameraEntry {
    int image_id = 0;
    ba::ParameterBlockId pose_block = 0;
    std::array<double, 4> depth_row{};
};

struct StagePointEntry {
    int track_id = 0;
    ba::ParameterBlockId point_block = 0;
};

// One stage's problem and the lookups its steps share. Lives for one stage
// call.
struct StageProblemFrame {
    ba::BaProblem problem;
    int convention = 1;
    ba::ManifoldId pose_manifold = ba::kNoManifold;
    ba::ManifoldId pose_fixed_translation_norm_manifold = ba::kNoManifold;
    ba::ManifoldId point_manifold = ba::kNoManifold;
    std::vector<StageCameraEntry> cameras;  // input camera order
    std::vector<StagePointEntry> points;    // input point order, excluded points left out
    std::unordered_map<int, std::size_t> cam_pb;          // image id -> index in `cameras`
    std::unordered_map<int, std::size_t> point_by_track;  // track id -> index in `points`
    std::unordered_map<int, const FeatureTrack*> track_by_id;
    std::unordered_map<int, std::size_t> group_report_index;  // group id -> index in the report's groups
    std::unordered_map<int, int> admitted_by_track;
    int observations = 0;
    int behind_camera_skipped = 0;
};

// Sum of the observation counts of the tracks not in `excluded`.
std::size_t estimateStagedBaFactorCapacity(const std::vector<FeatureTrack>& tracks,
                                           const std::unordered_set<int>& excluded);

void reserveStagedBaProblem(ba::BaProblem& problem,
                            std::size_t camera_count,
                            std::size_t point_count,
                            std::size_t group_count,
                            std::size_t factor_capacity);

struct SeedCameraInspection {
    bool both_present = false;
    bool seed_a_canonical = false;  // identity rotation at the origin within 1e-8
};
SeedCameraInspection inspectSeedCameras(const std::vector<RegisteredCamera>& cameras, int seed_a, int seed_b);

// Step 1: records the requested boundary points; each must be an input point
// (runtime check).
void checkStageBoundaryPoints(StagedBaStageReport& stage, const StagedBaInput& input);

// Step 2: false, with "NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE" in the
// warnings, when both seeds are present and seed A is not canonical; the
// stage must then end without a solve.
bool stageSeedPreconditionHolds(StagedBaStageReport& stage, const StagedBaInput& input);

// Steps 3 and 4: track lookup, reservation for `group_count` calibration
// groups and the three manifolds "pose", "pose_fixed_translation_norm", "pt".
void beginStageProblem(StageProblemFrame& frame, const StagedBaInput& input, std::size_t group_count);

// Step 5: one pose block "cam_<id>" per input camera in `convention`.
void addStagePoseBlocks(StageProblemFrame& frame, const StagedBaInput& input, int convention);

// Step 6: one homogeneous point block per point whose track is not
// partition-excluded; excluded tracks and their observations are counted.
void addStagePointBlocks(StageProblemFrame& frame,
                         StagedBaStageReport& stage,
                         const StagedBaInput& input,
                         const std::string& point_block_name);

// Called for every observation that passed the initial gate, before its
// factor is added: group id and observed pixel.
using StageAdmissionObserver = std::function<void(int group_id, const KeypointPixel& pixel)>;

// Step 7: one weighted frame-reprojection factor per admissible observation
// over (pose, point, group calibration block). The report must hold one
// group report per calibration group, indexed by frame.group_report_index.
void admitStageObservations(StageProblemFrame& frame,
                            StagedBaStageReport& stage,
                            const StagedBaInput& input,
                            const StagedBaConfig& config,
                            const ba::FrameCalibrationBlocks& calibration,
                            const WeightedBaLoss& losses,
                            const std::string& factor_name,
                            const StageAdmissionObserver& on_admitted = {});

// Step 8: boundary, zero- and single-observation points become constant; the
// others are listed in variable_point_track_ids. Appends the point, behind
// camera and gate messages.
void classifyStagePoints(StageProblemFrame& frame,
                         StagedBaStageReport& stage,
                         const StagedBaInput& input,
                         const StagedBaConfig& config);

// Step 9: the exact seed gauge (seed A constant, seed B's translation norm
// held), or the fallback: `seed_not_found_warning` in the warnings,
// `fallback_gauge` as the gauge, the first camera and the farthest pair
// constant.
void applyStageSeedGauge(StageProblemFrame& frame,
                         StagedBaStageReport& stage,
                         const StagedBaInput& input,
                         const std::string& seed_not_found_warning,
                         const std::string& fallback_gauge);

// Step 10: the input's fixed boundary cameras become constant.
void fixStageBoundaryCameras(StageProblemFrame& frame, StagedBaStageReport& stage, const StagedBaInput& input);

// Step 11: the solve options of a stage from the configuration, with the
// stage's iteration cap, gradient tolerance 1e-6 and parameter tolerance 1e-8.
ba::BaSolveOptions makeStageSolveOptions(const StagedBaConfig& config, int max_iterations);
// solveBaProblem, then the configuration's observer when set.
ba::BaSolveResult solveStageProblem(const ba::BaProblem& problem,
                                    const ba::BaSolveOptions& options,
                                    const StagedBaConfig& config);
// Solver fields and residual statistics of the summary into the report.
void copySolveSummaryToStage(const ba::BaSolveResult& summary, StagedBaStageReport& stage);

// Step 12: median and p95 of the reprojection residual norms at the solved
// values.
void fillStageResidualStatistics(const ba::BaProblem& problem,
                                 const ba::BaSolveResult& summary,
                                 StagedBaStageReport& stage);

// Step 13: copies of the input cameras and points with the solved poses and
// positions of every entry whose solved block is complete.
void writeBackStageSolution(const StageProblemFrame& frame,
                            const ba::BaSolveResult& summary,
                            const StagedBaInput& input,
                            std::vector<RegisteredCamera>& cameras_out,
                            std::vector<TriangulatedPoint>& points_out);

// Step 14: the frame-camera pixel of Euclidean point `point` seen from the
// camera-to-world `pose`, the 13 intrinsics with the principal point in
// absolute pixels. Fails behind the camera and on non-finite values.
void applyFrameIntrinsics(std::span<const double, 13> intrinsics, double x, double y, double& u, double& v);
bool projectEuclideanPointFrameCamera(const std::array<double, 7>& pose,
                                      const std::array<double, 3>& point,
                                      std::span<const double, 13> intrinsics,
                                      double& u,
                                      double& v);
// The same through the camera model of `projection` (0 frame, 1 equidistant,
// 2 equisolid), as the stage factors project: frame cameras as above,
// fisheyes through their own angle mapping. Any other kind fails.
bool projectEuclideanPointWithProjection(std::int32_t projection,
                                         const std::array<double, 7>& pose,
                                         const std::array<double, 3>& point,
                                         std::span<const double, 13> intrinsics,
                                         double& u,
                                         double& v);

// ---------------------------------------------------------------------------
// Guards and the calibration proposal.

// Whether a stage that refined the single intrinsics ran away: |k1| or |k2|
// beyond the distortion limit, focal drift from `reference_focal` beyond its
// limit, or cost growth beyond the ratio; a non-finite focal, distortion or
// cost, or a focal that is not positive, always counts as runaway.
bool intrinsicsRunawayDetected(const StagedBaStageReport& stage, double reference_focal, const StagedBaConfig& config);

CalibrationProposalState buildCanonicalCalibrationProposalState(const StagedBaInput& input,
                                                                const std::vector<FrameCalibrationGroup>& before,
                                                                const std::vector<FrameCalibrationGroup>& after,
                                                                const std::vector<RegisteredCamera>& cameras,
                                                                const std::vector<StagedBaStageReport>& reports);

// ---------------------------------------------------------------------------
// Post-BA three-sigma filter.

struct PostBaThreeSigmaFilterResult {
    std::vector<FeatureTrack> tracks;
    PostBaThreeSigmaSummary summary;
};

// Measures every observation of the adjusted reconstruction through its
// group's camera model, thresholds each camera at median + multiplier x
// scaled MAD of its own residuals and returns the tracks without the
// observations above their camera's threshold.
PostBaThreeSigmaFilterResult buildPostBaThreeSigmaFilteredTracks(const StagedBaInput& input,
                                                                 const std::vector<RegisteredCamera>& cameras,
                                                                 const std::vector<TriangulatedPoint>& points,
                                                                 const std::vector<FrameCalibrationGroup>& frame_groups,
                                                                 const StagedBaConfig& config);

// ---------------------------------------------------------------------------
// Calibration evidence, Jacobian analysis and gate of the grouped stage.

// Radius sample of one admitted observation: undistorts `pixel` through the
// group's model and adds its normalised radius and quadrant to the report,
// or counts an undistortion failure.
void addCalibrationRadiusSample(StageCalibrationGroupReport& report,
                                std::vector<double>& radii,
                                const FrameCalibrationGroup& group,
                                const KeypointPixel& pixel);

// Radius percentiles, outer counts and the tangential magnitude of a group
// from its radius list (sorted in place) and its frame calibration.
void summarizeCalibrationCoverage(StageCalibrationGroupReport& report,
                                  std::vector<double>& radii,
                                  const FrameCalibrationGroup& group,
                                  const StagedBaConfig& config);

struct CalibrationEvidence {
    bool k1 = true;
    bool high_radial = true;
    bool quadrants = true;
    bool tangential = true;
    bool all() const { return k1 && high_radial && quadrants && tangential; }
};
// The four evidence requirements of `mask` for a summarised report.
CalibrationEvidence calibrationEvidenceFor(const StageCalibrationGroupReport& report,
                                           const IntrinsicsFreeMask& mask,
                                           const StagedBaConfig& config);

struct CalibrationSelection {
    bool selected = false;
    bool proof_only = false;
};
// Whether a group's mask may be used in the solve.
CalibrationSelection selectCalibrationGroup(const StageCalibrationGroupReport& report,
                                            const IntrinsicsFreeMask& mask,
                                            const StagedBaConfig& config,
                                            bool stage_has_explicit_masks,
                                            bool single_implicit_group);

// Records the selection in the report: status, notes and, for a group that
// is not selected, the dimension lists of a fully fixed group. The caller
// holds the group's calibration block constant when `selected` is false.
void recordCalibrationSelection(StageCalibrationGroupReport& report,
                                const IntrinsicsFreeMask& mask,
                                const CalibrationSelection& selection,
                                const StagedBaConfig& config,
                                const std::string& stage_label);

struct CalibrationJacobianAnalysis {
    std::int32_t observations = 0;
    std::int32_t near_null_dimensions = 0;
    double max_abs_correlation = 0.0;
    double condition_proxy = 1.0;
};

// How well the free intrinsics of one calibration block are determined by
// the frame-reprojection factors that read it, at the solved values.
CalibrationJacobianAnalysis analyzeCalibrationJacobian(const ba::BaProblem& problem,
                                                       const ba::BaSolveResult& result,
                                                       ba::ParameterBlockId calibration_block,
                                                       const std::vector<int>& free_indices);

// Stores an analysis in the group report and appends the coupling note when
// the group is coupled.
void recordCalibrationJacobianAnalysis(StageCalibrationGroupReport& report,
                                       const CalibrationJacobianAnalysis& analysis,
                                       const StagedBaConfig& config);

struct CalibrationGateOutcome {
    bool ran = false;
    bool accepted = false;
    bool warned = false;
};

// The gate of one solved group: accepts the candidate into `frame_out`,
// `pinhole_out` and the report, accepts it with a warning, or marks the
// group "rollback_required" and sets `stage.rejected`. Does not run (status
// stays "candidate") when the candidate holds fewer than 13 values.
CalibrationGateOutcome applyCalibrationGate(StagedBaStageReport& stage,
                                            StageCalibrationGroupReport& report,
                                            const PinholeCalibrationGroup& pinhole,
                                            const FrameCalibrationGroup& before,
                                            std::span<const double> candidate,
                                            int stage_index,
                                            const std::string& stage_label,
                                            const StagedBaConfig& config,
                                            FrameCalibrationGroup& frame_out,
                                            PinholeCalibrationGroup& pinhole_out);

}  // namespace kestrivan::algorithms::sfm

namespace kestrivan::algorithms::sfm {

// ---------------------------------------------------------------------------
// Calibration routing of the stages.

// The pinhole groups of a reconstruction, valid and ascending by id, and the
// group of every camera image.
struct PinholeGroupRouting {
    std::vector<PinholeCalibrationGroup> groups;
    std::unordered_map<int, int> group_by_image;
};

// Validates the input's pinhole groups and routes every camera to one;
// without groups, one default group 0 holds the bootstrap intrinsics and
// takes every camera. Returns an upper-snake error text, empty on success;
// negative or repeated group ids are broken invariants (runtime checks).
std::string normalizePinholeGroupRouting(const StagedBaInput& input, PinholeGroupRouting& routing);

// One constant 13-value block "intr_metashape_<id>" per camera holding its
// image's fixed frame calibration; `block_by_image` is filled. Refuses
// (without touching the problem) a camera whose image has no calibration.
std::string addPerImageMetashapeCalibrationBlocks(
    ba::BaProblem& problem,
    const std::vector<RegisteredCamera>& cameras,
    const std::unordered_map<int, MetashapeFrameCalibration>& calibrations,
    std::unordered_map<int, ba::ParameterBlockId>& block_by_image);

// ---------------------------------------------------------------------------
// The stages.

// Stage 0: every pose and point under fixed intrinsics. Fills the refined
// cameras and points (after a solve) and the pinhole and frame calibration
// groups it used; data problems end the stage with a text in the warnings.
StagedBaStageReport runStage0(const StagedBaInput& input,
                              const StagedBaConfig& config,
                              std::vector<RegisteredCamera>& cameras_out,
                              std::vector<TriangulatedPoint>& points_out,
                              std::vector<PinholeCalibrationGroup>& groups_out,
                              std::vector<FrameCalibrationGroup>& frame_groups_out);

using ObservationWeights = std::unordered_map<int, std::unordered_map<std::uint64_t, double>>;
using FrameCameraCalibrations = std::unordered_map<int, MetashapeFrameCalibration>;

// Stages 2, 3 and 4: poses, points and the single pinhole intrinsics under
// focal and distortion priors. Stage 2 frees f and k1, stages 3 and 4 all
// five; stage 4 has a tighter loss and flags suspicious results. The outputs
// are written after every solve; the caller judges the report.
StagedBaStageReport runStage2(const StagedBaConfig& config,
                              const PinholeIntrinsicsValues& intrinsics,
                              const std::vector<RegisteredCamera>& cameras,
                              const std::vector<TriangulatedPoint>& points,
                              const std::vector<FeatureTrack>& tracks,
                              const KeypointMap& keypoints,
                              const ObservationWeights& observation_weights,
                              int seed_image_a,
                              int seed_image_b,
                              const FrameCameraCalibrations& frame_camera_calibrations,
                              std::vector<RegisteredCamera>& cameras_out,
                              std::vector<TriangulatedPoint>& points_out,
                              PinholeIntrinsicsValues& intrinsics_out);
StagedBaStageReport runStage3(const StagedBaConfig& config,
                              const PinholeIntrinsicsValues& intrinsics,
                              const std::vector<RegisteredCamera>& cameras,
                              const std::vector<TriangulatedPoint>& points,
                              const std::vector<FeatureTrack>& tracks,
                              const KeypointMap& keypoints,
                              const ObservationWeights& observation_weights,
                              int seed_image_a,
                              int seed_image_b,
                              const FrameCameraCalibrations& frame_camera_calibrations,
                              std::vector<RegisteredCamera>& cameras_out,
                              std::vector<TriangulatedPoint>& points_out,
                              PinholeIntrinsicsValues& intrinsics_out);
StagedBaStageReport runStage4(const StagedBaConfig& config,
                              const PinholeIntrinsicsValues& intrinsics,
                              const std::vector<RegisteredCamera>& cameras,
                              const std::vector<TriangulatedPoint>& points,
                              const std::vector<FeatureTrack>& tracks,
                              const KeypointMap& keypoints,
                              const ObservationWeights& observation_weights,
                              int seed_image_a,
                              int seed_image_b,
                              const FrameCameraCalibrations& frame_camera_calibrations,
                              std::vector<RegisteredCamera>& cameras_out,
                              std::vector<TriangulatedPoint>& points_out,
                              PinholeIntrinsicsValues& intrinsics_out);

// The working state of one staged adjustment, as the grouped stage reads,
// replaces and restores it.
struct GroupedIntrinsicsStageContext {
    std::vector<RegisteredCamera>& cameras;
    std::vector<TriangulatedPoint>& points;
    std::vector<PinholeCalibrationGroup>& calibration_groups;
    std::vector<FrameCalibrationGroup>& frame_calibration_groups;
    PinholeIntrinsicsValues& intrinsics;
    const StagedBaInput& input;
    const StagedBaConfig& config;
    int& stage_counter;
    StagedBaResult& result;
};

// The label of ladder target 0 .. 8 ("" above 8).
std::string groupedIntrinsicsTargetLabel(int target);

// One grouped intrinsics stage: the calibration groups' intrinsics freed by
// the ladder mask of `target` or by `explicit_group_free_masks`, under the
// evidence checks and the calibration gate. All or nothing: true when the
// working state was replaced, false when the complete previous state was
// restored. Appends its report (and, when accepted, a snapshot) to the
// result.
bool runGroupedIntrinsicsStage(GroupedIntrinsicsStageContext& state,
                               int target,
                               const std::unordered_map<int, IntrinsicsFreeMask>& explicit_group_free_masks,
                               bool focal_continuation);

// The verdict on one of Stages 2 to 4: empty when its result may be taken,
// else "REJECTED_SOLVER_SOLUTION_UNUSABLE" or "REJECTED_INTRINSICS_RUNAWAY"
// (a runaway includes non-finite intrinsics or cost and a focal length that
// is not positive).
std::string distortionStageRejection(const StagedBaStageReport& report,
                                     const PinholeIntrinsicsValues& intrinsics_out,
                                     double reference_focal,
                                     const StagedBaConfig& config);

// The staged global bundle adjustment: Stage 0, the intrinsics stages with
// their skips, guards and rollbacks, the calibration proposal and the
// optional three-sigma refit.
StagedBaResult runStagedBA(const StagedBaInput& input, const StagedBaConfig& config);

// ---------------------------------------------------------------------------
// Local bundle adjustment around a newly registered camera.

struct LocalBundleAdjustmentConfig {
    int backend = 0;  // 0 Ceres, 1 native
    int neighbor_rings = 1;
    int max_iterations = 100;
    double function_tolerance = 1e-6;
    double huber_delta = 3.0;
    int min_scope_points = 3;
    int min_scope_cameras = 2;
    // The new camera is passed over when the gauge's cameras are chosen.
    bool admission = false;
    // 1: per-image frame calibrations and camera-to-world pose blocks; any
    // other value: the shared pinhole intrinsics and world-to-camera blocks.
    int intrinsics_mode = 0;
};

struct LocalBundleAdjustmentInput {
    int new_camera_id = -1;
    // The first seed camera of the reconstruction, held where it is when it
    // falls into the scope: the staged adjustments that follow rely on it
    // staying at the reference pose. -1: none.
    int seed_image_a = -1;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    std::vector<FeatureTrack> tracks;
    KeypointMap keypoints;
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, double>> observation_weights;
    PinholeIntrinsicsValues pinhole_intrinsics{};
    std::unordered_map<int, MetashapeFrameCalibration> frame_camera_calibrations;
};

struct LocalBundleAdjustmentReport {
    bool success = false;
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    int new_camera_id = -1;
    std::vector<int> scope_cameras;
    int scope_points = 0;
    int observations = 0;
    double initial_cost = 0.0;
    double final_cost = 0.0;
    std::string termination;  // "CONVERGED", "NO_CONVERGENCE" or "FAILURE"
    std::vector<std::string> notes;
    std::string fixed_description;
    int status = 0;  // 0 success, 2 scope or calibration refused, 3 no observation, 6 solve failed
    double elapsed_ms = 0.0;
    // Diagnostics of the new camera.
    int diagnostic_camera_id = -1;
    int new_cam_obs = 0;
    int behind = 0;
    double median_px = -1.0;
    double p95 = -1.0;
    double pose_delta_t = 0.0;
    double pose_delta_R = 0.0;  // degrees
    bool new_camera_constant = false;
    std::array<double, 4> before_q{};
    std::array<double, 4> after_q{};
    std::array<double, 4> up_q{};
    std::array<double, 3> before_t{};
    std::array<double, 3> after_t{};
    double trace = 0.0;
    std::vector<int> fixed_cameras;
    bool new_camera_fixed = false;
    std::string reason;
};

// Refines the new camera, its covisibility neighbours and their shared
// points under fixed intrinsics, the rest of the reconstruction held; writes
// one "[local-ba]" line when it reached the solver. Refusals are verdicts in
// the report.
LocalBundleAdjustmentReport runLocalBundleAdjustment(const LocalBundleAdjustmentInput& input,
                                                     const LocalBundleAdjustmentConfig& config);

}  // namespace kestrivan::algorithms::sfm
