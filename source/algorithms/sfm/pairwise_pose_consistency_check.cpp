#include "algorithms/sfm/pairwise_pose_consistency_check.h"

#include <cstddef>
#include <optional>

#include "algorithms/sfm/staged_ba.h"

namespace kestrivan::algorithms::sfm {
namespace {

RotationMatrix3 multiply(const RotationMatrix3& a, const RotationMatrix3& b) {
    RotationMatrix3 out{};
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
        }
    }
    return out;
}

RotationMatrix3 transposed(const RotationMatrix3& a) {
    return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

// The world-to-camera rotation of a registered pose. Registered quaternions
// turn camera axes into world axes; the relative pose estimator's rotation
// takes camera coordinates of one view to the other's, so both sides of the
// comparison must be world-to-camera (x_cam = R X + t): the relative rotation
// from view o to view c is then R_c R_o^T and the candidate's rotation that
// the pair predicts is R_rel R_o.
RotationMatrix3 worldToCameraRotation(std::int32_t image_id, const std::array<double, 7>& pose) {
    const BaPoseBlock block = registeredCameraToBaPose(RegisteredCamera{image_id, pose}, 0);
    return rotationFromQuaternion(block.values);
}

}  // namespace

RotationMatrix3 rotationFromQuaternion(const std::array<double, 7>& pose) {
    const double w = pose[0];
    const double x = pose[1];
    const double y = pose[2];
    const double z = pose[3];
    return {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
            2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
            2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
}

PairwisePoseConsistencyReport checkPairwisePoseConsistency(std::int32_t candidate_image,
                                                           const std::array<double, 7>& candidate_pose,
                                                           const std::vector<RegisteredCamera>& registered,
                                                           const std::vector<FeatureTrack>& tracks,
                                                           const KeypointMap& keypoints,
                                                           const PinholeIntrinsics& intrinsics,
                                                           const PairwisePoseConsistencyConfig& config) {
    const RotationMatrix3 candidate_rotation = worldToCameraRotation(candidate_image, candidate_pose);
    const auto candidate_index = static_cast<std::uint64_t>(static_cast<std::int64_t>(candidate_image));
    std::vector<PairwisePoseEdgeEvidence> edges;
    for (const RegisteredCamera& other : registered) {
        if (other.image_id == candidate_image) {
            continue;
        }
        const auto other_index = static_cast<std::uint64_t>(static_cast<std::int64_t>(other.image_id));
        PairwisePoseEdgeEvidence edge;
        edge.neighbor_image = other.image_id;
        std::vector<NormalizedCorrespondence> correspondences;
        std::vector<CorrespondenceEvidence> evidence;
        for (const FeatureTrack& track : tracks) {
            std::optional<std::uint64_t> keypoint_other;
            std::optional<std::uint64_t> keypoint_candidate;
            for (const FeatureTrackObservation& observation : track.observations) {
                if (observation.image_index == other_index) {
                    keypoint_other = observation.keypoint_index;
                }
                if (observation.image_index == candidate_index) {
                    keypoint_candidate = observation.keypoint_index;
                }
            }
            if (!keypoint_other || !keypoint_candidate) {
                continue;
            }
            const std::optional<KeypointPixel> pixel_other = keypoints.pixel(other_index, *keypoint_other);
            const std::optional<KeypointPixel> pixel_candidate =
                keypoints.pixel(candidate_index, *keypoint_candidate);
            if (!pixel_other || !pixel_candidate) {
                continue;
            }
            correspondences.push_back({((*pixel_other)[0] - intrinsics.cx) / intrinsics.f,
                                       ((*pixel_other)[1] - intrinsics.cy) / intrinsics.f,
                                       ((*pixel_candidate)[0] - intrinsics.cx) / intrinsics.f,
                                       ((*pixel_candidate)[1] - intrinsics.cy) / intrinsics.f});
            evidence.push_back(track.evidence);
        }
        edge.matches = static_cast<std::int32_t>(correspondences.size());
        const RelativePoseResult estimate =
            estimateRelativePose(correspondences, config.relative_pose, evidence.data(), evidence.size());
        if (estimate.success) {
            edge.inliers = estimate.inliers;
            edge.inlier_ratio = estimate.inlier_ratio;
            edge.estimated_relative_rotation = estimate.rotation;
            const RotationMatrix3 other_rotation = worldToCameraRotation(other.image_id, other.pose);
            edge.predicted_relative_rotation = multiply(candidate_rotation, transposed(other_rotation));
            edge.has_rotation_hypothesis = true;
            edge.rotation_hypothesis = multiply(estimate.rotation, other_rotation);
        }
        edges.push_back(edge);
    }
    return evaluatePairwisePoseConsistency(candidate_image, edges, config);
}

}  // namespace kestrivan::algorithms::sfm
