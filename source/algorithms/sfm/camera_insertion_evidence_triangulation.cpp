#include "algorithms/sfm/camera_insertion_evidence_triangulation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/geometry/opencv_adapter/multi_view_dlt_triangulation.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;
constexpr int kGridSide = 6;

InsertionQuaternion quaternionOfPose(const std::array<double, 7>& pose) {
    return {pose[0], pose[1], pose[2], pose[3]};
}

double dot3(const InsertionVec3& a, const InsertionVec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

InsertionVec3 centreOf(const std::array<double, 7>& pose) {
    return {pose[4], pose[5], pose[6]};
}

int gridIndex(double coordinate, double extent) {
    const double scaled = std::trunc(kGridSide * coordinate / extent);
    // Clamp in floating point first: a NaN or huge value must not reach the
    // integer conversion.
    if (!(scaled >= 0.0)) {
        return 0;
    }
    return static_cast<int>(std::min(scaled, static_cast<double>(kGridSide - 1)));
}

}  // namespace

bool triangulateEvidenceTrack(const CameraInsertionEvidenceTrack& track,
                              const RegisteredCameraMap& registered,
                              const std::array<double, 7>& candidate_pose,
                              std::array<double, 3>& point) {
    const InsertionMat3 candidate_rotation = quaternionToRotation(quaternionOfPose(candidate_pose));
    const InsertionVec3 dc = normalizedOrZero(multiply3x3Vector(candidate_rotation, track.bearing)).unit;
    const InsertionVec3 cc = centreOf(candidate_pose);

    // Keep the anchor ray crossing the candidate ray at the widest angle;
    // ties keep the first, and a parallel (or zero) ray is never kept.
    bool kept = false;
    double best_sine2 = 0.0;
    InsertionVec3 da{0.0, 0.0, 0.0};
    InsertionVec3 ca{0.0, 0.0, 0.0};
    for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
        const auto camera = registered.find(anchor.image_id);
        RASSERT(camera != registered.end(), anchor.image_id, track.track_id);
        const InsertionMat3 rotation = quaternionToRotation(quaternionOfPose(camera->second.pose));
        const InsertionVec3 direction = normalizedOrZero(multiply3x3Vector(rotation, anchor.bearing)).unit;
        const double cosine = dot3(dc, direction);
        const double sine2 = 1.0 - cosine * cosine;
        if (sine2 > best_sine2) {
            best_sine2 = sine2;
            da = direction;
            ca = centreOf(camera->second.pose);
            kept = true;
        }
    }
    if (!kept) {
        return false;
    }

    const InsertionVec3 w{cc[0] - ca[0], cc[1] - ca[1], cc[2] - ca[2]};
    const double baseline = norm3(w);
    const double e = dot3(da, dc);
    const double wa = dot3(w, da);
    const double wc = dot3(w, dc);
    double depth_c = 0.0;
    double depth_a = 0.0;
    if (best_sine2 >= 1e-8) {
        // Closest points of the two lines; the absolute values keep both
        // points on the observed side of their cameras.
        depth_c = std::abs((wa * e - wc) / best_sine2);
        depth_a = std::abs((wa - wc * e) / best_sine2);
    } else {
        depth_c = baseline > 0.001 ? 10.0 * baseline : 0.01;
        depth_a = depth_c;
    }
    if (!std::isfinite(depth_c) || !std::isfinite(depth_a)) {
        return false;
    }
    const double minimum_depth = baseline > 0.001 ? 0.001 * baseline : 0.001 * 0.001;
    depth_c = std::max(depth_c, minimum_depth);
    depth_a = std::max(depth_a, minimum_depth);
    for (std::size_t k = 0; k < 3; ++k) {
        point[k] = 0.5 * ((cc[k] + depth_c * dc[k]) + (ca[k] + depth_a * da[k]));
    }
    return std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]);
}

std::size_t strictAnchorHeldOutIndex(std::uint64_t seed, std::int32_t track_id, std::size_t n) {
    RASSERT(n > 0, n);
    const auto id = static_cast<std::uint64_t>(static_cast<std::int64_t>(track_id));
    return static_cast<std::size_t>((seed + id * kGoldenGamma) % static_cast<std::uint64_t>(n));
}

