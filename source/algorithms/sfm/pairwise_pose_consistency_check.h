#pragma once

// The pairwise pose consistency check of a newly registered camera: for every
// other registered camera, the relative pose of the pair estimated directly
// from their shared tracks, set beside the relative rotation the registered
// poses imply, then judged by evaluatePairwisePoseConsistency.

#include <array>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/hierarchical_sfm_seed.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

// The standard rotation matrix (row by row) of the quaternion (w, x, y, z) in
// the first four values of `pose`, taken as given (no renormalisation).
RotationMatrix3 rotationFromQuaternion(const std::array<double, 7>& pose);

// The candidate's camera-to-world `candidate_pose` (only its quaternion is
// read) against every registered camera with another image id, in vector
// order. Each pair's correspondences come from the tracks that observe both
// images (the last observation of each image in a track counts), normalised
// with f, cx and cy of `intrinsics` (no radial terms), the neighbour as view
// a and the candidate as view b; the estimate uses config.relative_pose and
// the tracks' evidence. A failed estimate leaves an edge with its
// correspondence count, no inliers and no rotation hypothesis.
PairwisePoseConsistencyReport checkPairwisePoseConsistency(std::int32_t candidate_image,
                                                           const std::array<double, 7>& candidate_pose,
                                                           const std::vector<RegisteredCamera>& registered,
                                                           const std::vector<FeatureTrack>& tracks,
                                                           const KeypointMap& keypoints,
                                                           const PinholeIntrinsics& intrinsics,
                                                           const PairwisePoseConsistencyConfig& config);

}  // namespace kestrivan::algorithms::sfm
