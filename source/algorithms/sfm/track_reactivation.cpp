#include "algorithms/sfm/track_reactivation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/geometry/opencv_adapter/multi_view_dlt_triangulation.h"
#include "algorithms/sfm/pose_transform.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kPi = 3.141592653589793;

// The group's calibration with the principal point moved from the image's
// top-left corner to an offset from its centre, as projection and the DLT
// take it.
MetashapeFrameCalibration centredCalibration(const MetashapeFrameCalibration& group) {
    MetashapeFrameCalibration centred = group;
    centred.cx = group.cx - static_cast<double>(group.width) * 0.5;
    centred.cy = group.cy - static_cast<double>(group.height) * 0.5;
    return centred;
}

std::array<double, 13> intrinsicsOf(const MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

// Camera coordinates R^T (X - C) of a world point; the quaternion is used as
// stored.
std::array<double, 3> cameraCoordinates(const RegisteredCamera& camera, const std::array<double, 3>& point) {
    double transform[12];
    worldToCameraTransform(camera.pose.data(), transform);
    const double dx = point[0] - camera.pose[4];
    const double dy = point[1] - camera.pose[5];
    const double dz = point[2] - camera.pose[6];
    std::array<double, 3> p{};
    for (int row = 0; row < 3; ++row) {
        p[static_cast<std::size_t>(row)] =
            transform[row * 3] * dx + transform[row * 3 + 1] * dy + transform[row * 3 + 2] * dz;
    }
    return p;
}

geometry::CameraExtrinsics extrinsicsOf(const RegisteredCamera& camera) {
    double transform[12];
    worldToCameraTransform(camera.pose.data(), transform);
    geometry::CameraExtrinsics extrinsics;
    std::copy(transform, transform + 9, extrinsics.rotation.begin());
    std::copy(transform + 9, transform + 12, extrinsics.translation.begin());
    return extrinsics;
}

bool withinFiniteRange(double value) {
    // NaN fails too.
    return std::abs(value) <= std::numeric_limits<double>::max();
}

// Held-out observation of a track: a golden-ratio hash of the id, so the
// choice is fixed by the track alone.
std::size_t heldOutIndex(std::uint64_t track_id, std::uint32_t seed, std::size_t n) {
    const std::uint64_t mixed = track_id * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(seed);
    return static_cast<std::size_t>(mixed % static_cast<std::uint64_t>(n));
}

}  // namespace

double maximumTriangulationAngleDegrees(const std::array<double, 3>& point,
                                        const std::vector<RegisteredObservation>& observations) {
    double maximum = 0.0;
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const auto& ci = observations[i].camera->pose;
        const std::array<double, 3> a{point[0] - ci[4], point[1] - ci[5], point[2] - ci[6]};
        const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        for (std::size_t j = i + 1; j < observations.size(); ++j) {
            const auto& cj = observations[j].camera->pose;
            const std::array<double, 3> b{point[0] - cj[4], point[1] - cj[5], point[2] - cj[6]};
            const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
            if (!(na > 0.0) || !(nb > 0.0)) {
                continue;
            }
            const double cosine = std::clamp((a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb), -1.0, 1.0);
            maximum = std::max(maximum, std::acos(cosine) * 180.0 / kPi);
        }
    }
    return maximum;
}

