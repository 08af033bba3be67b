#include "algorithms/sfm/calibration_group_scout_shadow_quality.h"

#include <algorithm>
#include <cmath>

#include "algorithms/sfm/camera_model.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr double kReliableResidualPx = 20.0;

// R(q)^T (X - C) for the camera-to-world quaternion (w, x, y, z).
std::array<double, 3> cameraFramePoint(const RegisteredCamera& camera, const std::array<double, 3>& point) {
    const double w = camera.pose[0];
    const double x = camera.pose[1];
    const double y = camera.pose[2];
    const double z = camera.pose[3];
    const double dx = point[0] - camera.pose[4];
    const double dy = point[1] - camera.pose[5];
    const double dz = point[2] - camera.pose[6];
    return {(1.0 - 2.0 * (y * y + z * z)) * dx + 2.0 * (x * y + z * w) * dy + 2.0 * (x * z - y * w) * dz,
            2.0 * (x * y - z * w) * dx + (1.0 - 2.0 * (z * z + x * x)) * dy + 2.0 * (y * z + x * w) * dz,
            2.0 * (x * z + y * w) * dx + 2.0 * (y * z - x * w) * dy + (1.0 - 2.0 * (x * x + y * y)) * dz};
}

}  // namespace

ShadowQuality evaluateShadowQuality(const std::vector<RegisteredCamera>& cameras,
                                    const std::vector<TriangulatedPoint>& points,
                                    const std::vector<FeatureTrack>& tracks,
                                    const KeypointMap& keypoints,
                                    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations) {
    std::unordered_map<std::int32_t, const RegisteredCamera*> camera_by_image;
    for (const RegisteredCamera& camera : cameras) {
        camera_by_image.emplace(camera.image_id, &camera);  // the first one wins
    }
    std::unordered_map<std::int32_t, const TriangulatedPoint*> point_by_id;
    for (const TriangulatedPoint& point : points) {
        point_by_id.emplace(point.track_id, &point);
    }
    ShadowQuality quality;
    std::vector<double> residuals;
    for (const FeatureTrack& track : tracks) {
        const auto point = point_by_id.find(static_cast<std::int32_t>(track.track_id));
        if (point == point_by_id.end() || track.observations.empty()) {
            continue;
        }
        bool reliable = true;
        std::int32_t residual_count = 0;
        for (const FeatureTrackObservation& observation : track.observations) {
            const auto image_id = static_cast<std::int32_t>(observation.image_index);
            const auto camera = camera_by_image.find(image_id);
            if (camera == camera_by_image.end()) {
                continue;
            }
            const auto calibration = calibrations.find(image_id);
            RASSERT(calibration != calibrations.end(), image_id);
            const auto image_keypoints = keypoints.map.find(observation.image_index);
            RASSERT(image_keypoints != keypoints.map.end(), image_id);
            const auto pixel = image_keypoints->second.find(observation.keypoint_index);
            RASSERT(pixel != image_keypoints->second.end(), observation.keypoint_index);

            const std::array<double, 3> local = cameraFramePoint(*camera->second, point->second->xyz);
            const MetashapeFrameCalibration& c = calibration->second;
            const double intrinsics[kMetashapeIntrinsicsCount] = {c.f,  c.cx, c.cy, c.b1, c.b2, c.k1, c.k2,
                                                                  c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
            double u = 0.0;
            double v = 0.0;
            if (!projectPointWithCameraModel(c.projection, local[0], local[1], local[2], intrinsics,
                                             static_cast<double>(c.width), static_cast<double>(c.height), u, v,
                                             false)) {
                reliable = false;
                continue;
            }
            const double residual = std::hypot(u - pixel->second[0], v - pixel->second[1]);
            if (!std::isfinite(residual)) {
                reliable = false;
                continue;
            }
            ++residual_count;
            if (residual > kReliableResidualPx) {
                reliable = false;
            }
            residuals.push_back(residual);
        }
        if (residual_count > 1 && reliable) {
            ++quality.reliable_points_20px;
        }
    }
    std::sort(residuals.begin(), residuals.end());
    quality.observations = static_cast<std::int32_t>(residuals.size());
    if (!residuals.empty()) {
        const double last = static_cast<double>(residuals.size() - 1U);
        const auto median_index = static_cast<std::size_t>(0.5 * last);
        const auto p95_index = static_cast<std::size_t>(0.95 * last);
        RASSERT(median_index < residuals.size() && p95_index < residuals.size(), median_index, p95_index);
        quality.median_px = residuals[median_index];
        quality.p95_px = residuals[p95_index];
    }
    return quality;
}

}  // namespace kestrivan::algorithms::sfm
