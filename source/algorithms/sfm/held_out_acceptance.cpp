#include "algorithms/sfm/held_out_acceptance.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/camera_model.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

std::uint64_t splitMixFinalise(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

constexpr std::uint64_t kPartitionHashStart = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kPartitionHashPrime = 0x100000001b3ULL;

std::uint64_t hashStep(std::uint64_t h, int id, bool held_out) {
    h = (h ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(id))) * kPartitionHashPrime;
    return (h ^ (held_out ? 1U : 0U)) * kPartitionHashPrime;
}

enum class ProjectionStatus { Valid, Behind, Numerical };

// Reprojection of a point through one state's camera and centre-referenced
// calibration. Only the frame model has a "behind": the fisheye models image
// points beside and behind the camera.
ProjectionStatus projectHeldOut(const RegisteredCamera& camera,
                                const MetashapeFrameCalibration& calibration,
                                const std::array<double, 3>& point,
                                std::array<double, 2>& pixel) {
    const InsertionMat3 r = quaternionToRotation({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]});
    const double dx = point[0] - camera.pose[4];
    const double dy = point[1] - camera.pose[5];
    const double dz = point[2] - camera.pose[6];
    // R^T (X - C) with R row-major.
    const double x = r[0] * dx + r[3] * dy + r[6] * dz;
    const double y = r[1] * dx + r[4] * dy + r[7] * dz;
    const double z = r[2] * dx + r[5] * dy + r[8] * dz;
    if (calibration.projection == CentralCameraProjection::Frame) {
        if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && z > 1e-10 && std::isfinite(x / z) &&
              std::isfinite(y / z))) {
            return ProjectionStatus::Behind;
        }
    }
    const std::array<double, 13> intrinsics = {calibration.f,  calibration.cx, calibration.cy, calibration.b1,
                                               calibration.b2, calibration.k1, calibration.k2, calibration.k3,
                                               calibration.k4, calibration.p1, calibration.p2, calibration.p3,
                                               calibration.p4};
    double u = 0.0;
    double v = 0.0;
    if (!projectPointWithCameraModel(calibration.projection, x, y, z, intrinsics.data(),
                                     static_cast<double>(calibration.width), static_cast<double>(calibration.height),
                                     u, v, false) ||
        !std::isfinite(u) || !std::isfinite(v)) {
        return ProjectionStatus::Numerical;
    }
    pixel = {u, v};
    return ProjectionStatus::Valid;
}

std::unordered_map<int, MetashapeFrameCalibration> centreReferenced(
    const std::unordered_map<int, MetashapeFrameCalibration>& corner) {
    std::unordered_map<int, MetashapeFrameCalibration> centre;
    centre.reserve(corner.size());
    for (const auto& [image, calibration] : corner) {
        MetashapeFrameCalibration moved = calibration;
        moved.cx -= 0.5 * static_cast<double>(calibration.width);
        moved.cy -= 0.5 * static_cast<double>(calibration.height);
        const auto inserted = centre.emplace(image, moved);
        RASSERT(inserted.second, image);
    }
    return centre;
}

std::unordered_map<int, std::array<double, 3>> pointMap(const TriangulationGrowthResult& triangulation) {
    std::unordered_map<int, std::array<double, 3>> points;
    points.reserve(triangulation.points.size());
    for (const TriangulatedPoint& point : triangulation.points) {
        const auto inserted = points.emplace(point.track_id, point.xyz);
        RASSERT(inserted.second, point.track_id);
    }
    return points;
}

std::unordered_map<int, const RegisteredCamera*> cameraMap(const std::vector<RegisteredCamera>& cameras) {
    std::unordered_map<int, const RegisteredCamera*> by_image;
    by_image.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        by_image[camera.image_id] = &camera;  // a later camera replaces an earlier one
    }
    return by_image;
}

}  // namespace