DeferredTrackValidationResult validateDeferredTracks(const std::vector<FeatureTrack>& deferred_tracks,
                                                     const std::vector<RegisteredCamera>& registered_cameras,
                                                     const KeypointMap& keypoints,
                                                     const CameraInsertionCalibrationState& calibrations,
                                                     std::int32_t next_track_id,
                                                     const DeferredTrackValidationConfig& config) {
    RASSERT(config.minimum_registered_observations >= 3 && config.minimum_triangulation_angle_deg > 0.0 &&
                config.maximum_mean_reprojection_px > 0.0 &&
                config.maximum_reprojection_px >= config.maximum_mean_reprojection_px &&
                config.maximum_held_out_reprojection_px > 0.0 && config.deterministic_seed == 2391U &&
                next_track_id >= 0,
            config.minimum_registered_observations, next_track_id);
    const auto start = std::chrono::steady_clock::now();
    DeferredTrackValidationResult result;
    result.input_track_count = deferred_tracks.size();
    const auto reject = [&result](const char* reason) { ++result.rejection_counts[reason]; };

    std::unordered_map<std::uint64_t, const RegisteredCamera*> camera_by_image;
    camera_by_image.reserve(registered_cameras.size());
    for (const RegisteredCamera& camera : registered_cameras) {
        // Image ids of registered cameras are never negative; a negative one
        // can match no track observation, so its widened key is harmless.
        const auto inserted = camera_by_image.emplace(static_cast<std::uint64_t>(camera.image_id), &camera);
        RASSERT(inserted.second, camera.image_id);
    }
    std::unordered_map<std::uint64_t, MetashapeFrameCalibration> model_by_image;
    model_by_image.reserve(registered_cameras.size());
    for (const RegisteredCamera& camera : registered_cameras) {
        const auto owner = calibrations.group_by_image.find(camera.image_id);
        if (owner == calibrations.group_by_image.end()) {
            reject("missing_calibration_owner");
            continue;
        }
        const auto group = std::find_if(calibrations.groups.begin(), calibrations.groups.end(),
                                        [&owner](const CameraInsertionCalibrationGroup& g) { return g.id == owner->second; });
        if (group == calibrations.groups.end()) {
            reject("missing_calibration_group");
            continue;
        }
        model_by_image[static_cast<std::uint64_t>(camera.image_id)] = centredCalibration(group->calibration);
    }

    std::unordered_set<std::uint64_t> seen_images;
    std::vector<RegisteredObservation> usable;
    std::vector<geometry::CameraExtrinsics> poses;
    std::vector<std::vector<std::array<double, 2>>> pixels;
    std::vector<MetashapeFrameCalibration> models;
    for (const FeatureTrack& track : deferred_tracks) {
        seen_images.clear();
        usable.clear();
        bool duplicate = false;
        for (const FeatureTrackObservation& observation : track.observations) {
            if (!seen_images.insert(observation.image_index).second) {
                duplicate = true;
                break;
            }
            const auto camera = camera_by_image.find(observation.image_index);
            const auto model = model_by_image.find(observation.image_index);
            if (camera == camera_by_image.end() || model == model_by_image.end()) {
                continue;
            }
            const std::optional<KeypointPixel> pixel = keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (!pixel) {
                continue;
            }
            usable.push_back({camera->second, model->second, observation.image_index, observation.keypoint_index,
                              (*pixel)[0], (*pixel)[1]});
        }
        if (duplicate) {
            reject("duplicate_image");
            continue;
        }
        std::sort(usable.begin(), usable.end(), [](const RegisteredObservation& a, const RegisteredObservation& b) {
            return a.image_id != b.image_id ? a.image_id < b.image_id : a.keypoint_id < b.keypoint_id;
        });
        const std::size_t n = usable.size();
        if (n < static_cast<std::size_t>(config.minimum_registered_observations)) {
            reject("insufficient_registered_observations");
            continue;
        }
        ++result.eligible_track_count;

        const std::size_t held_out = heldOutIndex(track.track_id, config.deterministic_seed, n);
        std::vector<RegisteredObservation> triangulating;
        triangulating.reserve(n - 1U);
        poses.clear();
        pixels.clear();
        models.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (i == held_out) {
                continue;
            }
            triangulating.push_back(usable[i]);
            poses.push_back(extrinsicsOf(*usable[i].camera));
            pixels.push_back({{usable[i].x, usable[i].y}});
            models.push_back(usable[i].calibration);
        }
        const geometry::TriangulationResult triangulated = geometry::triangulateMultiViewDlt(poses, pixels, models);
        if (triangulated.points.size() != 1U) {
            reject("triangulation_failed");
            continue;
        }
        const std::array<double, 3> point{triangulated.points[0][0], triangulated.points[0][1],
                                          triangulated.points[0][2]};
        if (!withinFiniteRange(point[0]) || !withinFiniteRange(point[1]) || !withinFiniteRange(point[2])) {
            reject("nonfinite_point");
            continue;
        }
        const double angle = maximumTriangulationAngleDegrees(point, triangulating);
        if (angle < config.minimum_triangulation_angle_deg) {
            reject("low_angle");
            continue;
        }

        // Every usable observation, the held-out one included, must see the
        // point where its keypoint is.
        const char* failure = nullptr;
        double largest = 0.0;
        double sum = 0.0;
        double held_out_error = 0.0;
        for (std::size_t i = 0; i < n && failure == nullptr; ++i) {
            const RegisteredObservation& o = usable[i];
            const std::array<double, 3> p = cameraCoordinates(*o.camera, point);
            const std::array<double, 13> intrinsics = intrinsicsOf(o.calibration);
            double u = 0.0;
            double v = 0.0;
            if (!projectPointWithCameraModel(o.calibration.projection, p[0], p[1], p[2], intrinsics.data(),
                                             static_cast<double>(o.calibration.width),
                                             static_cast<double>(o.calibration.height), u, v, false)) {
                failure = o.calibration.projection == CentralCameraProjection::Frame ? "nonpositive_depth"
                                                                                      : "invalid_projection";
                break;
            }
            const double error = std::hypot(u - o.x, v - o.y);
            if (!withinFiniteRange(error)) {
                failure = "nonfinite_reprojection";
                break;
            }
            largest = std::max(largest, error);
            sum += error;
            if (i == held_out) {
                held_out_error = error;
            }
        }
        if (failure == nullptr) {
            if (held_out_error > config.maximum_held_out_reprojection_px) {
                failure = "held_out_error";
            } else if (sum / static_cast<double>(n) > config.maximum_mean_reprojection_px) {
                failure = "mean_error";
            } else if (largest > config.maximum_reprojection_px) {
                failure = "max_error";
            }
        }
        if (failure != nullptr) {
            reject(failure);
            continue;
        }

        result.accepted_source_track_ids.push_back(track.track_id);
        FeatureTrack promoted = track;
        promoted.track_id = static_cast<std::uint64_t>(next_track_id);
        result.accepted_tracks.push_back(std::move(promoted));
        TriangulatedPoint accepted;
        accepted.track_id = next_track_id;
        accepted.xyz = point;
        accepted.triangulation_angle_deg = angle;
        accepted.observation_count = static_cast<std::int32_t>(n);
        result.accepted_points.push_back(std::move(accepted));
        ++next_track_id;
    }
    result.elapsed_ms =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
        1e6;
    return result;
}

}  // namespace kestrivan::algorithms::sfm
