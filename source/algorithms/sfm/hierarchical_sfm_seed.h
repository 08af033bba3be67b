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
#include <vector>

#include "algorithms/sfm/pairwise_relative_pose_estimation.h"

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

}  // namespace kestrivan::algorithms::sfm