BaObservationPartition buildBaObservationPartition(const std::vector<FeatureTrack>& tracks,
                                                   std::uint64_t seed,
                                                   int stride) {
    RASSERT(stride >= 2, stride);
    BaObservationPartition partition;
    partition.seed = seed;
    partition.stride = stride;
    const std::uint64_t m = splitMixFinalise(seed);
    std::vector<std::pair<int, bool>> flags;
    flags.reserve(tracks.size());
    std::unordered_set<int> seen;
    seen.reserve(tracks.size());
    for (const FeatureTrack& track : tracks) {
        RASSERT(track.track_id <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()), track.track_id);
        const int id = static_cast<int>(track.track_id);
        const auto inserted = seen.insert(id);
        RASSERT(inserted.second, id);
        // Fiducial tracks carry the scale and the markers: never set aside.
        const bool held_out = track.evidence.source != CorrespondenceEvidenceSource::FiducialGeometry &&
                              splitMixFinalise(track.track_id ^ m) % static_cast<std::uint64_t>(stride) ==
                                  static_cast<std::uint64_t>(stride - 1);
        (held_out ? partition.held_out_track_ids : partition.ba_track_ids).insert(id);
        flags.emplace_back(id, held_out);
    }
    std::uint64_t ordered = kPartitionHashStart;
    for (const auto& [id, held_out] : flags) {
        ordered = hashStep(ordered, id, held_out);
    }
    std::sort(flags.begin(), flags.end());
    std::uint64_t canonical = kPartitionHashStart;
    for (const auto& [id, held_out] : flags) {
        canonical = hashStep(canonical, id, held_out);
    }
    partition.ordered_hash = ordered;
    partition.canonical_hash = canonical;
    return partition;
}

HeldOutAcceptance evaluateHeldOutAcceptance(const HeldOutComparison& c, const HeldOutAcceptanceThresholds& t) {
    RASSERT(std::isfinite(t.minimum_valid_tracks_ratio) && std::isfinite(t.minimum_valid_observations_ratio) &&
                std::isfinite(t.maximum_behind_observations_ratio) &&
                std::isfinite(t.maximum_numerical_failures_ratio) &&
                std::isfinite(t.maximum_median_reprojection_ratio) &&
                std::isfinite(t.maximum_p95_reprojection_ratio) && t.minimum_valid_tracks_ratio >= 0.0 &&
                t.minimum_valid_tracks_ratio <= 1.0 && t.minimum_valid_observations_ratio >= 0.0 &&
                t.minimum_valid_observations_ratio <= 1.0 && t.maximum_behind_observations_ratio >= 0.0 &&
                t.maximum_numerical_failures_ratio >= 0.0 && t.maximum_median_reprojection_ratio > 0.0 &&
                t.maximum_p95_reprojection_ratio > 0.0,
            t.minimum_valid_tracks_ratio, t.minimum_valid_observations_ratio, t.maximum_behind_observations_ratio,
            t.maximum_numerical_failures_ratio, t.maximum_median_reprojection_ratio, t.maximum_p95_reprojection_ratio);
    HeldOutAcceptance verdict;
    const auto d = [](int count) { return static_cast<double>(count); };
    if (c.common_valid_observations <= 0) {
        verdict.reason = "NO_COMMON_VALID_HELD_OUT_OBSERVATIONS";
    } else if (d(c.baseline_valid_tracks) * t.minimum_valid_tracks_ratio > d(c.candidate_valid_tracks)) {
        verdict.reason = "FEWER_HELD_OUT_VALID_TRACKS";
    } else if (d(c.baseline_valid_observations) * t.minimum_valid_observations_ratio >
               d(c.candidate_valid_observations)) {
        verdict.reason = "FEWER_HELD_OUT_VALID_OBSERVATIONS";
    } else if (d(c.candidate_behind_observations) >
               d(c.baseline_behind_observations) * t.maximum_behind_observations_ratio) {
        verdict.reason = "MORE_HELD_OUT_BEHIND_OBSERVATIONS";
    } else if (d(c.candidate_numerical_failures) >
               d(c.baseline_numerical_failures) * t.maximum_numerical_failures_ratio) {
        verdict.reason = "MORE_HELD_OUT_NUMERICAL_FAILURES";
    } else if (!(c.baseline_median_px > 0.0 &&
                 c.candidate_median_px < c.baseline_median_px * t.maximum_median_reprojection_ratio)) {
        verdict.reason = "HELD_OUT_MEDIAN_NOT_IMPROVED";
    } else if (!(c.candidate_p95_px < c.baseline_p95_px * t.maximum_p95_reprojection_ratio)) {
        verdict.reason = "HELD_OUT_P95_NOT_IMPROVED";
    } else {
        verdict.accepted = true;
    }
    return verdict;
}

HeldOutEvaluation evaluateHeldOutProposalFrame(
    const std::vector<RegisteredCamera>& baseline_cameras,
    const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const BaObservationPartition& partition,
    const std::unordered_map<int, MetashapeFrameCalibration>& baseline_calibrations,
    const std::unordered_map<int, MetashapeFrameCalibration>& candidate_calibrations,
    const TriangulationGrowthConfig& triangulation_config,
    const HeldOutAcceptanceThresholds& thresholds) {
    const std::unordered_map<int, MetashapeFrameCalibration> baseline_centre = centreReferenced(baseline_calibrations);
    const std::unordered_map<int, MetashapeFrameCalibration> candidate_centre =
        centreReferenced(candidate_calibrations);

    std::vector<FeatureTrack> held_out;
    for (const FeatureTrack& track : tracks) {
        if (track.track_id <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) &&
            partition.held_out_track_ids.count(static_cast<int>(track.track_id)) != 0U) {
            held_out.push_back(track);
        }
    }
    std::sort(held_out.begin(), held_out.end(),
              [](const FeatureTrack& a, const FeatureTrack& b) { return a.track_id < b.track_id; });

    const std::unordered_set<int> none;
    const auto baseline_points = pointMap(triangulateNewTracksWithKeypointsMetashape(
        baseline_cameras, held_out, none, keypoints, baseline_centre, triangulation_config, nullptr));
    const auto candidate_points = pointMap(triangulateNewTracksWithKeypointsMetashape(
        candidate_cameras, held_out, none, keypoints, candidate_centre, triangulation_config, nullptr));
    const auto baseline_by_image = cameraMap(baseline_cameras);
    const auto candidate_by_image = cameraMap(candidate_cameras);

    HeldOutEvaluation evaluation;
    HeldOutComparison& c = evaluation.comparison;
    std::vector<double> baseline_errors;
    std::vector<double> candidate_errors;
    for (const FeatureTrack& track : held_out) {
        const int id = static_cast<int>(track.track_id);
        const auto baseline_point = baseline_points.find(id);
        const auto candidate_point = candidate_points.find(id);
        const bool baseline_triangulated = baseline_point != baseline_points.end();
        const bool candidate_triangulated = candidate_point != candidate_points.end();
        c.baseline_valid_tracks += baseline_triangulated ? 1 : 0;
        c.candidate_valid_tracks += candidate_triangulated ? 1 : 0;
        for (const FeatureTrackObservation& observation : track.observations) {
            const int image = static_cast<int>(observation.image_index);
            const auto baseline_camera = baseline_by_image.find(image);
            const auto candidate_camera = candidate_by_image.find(image);
            const auto baseline_calibration = baseline_centre.find(image);
            const auto candidate_calibration = candidate_centre.find(image);
            const std::optional<KeypointPixel> observed =
                keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (baseline_camera == baseline_by_image.end() || candidate_camera == candidate_by_image.end() ||
                baseline_calibration == baseline_centre.end() || candidate_calibration == candidate_centre.end() ||
                !observed.has_value()) {
                continue;
            }
            std::array<double, 2> baseline_pixel{};
            std::array<double, 2> candidate_pixel{};
            const ProjectionStatus baseline_status =
                baseline_triangulated ? projectHeldOut(*baseline_camera->second, baseline_calibration->second,
                                                       baseline_point->second, baseline_pixel)
                                      : ProjectionStatus::Numerical;
            const ProjectionStatus candidate_status =
                candidate_triangulated ? projectHeldOut(*candidate_camera->second, candidate_calibration->second,
                                                        candidate_point->second, candidate_pixel)
                                       : ProjectionStatus::Numerical;
            c.baseline_valid_observations += baseline_status == ProjectionStatus::Valid ? 1 : 0;
            c.baseline_behind_observations += baseline_status == ProjectionStatus::Behind ? 1 : 0;
            c.baseline_numerical_failures += baseline_status == ProjectionStatus::Numerical ? 1 : 0;
            c.candidate_valid_observations += candidate_status == ProjectionStatus::Valid ? 1 : 0;
            c.candidate_behind_observations += candidate_status == ProjectionStatus::Behind ? 1 : 0;
            c.candidate_numerical_failures += candidate_status == ProjectionStatus::Numerical ? 1 : 0;
            if (baseline_status == ProjectionStatus::Valid && candidate_status == ProjectionStatus::Valid) {
                const KeypointPixel& k = *observed;
                baseline_errors.push_back(std::hypot(baseline_pixel[0] - k[0], baseline_pixel[1] - k[1]));
                candidate_errors.push_back(std::hypot(candidate_pixel[0] - k[0], candidate_pixel[1] - k[1]));
                ++c.common_valid_observations;
            }
        }
    }
    c.baseline_median_px = percentile(baseline_errors, 0.5);
    c.baseline_p95_px = percentile(baseline_errors, 0.95);
    c.candidate_median_px = percentile(candidate_errors, 0.5);
    c.candidate_p95_px = percentile(candidate_errors, 0.95);
    const HeldOutAcceptance verdict = evaluateHeldOutAcceptance(c, thresholds);
    evaluation.accepted = verdict.accepted;
    evaluation.reason = verdict.reason;
    return evaluation;
}

}  // namespace kestrivan::algorithms::sfm
