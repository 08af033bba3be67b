#include "algorithms/sfm/camera_insertion_audit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <unordered_map>
#include <utility>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using PointByTrack = std::unordered_map<std::int32_t, InsertionVec3>;

struct ObservationCohort {
    std::int64_t observations = 0;
    std::vector<double> residuals;  // ok observations
    std::int64_t behind = 0;
    std::int64_t numerical = 0;
    std::int64_t inliers = 0;
    double weighted_robust_cost = 0.0;
    double valid_weight = 0.0;
};

struct TrackCohort {
    std::int64_t tracks = 0;
    std::int64_t all_valid = 0;
    std::int64_t all_observations_inliers = 0;
    std::int64_t all_observations_le_8px = 0;
    std::int64_t all_observations_le_16px = 0;
    std::vector<double> maximum_errors;
    std::int64_t old_xyz_exact = 0;
    std::vector<double> old_motions;
    std::int64_t reference_xyz_exact = 0;
    std::vector<double> reference_motions;
};

PointByTrack indexPoints(std::span<const TriangulatedPoint> points) {
    PointByTrack index;
    index.reserve(points.size());
    for (const TriangulatedPoint& p : points) {
        const auto inserted = index.emplace(p.track_id, p.xyz);
        RASSERT(inserted.second, p.track_id);
    }
    return index;
}

double distance(const InsertionVec3& a, const InsertionVec3& b) {
    return norm3({a[0] - b[0], a[1] - b[1], a[2] - b[2]});
}

// Huber cost of a pixel error e with width delta.
double huber(double e, double delta) {
    return e <= delta ? 0.5 * e * e : (e - 0.5 * delta) * delta;
}

}  // namespace