bool triangulateStrictAnchorPoint(const CameraInsertionEvidenceTrack& track,
                                  const RegisteredCameraMap& registered,
                                  const CameraInsertionCalibrationState& calibration,
                                  const CameraInsertionInitializerConfig& config,
                                  std::array<double, 3>& point,
                                  StrictAnchorTriangulationCounters& counters) {
    ++counters.attempts;
    const std::size_t n = track.anchors.size();
    if (static_cast<std::int64_t>(n) < static_cast<std::int64_t>(config.anchor_retriangulated_minimum_observations)) {
        ++counters.too_few_observations;
        return false;
    }
    const bool holds_out = n > 2;
    const std::size_t held_out = holds_out ? strictAnchorHeldOutIndex(config.deterministic_seed, track.track_id, n) : n;
    if (!holds_out) {
        ++counters.no_held_out;
    }

    // Registered pose and calibration of every anchor observation; the
    // held-out one is checked against the point below.
    std::vector<const RegisteredCamera*> cameras;
    std::vector<const CameraInsertionCalibrationGroup*> groups;
    cameras.reserve(n);
    groups.reserve(n);
    for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
        const auto camera = registered.find(anchor.image_id);
        RASSERT(camera != registered.end(), anchor.image_id, track.track_id);
        const CameraInsertionCalibrationGroup* group = groupForImage(calibration, anchor.image_id);
        RASSERT(group != nullptr, anchor.image_id, track.track_id);
        cameras.push_back(&camera->second);
        groups.push_back(group);
    }

    const std::size_t used = holds_out ? n - 1 : n;
    std::vector<geometry::CameraExtrinsics> extrinsics;
    std::vector<std::vector<std::array<double, 2>>> observations;
    std::vector<MetashapeFrameCalibration> models;
    std::vector<InsertionVec3> centres;
    extrinsics.reserve(used);
    observations.reserve(used);
    models.reserve(used);
    centres.reserve(used);
    for (std::size_t i = 0; i < n; ++i) {
        if (i == held_out) {
            continue;
        }
        const InsertionProjectionMatrix m = poseProjectionMatrix(cameras[i]->pose);
        geometry::CameraExtrinsics view;
        std::copy(m.begin(), m.begin() + 9, view.rotation.begin());
        std::copy(m.begin() + 9, m.end(), view.translation.begin());
        extrinsics.push_back(view);
        observations.push_back({track.anchors[i].pixel});
        // The DLT measures the principal point from the image centre.
        models.push_back(withCentredPrincipalPoint(groups[i]->calibration));
        centres.push_back(centreOf(cameras[i]->pose));
    }

    const geometry::TriangulationResult dlt = geometry::triangulateMultiViewDlt(extrinsics, observations, models);
    if (dlt.points.size() != 1) {
        ++counters.dlt_failed;
        return false;
    }
    point = {dlt.points[0][0], dlt.points[0][1], dlt.points[0][2]};
    if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2])) {
        ++counters.projection_failed;
        return false;
    }

    double widest_deg = 0.0;
    for (std::size_t a = 0; a < centres.size(); ++a) {
        const InsertionVec3 ra{point[0] - centres[a][0], point[1] - centres[a][1], point[2] - centres[a][2]};
        const double la = norm3(ra);
        if (!(la > 1e-15)) {
            continue;
        }
        for (std::size_t b = a + 1; b < centres.size(); ++b) {
            const InsertionVec3 rb{point[0] - centres[b][0], point[1] - centres[b][1], point[2] - centres[b][2]};
            const double lb = norm3(rb);
            if (!(lb > 1e-15)) {
                continue;
            }
            const double cosine = std::clamp(dot3(ra, rb) / (la * lb), -1.0, 1.0);
            widest_deg = std::max(widest_deg, std::acos(cosine) * 180.0 / kPi);
        }
    }
    if (!(widest_deg >= config.anchor_retriangulated_minimum_angle_deg)) {
        ++counters.angle_too_small;
        return false;
    }

    double error_sum = 0.0;
    double error_max = 0.0;
    double held_out_error = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const ObservationReprojection reprojection =
            observationReprojectionError(cameras[i]->pose, point, groups[i]->calibration, track.anchors[i].pixel);
        if (!reprojection.ok || !std::isfinite(reprojection.error)) {
            ++counters.projection_failed;
            return false;
        }
        error_sum += reprojection.error;
        error_max = std::max(error_max, reprojection.error);
        if (i == held_out) {
            held_out_error = reprojection.error;
        }
    }
    if (holds_out && held_out_error > config.anchor_retriangulated_maximum_held_out_px) {
        ++counters.held_out_error_too_large;
        return false;
    }
    if (error_sum / static_cast<double>(n) > config.anchor_retriangulated_maximum_mean_px) {
        ++counters.mean_error_too_large;
        return false;
    }
    if (error_max > config.anchor_retriangulated_maximum_max_px) {
        ++counters.max_error_too_large;
        return false;
    }
    if (n <= 2) {
        ++counters.accepted_without_held_out;
    }
    ++counters.accepted;
    return true;
}

std::vector<std::uint64_t> selectSpatialEvidenceTrackIndices(const CameraInsertionEvidence& evidence,
                                                             const CameraInsertionCalibrationState& calibration,
                                                             std::uint64_t limit) {
    const std::uint64_t track_count = evidence.tracks.size();
    std::uint64_t fiducial_count = 0;
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        if (track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
            ++fiducial_count;
        }
    }
    std::uint64_t target = track_count;
    if (limit >= 1 && limit <= track_count - fiducial_count) {
        target = limit + fiducial_count;
    }
    std::vector<std::uint64_t> result;
    result.reserve(target);
    if (target == track_count) {
        for (std::uint64_t i = 0; i < track_count; ++i) {
            result.push_back(i);
        }
        return result;
    }

    for (std::uint64_t i = 0; i < track_count; ++i) {
        if (evidence.tracks[i].evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
            result.push_back(i);
        }
    }
    const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibration, evidence.candidate_image_id);
    RASSERT(candidate_group != nullptr && candidate_group->calibration.width > 0 &&
                candidate_group->calibration.height > 0,
            evidence.candidate_image_id, track_count);
    const double width = candidate_group->calibration.width;
    const double height = candidate_group->calibration.height;
    std::array<std::vector<std::uint64_t>, kGridSide * kGridSide> cells;
    for (std::uint64_t i = 0; i < track_count; ++i) {
        const CameraInsertionEvidenceTrack& track = evidence.tracks[i];
        if (track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
            continue;
        }
        const int column = gridIndex(track.pixel[0], width);
        const int row = gridIndex(track.pixel[1], height);
        cells[static_cast<std::size_t>(row * kGridSide + column)].push_back(i);
    }
    std::array<std::size_t, kGridSide * kGridSide> next{};
    while (result.size() < target) {
        bool made_progress = false;
        for (std::size_t cell = 0; cell < cells.size() && result.size() < target; ++cell) {
            if (next[cell] < cells[cell].size()) {
                result.push_back(cells[cell][next[cell]++]);
                made_progress = true;
            }
        }
        RASSERT(made_progress, result.size(), target, track_count);
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm
