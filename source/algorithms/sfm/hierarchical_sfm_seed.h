#pragma once

// Seeds of small reconstructions and the pose checks around them:
// - the pairwise pose consistency verdict, which accepts or rejects the pose
//   found for a candidate image by comparing it with the two-view geometry
//   between that image and each registered neighbour;
// - the seed pair correspondences, which turn what two images share into the
//   input of a relative pose estimator (normalised points or unit bearings);
// - the hierarchical mini-group seed, which starts a reconstruction from the
//   best of a group's image pairs.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/triangulated_point.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

// ---- Pairwise pose consistency verdict ------------------------------------

// A 3x3 rotation, row by row.
using RotationMatrix3 = std::array<double, 9>;
inline constexpr RotationMatrix3 kIdentityRotation3{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// Thresholds of the verdict. The defaults are the camera admission's values.
struct PairwisePoseConsistencyConfig {
    std::int32_t min_matches = 80;           // fewest correspondences of a usable edge
    std::int32_t min_inliers = 30;           // fewest inliers of a usable edge
    double min_inlier_ratio = 0.15;          // smallest inlier ratio of a usable edge
    double max_rot_disagree_deg = 30.0;      // largest disagreement of a consistent edge
    std::int32_t min_strong_edges = 2;       // fewest usable edges for a judged verdict
    bool require_min_strong_edges = false;   // reject when there are fewer
    double max_dispersion_deg = 30.0;        // largest spread of the rotation hypotheses
    bool reject_contradiction_majority = true;
    bool check_rotation_dispersion = true;
    // The estimator options of the evidence; the verdict does not read them.
    RelativePoseConfig relative_pose{8, 0.001, 0.999, 1000, 2391, false, 0, 0};
};

// The two-view evidence between the candidate and one registered neighbour.
// Rotations are world-to-camera (camera coordinates R X + t), and the
// relative rotations take the neighbour's camera coordinates to the
// candidate's: predicted = R_candidate R_neighbour^T.
struct PairwisePoseEdgeEvidence {
    std::int32_t neighbor_image = -1;
    std::int32_t matches = 0;
    std::int32_t inliers = 0;        // 0 when the estimate failed
    double inlier_ratio = 0.0;       // 0 when the estimate failed
    RotationMatrix3 estimated_relative_rotation = kIdentityRotation3;
    RotationMatrix3 predicted_relative_rotation = kIdentityRotation3;
    bool has_rotation_hypothesis = false;  // the estimate succeeded
    // The candidate's world-to-camera rotation as this edge predicts it:
    // estimated_relative_rotation R_neighbour.
    RotationMatrix3 rotation_hypothesis = kIdentityRotation3;
};

struct PairwisePoseEdgeVerdict {
    std::int32_t neighbor_image = -1;
    // "WEAK_LOW_MATCHES", "WEAK_LOW_INLIERS", "WEAK_LOW_INLIER_RATIO",
    // "CONTRADICTS_PAIRWISE_GEOMETRY" or "STRONG".
    std::string status;
    std::int32_t matches = 0;
    std::int32_t inliers = 0;
    double inlier_ratio = 0.0;
    double rot_disagree_deg = -1.0;  // estimated against predicted, strong edges only
    bool strong = false;
    bool contradicts = false;
};

struct PairwisePoseConsistencyReport {
    std::int32_t candidate_image = -1;
    std::vector<PairwisePoseEdgeVerdict> edges;  // one per evidence record, same order
    std::int32_t strong_edges = 0;
    std::int32_t contradictions = 0;
    double median_disagree_deg = -1.0;  // over the strong edges
    double max_disagree_deg = -1.0;
    double dispersion_deg = -1.0;  // largest angle between two rotation hypotheses
    bool accepted = false;
    // Empty when accepted, else "INSUFFICIENT_PAIRWISE_CONSISTENCY_SUPPORT",
    // "PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY" or
    // "GLOBAL_ROTATION_HYPOTHESIS_DISPERSION".
    std::string reason;
};

// The angle in degrees of the rotation between a and b (either order):
// acos of (sum of the entrywise products - 1) / 2, clamped to [-1, 1].
double rotationAngleDegrees(const RotationMatrix3& a, const RotationMatrix3& b);

// Grades every edge (weak, strong, contradicting), summarises the
// disagreements and the spread of the rotation hypotheses, and accepts or
// rejects the candidate. Never throws.
PairwisePoseConsistencyReport evaluatePairwisePoseConsistency(std::int32_t candidate_image,
                                                              const std::vector<PairwisePoseEdgeEvidence>& evidence,
                                                              const PairwisePoseConsistencyConfig& config);

// ---- Seed pair correspondences -------------------------------------------

using PinholeIntrinsicsByImage = std::unordered_map<std::int32_t, PinholeIntrinsics>;
using FrameCalibrationsByImage = std::unordered_map<std::int32_t, MetashapeFrameCalibration>;

// The keypoint's normalised undistorted point: through the image's frame
// calibration when it has one, else its pinhole intrinsics. False for a
// missing keypoint, no calibration or a failed undistortion; x and y are
// meaningful only when true.
bool normalizedObservation(std::int32_t image,
                           std::uint64_t keypoint,
                           const KeypointMap& keypoints,
                           const PinholeIntrinsicsByImage& pinhole,
                           const FrameCalibrationsByImage& frame,
                           double* x,
                           double* y);

// The keypoint's unit bearing in its camera: through the frame calibration's
// projection (frame and both fisheyes) when the image has one, else the
// normalised pinhole point (x, y, 1) / |(x, y, 1)|.
bool unitBearingObservation(std::int32_t image,
                            std::uint64_t keypoint,
                            const KeypointMap& keypoints,
                            const PinholeIntrinsicsByImage& pinhole,
                            const FrameCalibrationsByImage& frame,
                            std::array<double, 3>* bearing);

// The correspondences (image a first) of the tracks that observe images a and
// b once each, in track order, with each track's evidence appended to
// `evidence` in parallel. Tracks observing either image twice and tracks
// whose observations do not convert are left out.
std::vector<NormalizedCorrespondence> trackNormalizedCorrespondences(std::int32_t image_a,
                                                                     std::int32_t image_b,
                                                                     const std::vector<FeatureTrack>& tracks,
                                                                     const KeypointMap& keypoints,
                                                                     const PinholeIntrinsicsByImage& pinhole,
                                                                     const FrameCalibrationsByImage& frame,
                                                                     std::vector<CorrespondenceEvidence>& evidence);
std::vector<BearingCorrespondence> trackBearingCorrespondences(std::int32_t image_a,
                                                               std::int32_t image_b,
                                                               const std::vector<FeatureTrack>& tracks,
                                                               const KeypointMap& keypoints,
                                                               const PinholeIntrinsicsByImage& pinhole,
                                                               const FrameCalibrationsByImage& frame,
                                                               std::vector<CorrespondenceEvidence>& evidence);

// The bearing correspondences (image a first) of the one accepted entry of
// `pairs` for images a and b, stored either way round, with each match's
// evidence appended to `evidence`. No accepted entry gives none; a second
// accepted entry for the pair fails the runtime check "!pair_found".
std::vector<BearingCorrespondence> directPairBearingCorrespondences(std::int32_t image_a,
                                                                   std::int32_t image_b,
                                                                   const std::vector<PairwiseMatches>& pairs,
                                                                   const KeypointMap& keypoints,
                                                                   const PinholeIntrinsicsByImage& pinhole,
                                                                   const FrameCalibrationsByImage& frame,
                                                                   std::vector<CorrespondenceEvidence>& evidence);

// ---- Hierarchical mini-group seed ------------------------------------------

struct HierarchicalMiniGroupSeedConfig {
    std::uint64_t primary_pair_candidates = 20;  // always attempted, from the head of the list (> 0)
    std::uint64_t max_pair_candidates = 50;      // the list is cut to this (>= primary)
    std::uint64_t min_shared_tracks = 8;         // least covisibility of a pair (>= 8)
    std::int32_t minimum_essential_inliers = 8;  // least relative pose inliers (>= 5)
    std::int32_t required_image = -1;            // every pair must contain it; -1 none
    std::int32_t forced_image_a = -1;            // a forced pair: both -1 or both set and different
    std::int32_t forced_image_b = -1;
    std::uint64_t deterministic_seed = 2391;     // must be 2391
};

// One attempted pair.
struct HierarchicalSeedCandidateReport {
    std::int32_t image_a = -1;
    std::int32_t image_b = -1;
    std::int32_t shared_tracks = 0;  // low 32 bits of the pair's covisibility
    std::int32_t correspondences = 0;
    std::string geometry_model = "normalized_frame";  // or "central_unit_bearing"
    bool essential_success = false;
    std::int32_t essential_inliers = 0;
    double essential_inlier_ratio = 0.0;
    std::int32_t triangulated_points = 0;
    std::int32_t calibration_validated_points = 0;  // seed points usable for PnP
    bool third_registered = false;
    std::int32_t third_image = -1;
    std::int32_t third_pnp_correspondences = 0;
    std::int32_t third_pnp_inliers = 0;
    bool selected = false;
    // Why the attempt stopped ("INVALID_FULL_SPHERE_SEED_FOCAL",
    // "INSUFFICIENT_ESSENTIAL_INLIERS" or the estimator's reason); empty when
    // it produced a seed.
    std::string reason;
};

struct HierarchicalMiniGroupSeedResult {
    bool success = false;
    // Empty on success, else "FORCED_SEED_PAIR_HAS_INSUFFICIENT_SUPPORT",
    // "NO_PAIR_WITH_MINIMUM_SHARED_TRACKS" or "NO_VALID_ESSENTIAL_SEED".
    std::string failure_reason;
    std::int32_t image_a = -1;
    std::int32_t image_b = -1;
    std::int32_t third_image = -1;
    std::int32_t shared_tracks = 0;
    std::int32_t essential_inliers = 0;
    std::int32_t triangulated_points = 0;
    std::int32_t calibration_validated_points = 0;
    std::int32_t third_pnp_correspondences = 0;
    std::int32_t third_pnp_inliers = 0;
    std::vector<RegisteredCamera> cameras;  // the two seed cameras; image a at the origin
    std::vector<TriangulatedPoint> points;
    std::vector<HierarchicalSeedCandidateReport> candidate_reports;  // every attempt, in order
};

// Starts a small reconstruction from one group's images: lists the pairs
// sharing at least min_shared_tracks tracks (largest first), and for each
// attempted pair estimates the relative pose (normalised points, or unit
// bearings for fisheye calibrations), builds the two seed cameras (image a at
// the origin, the baseline of unit length), triangulates the shared tracks
// and tries to register one more image of the group by PnP. The best attempt
// (a registered third view, then more third-view inliers, validated points
// and relative pose inliers, then the smaller pair) becomes the seed.
// `direct_pair_matches` (may be null) feeds the bearing model only. Broken
// preconditions fail runtime checks; everything else is in the result. Logs
// nothing of its own.
HierarchicalMiniGroupSeedResult initializeHierarchicalMiniGroupSeed(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const KeypointMap& keypoints,
    const PinholeIntrinsicsByImage& pinhole,
    const FrameCalibrationsByImage& frame,
    const HierarchicalMiniGroupSeedConfig& config,
    const std::vector<PairwiseMatches>* direct_pair_matches);

}  // namespace kestrivan::algorithms::sfm