void logCameraInsertionGeometryAudit(const std::string& stage,
                                     const CameraInsertionEvidence& evidence,
                                     const std::array<double, 4>& candidate_rotation,
                                     const std::array<double, 3>& candidate_center,
                                     std::span<const TriangulatedPoint> points,
                                     const std::vector<RegisteredCamera>& registered,
                                     double huber_px,
                                     double gate_px,
                                     const CameraInsertionCalibrationState& calibrations,
                                     std::span<const TriangulatedPoint> reference_points) {
    const auto start = std::chrono::steady_clock::now();
    const PointByTrack point_by_track = indexPoints(points);
    const PointByTrack reference_by_track = indexPoints(reference_points);

    std::unordered_map<std::int32_t, InsertionPose> poses;
    for (const RegisteredCamera& camera : registered) {
        poses.emplace(camera.image_id, camera.pose);
    }
    poses[evidence.candidate_image_id] = {candidate_rotation[0], candidate_rotation[1], candidate_rotation[2],
                                          candidate_rotation[3], candidate_center[0],   candidate_center[1],
                                          candidate_center[2]};

    // Ordered by name (byte-wise), then image id; aggregates carry image -1.
    std::map<std::pair<std::string, std::int32_t>, ObservationCohort> observation_cohorts;
    std::map<std::string, TrackCohort> track_cohorts;

    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        const auto point = point_by_track.find(track.track_id);
        RASSERT(point != point_by_track.end(), track.track_id);
        const InsertionVec3& p = point->second;

        const std::string label = (track.has_point ? "old_a" : "new_a") + std::to_string(track.anchors.size());
        std::vector<std::int32_t> anchor_ids;
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            anchor_ids.push_back(anchor.image_id);
        }
        std::sort(anchor_ids.begin(), anchor_ids.end());
        std::string anchor_label = label + "_anchors";
        for (const std::int32_t id : anchor_ids) {
            anchor_label += "_" + std::to_string(id);
        }

        bool all_valid = true;
        bool all_inliers = true;
        double maximum_error = 0.0;
        const double weight = track.evidence.weight;
        const auto evaluateAuditObservation = [&](std::int32_t image_id, const std::array<double, 2>& pixel) {
            const auto pose = poses.find(image_id);
            const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, image_id);
            RASSERT(pose != poses.end() && group != nullptr, image_id, track.track_id);
            const ObservationReprojection r = observationReprojectionError(pose->second, p, group->calibration, pixel);
            if (r.ok) {
                maximum_error = std::max(maximum_error, r.error);
                if (r.error > gate_px) {
                    all_inliers = false;
                }
            } else {
                all_valid = false;
                all_inliers = false;
            }
            for (const std::pair<std::string, std::int32_t>& key :
                 {std::pair<std::string, std::int32_t>{"all", -1}, std::pair<std::string, std::int32_t>{label, -1},
                  std::pair<std::string, std::int32_t>{label, image_id}}) {
                ObservationCohort& cohort = observation_cohorts[key];
                ++cohort.observations;
                if (r.ok) {
                    cohort.residuals.push_back(r.error);
                    cohort.valid_weight += weight;
                    cohort.weighted_robust_cost += weight * huber(r.error, huber_px);
                    if (r.error <= gate_px) {
                        ++cohort.inliers;
                    }
                } else if (r.behind) {
                    ++cohort.behind;
                } else {
                    ++cohort.numerical;
                }
            }
        };
        evaluateAuditObservation(evidence.candidate_image_id, track.pixel);
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            evaluateAuditObservation(anchor.image_id, anchor.pixel);
        }

        const auto reference = reference_by_track.find(track.track_id);
        for (const std::string& name : {std::string("all"), label, anchor_label}) {
            TrackCohort& cohort = track_cohorts[name];
            ++cohort.tracks;
            if (all_valid) {
                ++cohort.all_valid;
                cohort.maximum_errors.push_back(maximum_error);
                cohort.all_observations_inliers += all_inliers ? 1 : 0;
                cohort.all_observations_le_8px += maximum_error <= 8.0 ? 1 : 0;
                cohort.all_observations_le_16px += maximum_error <= 16.0 ? 1 : 0;
            }
            if (track.has_point) {
                cohort.old_motions.push_back(distance(p, track.point));
                cohort.old_xyz_exact += p == track.point ? 1 : 0;
            }
            if (reference != reference_by_track.end()) {
                cohort.reference_motions.push_back(distance(p, reference->second));
                cohort.reference_xyz_exact += p == reference->second ? 1 : 0;
            }
        }
    }

    for (const auto& [key, cohort] : observation_cohorts) {
        SfmLogLine(std::cout) << "[camera-insertion-population] stage=" << stage
                              << " candidate=" << evidence.candidate_image_id << " cohort=" << key.first
                              << " image=" << key.second << " observations=" << cohort.observations
                              << " valid=" << cohort.residuals.size() << " behind=" << cohort.behind
                              << " numerical=" << cohort.numerical << " inliers=" << cohort.inliers
                              << " median_px=" << percentile(cohort.residuals, 0.5)
                              << " p95_px=" << percentile(cohort.residuals, 0.95)
                              << " weighted_robust_cost=" << cohort.weighted_robust_cost
                              << " valid_weight=" << cohort.valid_weight << " cost_per_valid="
                              << (cohort.valid_weight > 0.0 ? cohort.weighted_robust_cost / cohort.valid_weight : -1.0)
                              << " huber_px=" << huber_px << " gate_px=" << gate_px
                              << " seed=2391 mode=observational_only\n";
    }
    for (const auto& [name, cohort] : track_cohorts) {
        SfmLogLine(std::cout) << "[camera-insertion-population-tracks] stage=" << stage
                              << " candidate=" << evidence.candidate_image_id << " cohort=" << name
                              << " tracks=" << cohort.tracks << " all_valid=" << cohort.all_valid
                              << " all_observations_inliers=" << cohort.all_observations_inliers
                              << " all_observations_le_8px=" << cohort.all_observations_le_8px
                              << " all_observations_le_16px=" << cohort.all_observations_le_16px
                              << " max_residual_median_px=" << percentile(cohort.maximum_errors, 0.5)
                              << " old_xyz_exact=" << cohort.old_xyz_exact
                              << " old_xyz_count=" << cohort.old_motions.size()
                              << " old_motion_median=" << percentile(cohort.old_motions, 0.5)
                              << " reference_xyz_exact=" << cohort.reference_xyz_exact
                              << " reference_xyz_count=" << cohort.reference_motions.size()
                              << " reference_motion_median=" << percentile(cohort.reference_motions, 0.5)
                              << " gate_px=" << gate_px << " seed=2391 mode=observational_only\n";
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    SfmLogLine(std::cout) << "[camera-insertion-population-end] stage=" << stage
                          << " candidate=" << evidence.candidate_image_id << " elapsed_seconds="
                          << static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
                                 1e9
                          << " seed=2391 mode=observational_only\n";
}

