#include "algorithms/sfm/camera_insertion_bundle_provenance.h"

#include <cmath>
#include <iostream>
#include <utility>
#include <vector>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

void logBundleProvenanceBeforeBundle(const CameraInsertionEvidence& evidence,
                                     CameraInsertionInitializerKind initializer,
                                     const InsertionPose& initial_pose,
                                     const CameraInsertionCalibrationState& calibrations,
                                     double gate_px) {
    const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibrations, evidence.candidate_image_id);
    RASSERT(candidate_group != nullptr, evidence.candidate_image_id);
    const InsertionMat3 r = quaternionToRotation({initial_pose[0], initial_pose[1], initial_pose[2], initial_pose[3]});
    const double f = candidate_group->calibration.f;
    std::int32_t old_tracks = 0;
    std::int32_t valid = 0;
    std::int32_t behind = 0;
    std::int32_t within_gate = 0;
    std::int32_t front = 0;
    std::int32_t back = 0;
    std::vector<double> residuals;
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        if (!track.has_point) {
            continue;
        }
        ++old_tracks;
        const ObservationReprojection reprojection =
            observationReprojectionError(initial_pose, track.point, candidate_group->calibration, track.pixel);
        if (reprojection.ok) {
            ++valid;
            residuals.push_back(reprojection.error);
            within_gate += reprojection.error <= gate_px ? 1 : 0;
        } else if (reprojection.behind) {
            ++behind;
        }
        // The ray test on both sides: a point that fits its observation only
        // from behind the camera shows a sign error, not a bad match.
        const InsertionVec3 d{track.point[0] - initial_pose[4], track.point[1] - initial_pose[5],
                              track.point[2] - initial_pose[6]};
        const InsertionVec3 v{r[0] * d[0] + r[3] * d[1] + r[6] * d[2], r[1] * d[0] + r[4] * d[1] + r[7] * d[2],
                              r[2] * d[0] + r[5] * d[1] + r[8] * d[2]};
        if (std::isfinite(v[2]) && std::abs(v[2]) > 1e-10) {
            const double e = f * std::hypot(v[0] / v[2] - track.normalized[0], v[1] / v[2] - track.normalized[1]);
            if (std::isfinite(e) && e <= gate_px) {
                if (v[2] > 0.0) {
                    ++front;
                } else {
                    ++back;
                }
            }
        }
    }
    SfmLogLine(std::cout) << "[camera-insertion-xyz-provenance] stage=before_bundle"
                          << " image_id=" << evidence.candidate_image_id << " initializer=" << toString(initializer)
                          << " old_track_count=" << old_tracks << " initial_old_candidate_valid=" << valid
                          << " initial_old_candidate_behind=" << behind << " initial_old_candidate_4px=" << within_gate
                          << " normalized_two_sided_front_4px=" << front
                          << " normalized_two_sided_behind_4px=" << back
                          << " initial_old_candidate_median_px=" << percentile(std::move(residuals), 0.5)
                          << " candidate_inlier_gate_px=" << gate_px << " seed=2391 mode=observational_only\n";
}

void logBundleProvenanceAfterBundle(const CameraInsertionBundleProposal& proposal,
                                    const CameraInsertionEvidence& evidence,
                                    const std::unordered_map<std::int32_t, InsertionVec3>& optimized_positions,
                                    const RegisteredCameraMap& registered,
                                    const CameraInsertionCalibrationState& calibrations,
                                    double gate_px) {
    const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibrations, evidence.candidate_image_id);
    RASSERT(candidate_group != nullptr, evidence.candidate_image_id);
    std::vector<double> motions;
    std::int32_t nonfinite_motions = 0;
    std::int32_t local_valid = 0;
    std::int32_t local_within_gate = 0;
    std::vector<double> local_residuals;
    std::vector<double> old_anchor_residuals;
    std::vector<double> local_anchor_residuals;
    std::int32_t missing_pairs = 0;
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        if (!track.has_point) {
            continue;
        }
        const auto optimized = optimized_positions.find(track.track_id);
        RASSERT(optimized != optimized_positions.end(), track.track_id);
        const InsertionVec3& p = optimized->second;
        const double motion = std::hypot(p[0] - track.point[0], p[1] - track.point[1], p[2] - track.point[2]);
        if (std::isfinite(motion)) {
            motions.push_back(motion);
        } else {
            ++nonfinite_motions;
        }
        const ObservationReprojection local =
            observationReprojectionError(proposal.pose, p, candidate_group->calibration, track.pixel);
        if (local.ok) {
            ++local_valid;
            local_residuals.push_back(local.error);
            local_within_gate += local.error <= gate_px ? 1 : 0;
        }
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            const auto camera = registered.find(anchor.image_id);
            const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, anchor.image_id);
            RASSERT(camera != registered.end() && group != nullptr, anchor.image_id, registered.size(),
                    calibrations.groups.size());
            const ObservationReprojection old_anchor =
                observationReprojectionError(camera->second.pose, track.point, group->calibration, anchor.pixel);
            const ObservationReprojection local_anchor =
                observationReprojectionError(camera->second.pose, p, group->calibration, anchor.pixel);
            if (old_anchor.ok) {
                old_anchor_residuals.push_back(old_anchor.error);
            }
            if (local_anchor.ok) {
                local_anchor_residuals.push_back(local_anchor.error);
            }
            missing_pairs += (!old_anchor.ok || !local_anchor.ok) ? 1 : 0;
        }
    }
    const std::size_t finite_motions = motions.size();
    const double motion_median = percentile(motions, 0.5);
    const double motion_p95 = percentile(std::move(motions), 0.95);
    const std::size_t old_anchor_valid = old_anchor_residuals.size();
    const std::size_t local_anchor_valid = local_anchor_residuals.size();
    SfmLogLine(std::cout) << "[camera-insertion-xyz-provenance] stage=same_track_after_bundle"
                          << " image_id=" << evidence.candidate_image_id
                          << " initializer=" << toString(proposal.initializer)
                          << " old_track_count=" << proposal.accepted_network_tracks
                          << " old_candidate_valid=" << proposal.accepted_network_valid
                          << " old_candidate_4px=" << proposal.accepted_network_inliers
                          << " local_candidate_valid=" << local_valid << " local_candidate_4px=" << local_within_gate
                          << " local_candidate_median_px=" << percentile(std::move(local_residuals), 0.5)
                          << " old_anchor_valid=" << old_anchor_valid
                          << " old_anchor_median_px=" << percentile(std::move(old_anchor_residuals), 0.5)
                          << " local_anchor_valid=" << local_anchor_valid
                          << " local_anchor_median_px=" << percentile(std::move(local_anchor_residuals), 0.5)
                          << " missing_anchor_pair_projections=" << missing_pairs
                          << " xyz_motion_finite=" << finite_motions << " xyz_motion_nonfinite=" << nonfinite_motions
                          << " xyz_motion_median=" << motion_median << " xyz_motion_p95=" << motion_p95
                          << " candidate_inlier_gate_px=" << gate_px << " seed=2391 mode=observational_only\n";
}

}  // namespace kestrivan::algorithms::sfm
