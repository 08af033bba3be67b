#include "algorithms/sfm/camera_insertion_neighborhood.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/held_out_acceptance.h"
#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

// Row-major 3 x 3 helpers for the change of frame.
InsertionMat3 transposed(const InsertionMat3& m) {
    return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

InsertionMat3 multiplied(const InsertionMat3& a, const InsertionMat3& b) {
    InsertionMat3 out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
        }
    }
    return out;
}

InsertionVec3 applied(const InsertionMat3& m, const InsertionVec3& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

InsertionMat3 rotationOf(const RegisteredCamera& camera) {
    return quaternionToRotation({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]});
}

InsertionVec3 centreOf(const RegisteredCamera& camera) { return {camera.pose[4], camera.pose[5], camera.pose[6]}; }

void setPose(RegisteredCamera& camera, const InsertionMat3& rotation, const InsertionVec3& centre) {
    const InsertionQuaternion q = rotationToQuaternion(rotation);
    camera.pose = {q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]};
}

double distance(const InsertionVec3& a, const InsertionVec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

CameraInsertionNeighborhoodResult refineCameraInsertionNeighborhood(int candidate_image_id,
                                                                    const CameraInsertionEvidence& evidence,
                                                                    const std::vector<RegisteredCamera>& cameras,
                                                                    const std::vector<TriangulatedPoint>& points,
                                                                    const CameraInsertionCalibrationState& calibration,
                                                                    const CameraInsertionNeighborhoodConfig& config,
                                                                    const NeighborhoodStagedBaRunner& run_staged_ba) {
    RASSERT(candidate_image_id >= 0, candidate_image_id);
    RASSERT(evidence.valid && evidence.candidate_image_id == candidate_image_id, evidence.valid,
            evidence.candidate_image_id, candidate_image_id);
    RASSERT(config.max_geometry_iterations > 0 && config.max_intrinsics_iterations > 0 &&
                config.solver_num_threads > 0 && config.maximum_anchor_cameras >= 2 &&
                config.anchor_transaction_partition_stride >= 2 && config.minimum_anchor_transaction_tracks >= 3 &&
                config.maximum_anchor_transaction_median_ratio >= 1.0 &&
                config.maximum_anchor_transaction_p95_ratio >= 1.0,
            config.max_geometry_iterations, config.max_intrinsics_iterations, config.solver_num_threads,
            config.maximum_anchor_cameras, config.anchor_transaction_partition_stride,
            config.minimum_anchor_transaction_tracks, config.maximum_anchor_transaction_median_ratio,
            config.maximum_anchor_transaction_p95_ratio);

    CameraInsertionNeighborhoodResult output;
    output.candidate_image_id = candidate_image_id;

    std::unordered_map<int, const RegisteredCamera*> camera_by_image;
    camera_by_image.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        const auto inserted = camera_by_image.emplace(camera.image_id, &camera);
        RASSERT(inserted.second, camera.image_id);
    }
    if (camera_by_image.count(candidate_image_id) == 0U) {
        output.reason = "CANDIDATE_CAMERA_NOT_IN_TRIAL_STATE";
        return output;
    }

    // Anchor census over every anchor observation, with or without a point.
    std::map<int, int> anchor_counts;
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            ++anchor_counts[anchor.image_id];
        }
    }
    if (anchor_counts.size() < 2U) {
        output.reason = "NEIGHBORHOOD_BA_REQUIRES_TWO_DISTINCT_ANCHORS";
        return output;
    }
    for (const auto& [image, count] : anchor_counts) {
        if (camera_by_image.count(image) == 0U) {
            output.reason = "ANCHOR_CAMERA_NOT_IN_TRIAL_STATE";
            return output;
        }
    }
    output.anchors_available = static_cast<int>(anchor_counts.size());

    // The gauge is the best-observed anchor, the scale anchor the farthest
    // from it (the better observed, then the lower id, on a tie).
    int gauge_anchor = -1;
    int gauge_count = -1;
    for (const auto& [image, count] : anchor_counts) {
        if (count > gauge_count) {
            gauge_anchor = image;
            gauge_count = count;
        }
    }
    RASSERT(gauge_anchor >= 0 && camera_by_image.count(gauge_anchor) == 1U, gauge_anchor);
    const InsertionVec3 gauge_centre = centreOf(*camera_by_image.at(gauge_anchor));
    int scale_anchor = -1;
    double best = -1.0;
    for (const auto& [image, count] : anchor_counts) {
        if (image == gauge_anchor) {
            continue;
        }
        const InsertionVec3 centre = centreOf(*camera_by_image.at(image));
        const double d2 = (centre[0] - gauge_centre[0]) * (centre[0] - gauge_centre[0]) +
                          (centre[1] - gauge_centre[1]) * (centre[1] - gauge_centre[1]) +
                          (centre[2] - gauge_centre[2]) * (centre[2] - gauge_centre[2]);
        bool take = false;
        if (d2 > best + 1e-15) {
            take = true;
        } else if (std::abs(d2 - best) <= 1e-15) {
            const int scale_count = scale_anchor < 0 ? -1 : anchor_counts.at(scale_anchor);
            take = scale_anchor < 0 || count > scale_count || (count == scale_count && image < scale_anchor);
        }
        if (take) {
            scale_anchor = image;
            best = d2;
        }
    }
    if (scale_anchor < 0 || scale_anchor == gauge_anchor || !std::isfinite(best) || best <= 1e-18) {
        output.reason = "NO_DISTINCT_NONZERO_SCALE_ANCHOR";
        return output;
    }
    output.gauge_anchor_image_id = gauge_anchor;
    output.scale_anchor_image_id = scale_anchor;
    output.baseline_before = std::sqrt(best);

    std::vector<std::pair<int, int>> ranked;  // (count, image)
    for (const auto& [image, count] : anchor_counts) {
        ranked.emplace_back(count, image);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<int> selected = {gauge_anchor, scale_anchor};
    for (const auto& [count, image] : ranked) {
        if (selected.size() >= static_cast<std::size_t>(config.maximum_anchor_cameras)) {
            break;
        }
        if (image != gauge_anchor && image != scale_anchor) {
            selected.push_back(image);
        }
    }
    std::sort(selected.begin(), selected.end());
    output.anchor_image_ids = selected;
    output.anchors_selected = static_cast<int>(selected.size());
    const std::unordered_set<int> selected_set(selected.begin(), selected.end());

    std::vector<int> neighborhood = selected;
    neighborhood.push_back(candidate_image_id);
    std::sort(neighborhood.begin(), neighborhood.end());
    neighborhood.erase(std::unique(neighborhood.begin(), neighborhood.end()), neighborhood.end());
    std::unordered_set<int> fixed = {gauge_anchor, scale_anchor};
    for (const int image : config.fixed_image_ids) {
        if (std::binary_search(neighborhood.begin(), neighborhood.end(), image)) {
            fixed.insert(image);
        }
    }
    if (config.freeze_existing_anchors) {
        fixed.insert(selected.begin(), selected.end());
    }
    output.fixed_cameras = static_cast<int>(fixed.size());

    StagedBaInput input;
    input.seed_image_a = gauge_anchor;
    input.seed_image_b = scale_anchor;
    input.fixed_boundary_camera_ids = fixed;
    for (const int image : neighborhood) {
        const auto camera = camera_by_image.find(image);
        RASSERT(camera != camera_by_image.end(), image);
        input.cameras.push_back(*camera->second);
    }
    output.neighborhood_cameras = static_cast<int>(input.cameras.size());

    std::unordered_map<int, const TriangulatedPoint*> point_by_track;
    point_by_track.reserve(points.size());
    for (const TriangulatedPoint& point : points) {
        const auto inserted = point_by_track.emplace(point.track_id, &point);
        RASSERT(inserted.second, point.track_id);
    }
    for (const CameraInsertionEvidenceTrack& evidence_track : evidence.tracks) {
        const auto point = point_by_track.find(evidence_track.track_id);
        if (point == point_by_track.end()) {
            continue;
        }
        FeatureTrack track;
        track.track_id = static_cast<std::uint64_t>(static_cast<std::int64_t>(evidence_track.track_id));
        track.evidence = evidence_track.evidence;
        const bool fiducial = evidence_track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry;
        const auto observe = [&](int image, std::uint64_t keypoint, const std::array<double, 2>& pixel) {
            track.observations.push_back({static_cast<std::uint64_t>(image), keypoint});
            input.keypoints.insert(static_cast<std::uint64_t>(image), keypoint, {pixel[0], pixel[1]});
            if (fiducial) {
                input.observation_weights[image][keypoint] = evidence_track.evidence.weight;
            }
        };
        observe(candidate_image_id, evidence_track.keypoint_index, evidence_track.pixel);
        for (const CameraInsertionAnchorObservation& anchor : evidence_track.anchors) {
            if (selected_set.count(anchor.image_id) != 0U) {
                observe(anchor.image_id, anchor.keypoint_index, anchor.pixel);
            }
        }
        std::sort(track.observations.begin(), track.observations.end(), [](const auto& a, const auto& b) {
            return a.image_index != b.image_index ? a.image_index < b.image_index : a.keypoint_index < b.keypoint_index;
        });
        track.observations.erase(std::unique(track.observations.begin(), track.observations.end()),
                                 track.observations.end());
        if (track.observations.size() >= 2U) {
            input.tracks.push_back(std::move(track));
            input.points.push_back(*point->second);
        }
    }
    output.neighborhood_points = static_cast<int>(input.points.size());
    output.neighborhood_tracks = static_cast<int>(input.tracks.size());
    if (input.points.size() < 3U) {
        output.reason = "INSUFFICIENT_NEIGHBORHOOD_POINTS";
        return output;
    }

    BaObservationPartition partition;
    if (config.anchor_transaction_enabled) {
        partition = buildBaObservationPartition(input.tracks, config.anchor_transaction_partition_seed,
                                                config.anchor_transaction_partition_stride);
        input.partition_excluded_track_ids = partition.held_out_track_ids;
    }

    std::set<int> group_ids;
    for (const RegisteredCamera& camera : input.cameras) {
        const auto owner = calibration.group_by_image.find(camera.image_id);
        if (owner == calibration.group_by_image.end()) {
            output.reason = "INCOMPLETE_NEIGHBORHOOD_CALIBRATION_OWNERSHIP";
            return output;
        }
        input.calibration_group_by_image.emplace(camera.image_id, owner->second);
        group_ids.insert(owner->second);
    }
    for (const int group_id : group_ids) {
        const auto group = std::find_if(calibration.groups.begin(), calibration.groups.end(),
                                        [&](const CameraInsertionCalibrationGroup& g) { return g.id == group_id; });
        if (group == calibration.groups.end()) {
            output.reason = "MISSING_NEIGHBORHOOD_CALIBRATION_GROUP";
            return output;
        }
        SfmCalibrationGroup& frame = input.frame_calibration_groups.emplace_back();
        frame.group_id = group_id;
        frame.calibration = group->calibration;
        frame.free_mask = fixedIntrinsicsFreeMask();
        const MetashapeFrameCalibration& c = group->calibration;
        const PinholeIntrinsicsValues pinhole = {c.f, c.cx, c.cy, c.k1, c.k2};
        input.calibration_groups.push_back({group_id, pinhole, pinhole});
    }
    RASSERT(!input.frame_calibration_groups.empty());
    input.bootstrap_intrinsics = input.calibration_groups.front().bootstrap;

    // The staged adjustment wants seed A at the identity: work in the frame
    // of the gauge anchor and come back afterwards.
    const std::vector<RegisteredCamera> world_cameras = input.cameras;
    const InsertionMat3 gauge_rotation = rotationOf(*camera_by_image.at(gauge_anchor));
    const InsertionMat3 gauge_rotation_t = transposed(gauge_rotation);
    const auto toCanonical = [&](const InsertionVec3& x) {
        return applied(gauge_rotation_t, {x[0] - gauge_centre[0], x[1] - gauge_centre[1], x[2] - gauge_centre[2]});
    };
    for (RegisteredCamera& camera : input.cameras) {
        setPose(camera, multiplied(gauge_rotation_t, rotationOf(camera)), toCanonical(centreOf(camera)));
    }
    for (TriangulatedPoint& point : input.points) {
        point.xyz = toCanonical(point.xyz);
    }
    const auto canonical_gauge = std::find_if(input.cameras.begin(), input.cameras.end(),
                                              [&](const RegisteredCamera& c) { return c.image_id == gauge_anchor; });
    RASSERT(canonical_gauge != input.cameras.end(), gauge_anchor);
    const std::array<double, 7>& g = canonical_gauge->pose;
    RASSERT(std::abs(std::abs(g[0]) - 1.0) <= 1e-8 && std::abs(g[1]) <= 1e-8 && std::abs(g[2]) <= 1e-8 &&
                std::abs(g[3]) <= 1e-8 && std::abs(g[4]) <= 1e-8 && std::abs(g[5]) <= 1e-8 && std::abs(g[6]) <= 1e-8,
            g[0], g[1], g[2], g[3], g[4], g[5], g[6]);

    StagedBaConfig staged_config;
    staged_config.max_iterations = config.max_geometry_iterations;
    staged_config.grouped_intrinsics_max_iterations = config.max_intrinsics_iterations;
    staged_config.stage2_max_iterations = config.max_intrinsics_iterations;
    staged_config.stage3_max_iterations = config.max_intrinsics_iterations;
    staged_config.stage4_max_iterations = config.max_intrinsics_iterations;
    staged_config.num_threads = config.solver_num_threads;
    staged_config.initial_reprojection_gate_px = 100.0;
    staged_config.seed_a = gauge_anchor;
    staged_config.seed_b = scale_anchor;
    staged_config.skip_intrinsics_stages = !config.core8_requested;
    if (config.core8_requested) {
        for (const int group_id : group_ids) {
            staged_config.explicit_group_free_masks.emplace(group_id, defaultIntrinsicsFreeMask());
        }
    }

    const StagedBaResult staged = run_staged_ba(input, staged_config);
    output.stages = static_cast<int>(staged.stage_reports.size());
    if (!staged.success) {
        output.reason = "NEIGHBORHOOD_STAGED_BA_FAILED:" + staged.reason;
        return output;
    }
    if (staged.cameras.size() != input.cameras.size()) {
        output.reason = "NEIGHBORHOOD_CAMERA_SET_CHANGED";
        return output;
    }

    std::vector<RegisteredCamera> optimized_cameras = staged.cameras;
    for (RegisteredCamera& camera : optimized_cameras) {
        const InsertionVec3 c = applied(gauge_rotation, centreOf(camera));
        setPose(camera, multiplied(gauge_rotation, rotationOf(camera)),
                {c[0] + gauge_centre[0], c[1] + gauge_centre[1], c[2] + gauge_centre[2]});
    }
    RASSERT(staged.points.size() == input.points.size(), staged.points.size(), input.points.size());
    std::vector<TriangulatedPoint> optimized_points = staged.points;
    for (TriangulatedPoint& point : optimized_points) {
        const InsertionVec3 x = applied(gauge_rotation, point.xyz);
        point.xyz = {x[0] + gauge_centre[0], x[1] + gauge_centre[1], x[2] + gauge_centre[2]};
    }
    const auto byImage = [&](int image) {
        return std::find_if(optimized_cameras.begin(), optimized_cameras.end(),
                            [&](const RegisteredCamera& c) { return c.image_id == image; });
    };
    const auto optimized_gauge = byImage(gauge_anchor);
    const auto optimized_scale = byImage(scale_anchor);
    RASSERT(optimized_gauge != optimized_cameras.end() && optimized_scale != optimized_cameras.end() &&
                gauge_anchor != scale_anchor,
            gauge_anchor, scale_anchor);
    output.baseline_after = distance(centreOf(*optimized_gauge), centreOf(*optimized_scale));
    if (!std::isfinite(output.baseline_after) ||
        std::abs(output.baseline_after - output.baseline_before) / std::max(output.baseline_before, 1e-15) > 1e-8) {
        output.reason = "NEIGHBORHOOD_GAUGE_BASELINE_CHANGED";
        return output;
    }
    for (const RegisteredCamera& camera : optimized_cameras) {
        if (input.calibration_group_by_image.count(camera.image_id) == 0U) {
            output.reason = "NEIGHBORHOOD_CALIBRATION_OWNERSHIP_CHANGED";
            return output;
        }
    }

    if (config.anchor_transaction_enabled) {
        const auto reject = [&](const std::string& reason) {
            output.anchor_transaction_reason = reason;
            output.reason = "ANCHOR_TRANSACTION_REJECTED:" + reason;
        };
        // The held-out tracks without the candidate: evidence the candidate
        // cannot bias, which only the anchors explain.
        std::vector<FeatureTrack> independent;
        for (const FeatureTrack& track : input.tracks) {
            if (partition.held_out_track_ids.count(static_cast<int>(track.track_id)) == 0U) {
                continue;
            }
            FeatureTrack stripped;
            stripped.track_id = track.track_id;
            for (const FeatureTrackObservation& observation : track.observations) {
                if (observation.image_index != static_cast<std::uint64_t>(candidate_image_id)) {
                    stripped.observations.push_back(observation);
                }
            }
            if (stripped.observations.size() >= 2U) {
                independent.push_back(std::move(stripped));
            }
        }
        output.held_out_tracks = static_cast<int>(independent.size());
        if (output.held_out_tracks < config.minimum_anchor_transaction_tracks) {
            reject("INSUFFICIENT_INDEPENDENT_ANCHOR_TRACKS");
            return output;
        }
        std::vector<RegisteredCamera> anchors_before;
        for (const RegisteredCamera& camera : world_cameras) {
            if (selected_set.count(camera.image_id) != 0U) {
                anchors_before.push_back(camera);
            }
        }
        std::vector<RegisteredCamera> anchors_after;
        for (const RegisteredCamera& camera : optimized_cameras) {
            if (selected_set.count(camera.image_id) != 0U) {
                anchors_after.push_back(camera);
            }
        }
        if (anchors_before.size() != selected.size() || anchors_after.size() != selected.size()) {
            reject("ANCHOR_CAMERA_SET_CHANGED");
            return output;
        }
        std::unordered_map<int, MetashapeFrameCalibration> calibrations_before;
        std::unordered_map<int, MetashapeFrameCalibration> calibrations_after;
        for (const int image : selected) {
            const int group_id = input.calibration_group_by_image.at(image);
            const auto findGroup = [&](const std::vector<SfmCalibrationGroup>& groups) {
                return std::find_if(groups.begin(), groups.end(),
                                    [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
            };
            const auto before = findGroup(input.frame_calibration_groups);
            const auto after = findGroup(staged.optimized_frame_calibration_groups);
            if (before == input.frame_calibration_groups.end() ||
                after == staged.optimized_frame_calibration_groups.end()) {
                reject("ANCHOR_CALIBRATION_SET_CHANGED");
                return output;
            }
            calibrations_before.emplace(image, before->calibration);
            calibrations_after.emplace(image, after->calibration);
        }
        BaObservationPartition evaluation_partition;
        evaluation_partition.seed = config.anchor_transaction_partition_seed;
        evaluation_partition.stride = 1;
        for (const FeatureTrack& track : independent) {
            evaluation_partition.held_out_track_ids.insert(static_cast<int>(track.track_id));
        }
        TriangulationGrowthConfig triangulation;
        triangulation.min_triangulation_angle_deg = 0.0;
        triangulation.max_reprojection_error_px = std::numeric_limits<double>::max();
        triangulation.require_positive_depth = false;
        triangulation.reject_conflicting_observations = true;
        triangulation.locate_first_view_camera = true;
        triangulation.min_registered_observations = 2;
        triangulation.maximum_workers = 1;
        triangulation.validation = TriangulationValidation::BestAnglePair;
        HeldOutAcceptanceThresholds thresholds;
        thresholds.minimum_valid_tracks_ratio = 1.0;
        thresholds.minimum_valid_observations_ratio = 1.0;
        thresholds.maximum_behind_observations_ratio = 1.0;
        thresholds.maximum_numerical_failures_ratio = 1.0;
        thresholds.maximum_median_reprojection_ratio = config.maximum_anchor_transaction_median_ratio;
        thresholds.maximum_p95_reprojection_ratio = config.maximum_anchor_transaction_p95_ratio;
        const HeldOutEvaluation held_out =
            evaluateHeldOutProposalFrame(anchors_before, anchors_after, independent, input.keypoints,
                                         evaluation_partition, calibrations_before, calibrations_after, triangulation,
                                         thresholds);
        output.anchor_transaction_evaluated = true;
        output.anchor_transaction_accepted = held_out.accepted;
        output.common_observations = held_out.common_valid_observations;
        output.held_out_median_px_before = held_out.baseline_median_px;
        output.held_out_median_px_after = held_out.candidate_median_px;
        output.held_out_p95_px_before = held_out.baseline_p95_px;
        output.held_out_p95_px_after = held_out.candidate_p95_px;
        if (!held_out.accepted) {
            reject(held_out.reason);
            return output;
        }
        output.anchor_transaction_reason = "INDEPENDENT_ANCHOR_EVIDENCE_ACCEPTED";
    }

    std::unordered_map<int, const RegisteredCamera*> optimized_by_image;
    for (const RegisteredCamera& camera : optimized_cameras) {
        optimized_by_image[camera.image_id] = &camera;
    }
    std::unordered_map<int, const TriangulatedPoint*> optimized_by_track;
    for (const TriangulatedPoint& point : optimized_points) {
        optimized_by_track[point.track_id] = &point;
    }
    output.cameras = cameras;
    for (RegisteredCamera& camera : output.cameras) {
        const auto optimized = optimized_by_image.find(camera.image_id);
        if (optimized != optimized_by_image.end()) {
            camera = *optimized->second;
        }
    }
    output.points = points;
    for (TriangulatedPoint& point : output.points) {
        const auto optimized = optimized_by_track.find(point.track_id);
        if (optimized != optimized_by_track.end()) {
            point = *optimized->second;
        }
    }
    output.calibration_groups = staged.optimized_frame_calibration_groups;
    output.success = true;
    output.reason = "CANONICAL_NEIGHBORHOOD_GROUPED_BA_ACCEPTED";
    RASSERT(output.gauge_anchor_image_id != output.scale_anchor_image_id, output.gauge_anchor_image_id);
    return output;
}

CameraInsertionNeighborhoodResult refineCameraInsertionNeighborhood(int candidate_image_id,
                                                                    const CameraInsertionEvidence& evidence,
                                                                    const std::vector<RegisteredCamera>& cameras,
                                                                    const std::vector<TriangulatedPoint>& points,
                                                                    const CameraInsertionCalibrationState& calibration,
                                                                    const CameraInsertionNeighborhoodConfig& config) {
    return refineCameraInsertionNeighborhood(candidate_image_id, evidence, cameras, points, calibration, config,
                                             [](const StagedBaInput& input, const StagedBaConfig& staged_config) {
                                                 return runStagedBA(input, staged_config);
                                             });
}

}  // namespace kestrivan::algorithms::sfm