void logCameraInsertionAnchorProvenanceAudit(const CameraInsertionEvidence& evidence,
                                             const std::vector<CameraInsertionInitializer>& initializers,
                                             const std::vector<RegisteredCamera>& registered,
                                             const CameraInsertionCalibrationState& calibrations,
                                             double accepted_network_inlier_threshold_px,
                                             const AnchorTrackTriangulation& triangulate) {
    const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibrations, evidence.candidate_image_id);
    RASSERT(candidate_group != nullptr, evidence.candidate_image_id);
    const CameraInsertionInitializer* reference = nullptr;
    for (const CameraInsertionInitializer& initializer : initializers) {
        if (initializer.available && initializer.kind == CameraInsertionInitializerKind::MultiEdgeBearing) {
            reference = &initializer;
            break;
        }
    }
    InsertionPose reference_pose{};
    if (reference != nullptr) {
        reference_pose = {reference->rotation[0], reference->rotation[1], reference->rotation[2],
                          reference->rotation[3], reference->center[0],   reference->center[1],
                          reference->center[2]};
    }

    std::int64_t old_tracks = 0;
    std::int64_t two_anchor_tracks = 0;
    std::int64_t triangulated = 0;
    std::int64_t triangulation_failed = 0;
    std::int64_t exact_xyz_matches = 0;
    std::int64_t xyz_motion_above_1e12 = 0;
    double xyz_motion_max = 0.0;
    std::int64_t two_anchor_angle_ge_2deg = 0;
    std::vector<double> angles;
    std::vector<double> baselines;
    std::vector<double> motions;
    std::vector<double> motion_over_baseline;
    std::vector<double> old_anchor_errors;
    std::vector<double> triangulated_anchor_errors;
    std::int64_t old_candidate_valid = 0;
    std::int64_t triangulated_candidate_valid = 0;
    std::int64_t old_candidate_4px = 0;
    std::int64_t triangulated_candidate_4px = 0;
    std::vector<double> old_candidate_errors;
    std::vector<double> triangulated_candidate_errors;

    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        if (!track.has_point) {
            continue;
        }
        ++old_tracks;
        if (track.anchors.size() == 2U) {
            ++two_anchor_tracks;
        }
        if (track.anchors.size() <= 1U) {
            ++triangulation_failed;
            continue;
        }
        std::vector<const RegisteredCamera*> cameras;
        std::vector<const CameraInsertionCalibrationGroup*> groups;
        std::vector<InsertionProjectionMatrix> matrices;
        std::vector<std::array<double, 2>> pixels;
        std::vector<MetashapeFrameCalibration> centred;
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            const auto camera = std::find_if(registered.begin(), registered.end(),
                                             [&](const RegisteredCamera& c) { return c.image_id == anchor.image_id; });
            RASSERT(camera != registered.end(), anchor.image_id);
            const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, anchor.image_id);
            RASSERT(group != nullptr, anchor.image_id);
            cameras.push_back(&*camera);
            groups.push_back(group);
            matrices.push_back(poseProjectionMatrix(camera->pose));
            pixels.push_back(anchor.pixel);
            centred.push_back(withCentredPrincipalPoint(group->calibration));
        }
        const std::vector<std::array<double, 4>> solved = triangulate(matrices, pixels, centred);
        if (solved.size() != 1U || !std::all_of(solved[0].begin(), solved[0].end(),
                                                [](double v) { return std::isfinite(v); })) {
            ++triangulation_failed;
            continue;
        }
        ++triangulated;
        const InsertionVec3 x{solved[0][0], solved[0][1], solved[0][2]};
        const double motion = distance(x, track.point);
        motions.push_back(motion);
        exact_xyz_matches += x == track.point ? 1 : 0;
        xyz_motion_above_1e12 += motion > 1e-12 ? 1 : 0;
        xyz_motion_max = std::max(xyz_motion_max, motion);

        if (track.anchors.size() == 2U) {
            const InsertionPose& a = cameras[0]->pose;
            const InsertionPose& b = cameras[1]->pose;
            const double baseline = distance({a[4], a[5], a[6]}, {b[4], b[5], b[6]});
            baselines.push_back(baseline);
            if (baseline > 1e-12) {
                motion_over_baseline.push_back(motion / baseline);
            }
            const InsertionVec3 ray_a = worldBearingDirection(a, track.anchors[0].bearing).unit;
            const InsertionVec3 ray_b = worldBearingDirection(b, track.anchors[1].bearing).unit;
            const double cosine = std::clamp(ray_a[0] * ray_b[0] + ray_a[1] * ray_b[1] + ray_a[2] * ray_b[2], -1.0, 1.0);
            const double angle = std::acos(cosine) * 180.0 / 3.141592653589793;
            angles.push_back(angle);
            two_anchor_angle_ge_2deg += angle >= 2.0 ? 1 : 0;
        }
        for (std::size_t i = 0; i < track.anchors.size(); ++i) {
            const ObservationReprojection old_error =
                observationReprojectionError(cameras[i]->pose, track.point, groups[i]->calibration, pixels[i]);
            if (old_error.ok) {
                old_anchor_errors.push_back(old_error.error);
            }
            const ObservationReprojection new_error =
                observationReprojectionError(cameras[i]->pose, x, groups[i]->calibration, pixels[i]);
            if (new_error.ok) {
                triangulated_anchor_errors.push_back(new_error.error);
            }
        }
        if (reference != nullptr) {
            const ObservationReprojection old_error =
                observationReprojectionError(reference_pose, track.point, candidate_group->calibration, track.pixel);
            if (old_error.ok) {
                ++old_candidate_valid;
                old_candidate_errors.push_back(old_error.error);
                old_candidate_4px += old_error.error <= accepted_network_inlier_threshold_px ? 1 : 0;
            }
            const ObservationReprojection new_error =
                observationReprojectionError(reference_pose, x, candidate_group->calibration, track.pixel);
            if (new_error.ok) {
                ++triangulated_candidate_valid;
                triangulated_candidate_errors.push_back(new_error.error);
                triangulated_candidate_4px += new_error.error <= accepted_network_inlier_threshold_px ? 1 : 0;
            }
        }
    }

    SfmLogLine(std::cout) << "[camera-insertion-anchor-provenance] stage=pre_bundle"
                          << " image_id=" << evidence.candidate_image_id << " old_tracks=" << old_tracks
                          << " two_anchor_tracks=" << two_anchor_tracks << " triangulated=" << triangulated
                          << " triangulation_failed=" << triangulation_failed
                          << " exact_xyz_matches=" << exact_xyz_matches
                          << " xyz_motion_above_1e12=" << xyz_motion_above_1e12
                          << " xyz_motion_max=" << xyz_motion_max
                          << " two_anchor_angle_ge_2deg=" << two_anchor_angle_ge_2deg
                          << " angle_median_deg=" << percentile(angles, 0.5)
                          << " baseline_median=" << percentile(baselines, 0.5)
                          << " xyz_motion_median=" << percentile(motions, 0.5)
                          << " xyz_motion_p95=" << percentile(motions, 0.95)
                          << " xyz_motion_over_baseline_median=" << percentile(motion_over_baseline, 0.5)
                          << " old_anchor_median_px=" << percentile(old_anchor_errors, 0.5)
                          << " triangulated_anchor_median_px=" << percentile(triangulated_anchor_errors, 0.5)
                          << " old_candidate_valid=" << old_candidate_valid
                          << " triangulated_candidate_valid=" << triangulated_candidate_valid
                          << " old_candidate_4px=" << old_candidate_4px
                          << " triangulated_candidate_4px=" << triangulated_candidate_4px
                          << " old_candidate_median_px=" << percentile(old_candidate_errors, 0.5)
                          << " triangulated_candidate_median_px=" << percentile(triangulated_candidate_errors, 0.5)
                          << " candidate_pose=unrefined_multi_edge"
                          << " gate_px=" << accepted_network_inlier_threshold_px
                          << " seed=2391 mode=observational_only\n";
}

}  // namespace kestrivan::algorithms::sfm
