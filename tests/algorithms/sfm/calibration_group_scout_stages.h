#pragma once

// Stand-ins for the stages the calibration scout calls through its seams,
// over a generated fisheye scene:
// - the seed: the central unit-bearing seed of a fisheye group;
// - the incremental run: every allowed image (and the seed pair) registered
//   at its generated pose expressed in the seed's gauge (camera a at the
//   origin, the seed's baseline length), then every track triangulated on
//   the run's calibration; it refuses a seed without points as the engine
//   does;
// - the final adjustment: the staged bundle adjustment with the requested
//   group masks.
// A wrong candidate calibration therefore shows in rays that do not meet,
// as it does in a real trial.

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_coarse_trial.h"
#include "algorithms/sfm/calibration_group_scout_records.h"
#include "algorithms/sfm/calibration_group_scout_shadow_quality.h"
#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/hierarchical_sfm_seed.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

inline std::array<double, 4> quaternionOfCameraToWorld(const std::array<double, 9>& rotation) {
    test_support::SceneCamera camera;
    camera.camera_to_world = rotation;
    return test_support::cameraToWorldQuaternion(camera);
}

inline std::array<double, 9> rotationOfQuaternion(const std::array<double, 7>& pose) {
    const double w = pose[0];
    const double x = pose[1];
    const double y = pose[2];
    const double z = pose[3];
    return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
            2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
            2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

// Least-squares intersection of the rays of a track over the given cameras;
// nothing when fewer than two rays or a ray points away from the point.
inline std::optional<std::array<double, 3>> triangulateRays(
    const FeatureTrack& track,
    const std::unordered_map<std::int32_t, const RegisteredCamera*>& cameras,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations) {
    std::array<double, 9> a{};
    std::array<double, 3> b{};
    std::vector<std::pair<std::array<double, 3>, std::array<double, 3>>> rays;
    for (const FeatureTrackObservation& o : track.observations) {
        const auto camera = cameras.find(static_cast<std::int32_t>(o.image_index));
        if (camera == cameras.end()) {
            continue;
        }
        const auto pixel = keypoints.pixel(o.image_index, o.keypoint_index);
        std::array<double, 3> local{};
        if (!pixel || !domain::cameraPixelToBearing(calibrations.at(camera->first), local.data(), {50, 1e-10},
                                                    (*pixel)[0], (*pixel)[1])) {
            continue;
        }
        const std::array<double, 9> r = rotationOfQuaternion(camera->second->pose);
        const std::array<double, 3> d{r[0] * local[0] + r[1] * local[1] + r[2] * local[2],
                                      r[3] * local[0] + r[4] * local[1] + r[5] * local[2],
                                      r[6] * local[0] + r[7] * local[1] + r[8] * local[2]};
        const std::array<double, 3> c{camera->second->pose[4], camera->second->pose[5], camera->second->pose[6]};
        rays.emplace_back(c, d);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                const double m = (i == j ? 1.0 : 0.0) - d[i] * d[j];
                a[i * 3 + j] += m;
                b[i] += m * c[j];
            }
        }
    }
    if (rays.size() < 2U) {
        return std::nullopt;
    }
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    if (!(std::abs(det) > 1e-12)) {
        return std::nullopt;
    }
    // Cramer's rule.
    const auto column = [&](int k) {
        std::array<double, 9> m = a;
        for (int i = 0; i < 3; ++i) {
            m[i * 3 + k] = b[i];
        }
        return (m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                m[2] * (m[3] * m[7] - m[4] * m[6])) /
               det;
    };
    const std::array<double, 3> x{column(0), column(1), column(2)};
    for (const auto& [c, d] : rays) {
        if ((x[0] - c[0]) * d[0] + (x[1] - c[1]) * d[1] + (x[2] - c[2]) * d[2] <= 0.0) {
            return std::nullopt;
        }
    }
    return x;
}

inline std::vector<TriangulatedPoint> triangulateTracks(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations) {
    std::unordered_map<std::int32_t, const RegisteredCamera*> by_image;
    for (const RegisteredCamera& camera : cameras) {
        by_image.emplace(camera.image_id, &camera);
    }
    std::vector<TriangulatedPoint> points;
    for (const FeatureTrack& track : tracks) {
        if (const auto x = triangulateRays(track, by_image, keypoints, calibrations)) {
            TriangulatedPoint point;
            point.track_id = static_cast<std::int32_t>(track.track_id);
            point.xyz = *x;
            points.push_back(point);
        }
    }
    return points;
}

// The seed: the hierarchical mini-group seed on central unit bearings, the
// seed a fisheye group gets, over the request's images and calibrations.
inline CalibrationScoutSeed centralSeed(const CalibrationScoutSeedRequest& request) {
    HierarchicalMiniGroupSeedConfig config;
    config.forced_image_a = request.forced_image_a;
    config.forced_image_b = request.forced_image_b;
    const HierarchicalMiniGroupSeedResult central = initializeHierarchicalMiniGroupSeed(
        *request.sorted_image_ids, *request.tracks, *request.covisibility, *request.keypoints,
        *request.pinhole_by_image, *request.metashape_by_image, config, request.pairwise_matches);
    CalibrationScoutSeed seed;
    seed.success = central.success;
    seed.failure_reason = central.failure_reason;
    seed.image_a = central.image_a;
    seed.image_b = central.image_b;
    seed.third_image = central.third_image;
    seed.essential_inliers = central.essential_inliers;
    seed.calibration_validated_points = central.calibration_validated_points;
    seed.seed_cameras = central.cameras;
    seed.seed_points = central.points;
    return seed;
}

inline CalibrationScoutRunOutcome sceneIncrementalRun(const test_support::SyntheticScene& scene,
                                                      const CalibrationScoutRunRequest& request,
                                                      const IncrementalSfmConfig& config) {
    if (request.seed_cameras.size() < 2U || request.seed_points.empty()) {
        throw std::invalid_argument("input.seed_cameras.size() >= 2U && !input.seed_points.empty()");
    }
    const test_support::SceneCamera& first = scene.cameras.at(static_cast<std::size_t>(request.seed_image_a));
    const test_support::SceneCamera& second = scene.cameras.at(static_cast<std::size_t>(request.seed_image_b));
    const auto& ra = first.camera_to_world;
    const double baseline = std::hypot(second.centre.x - first.centre.x, second.centre.y - first.centre.y,
                                       second.centre.z - first.centre.z);
    // The seed's gauge: camera a at the origin, its baseline length.
    const auto seedPose = [&request](std::int32_t image) {
        return std::find_if(request.seed_cameras.begin(), request.seed_cameras.end(),
                            [image](const RegisteredCamera& camera) { return camera.image_id == image; })
            ->pose;
    };
    const auto pose_a = seedPose(request.seed_image_a);
    const auto pose_b = seedPose(request.seed_image_b);
    const double seed_baseline = std::hypot(pose_b[4] - pose_a[4], pose_b[5] - pose_a[5], pose_b[6] - pose_a[6]);
    CalibrationScoutRunOutcome outcome;
    for (std::int32_t image = 0; image < request.dataset.image_count; ++image) {
        const bool allowed = config.allowed_image_ids.empty() ||
                             std::binary_search(config.allowed_image_ids.begin(), config.allowed_image_ids.end(), image);
        const bool seeded = std::any_of(request.seed_cameras.begin(), request.seed_cameras.end(),
                                        [image](const RegisteredCamera& camera) { return camera.image_id == image; });
        if (!allowed && !seeded) {
            continue;
        }
        const test_support::SceneCamera& camera = scene.cameras.at(static_cast<std::size_t>(image));
        // R_a^T R_c and R_a^T (C_c - C_a) / baseline: the seed's frame and scale.
        std::array<double, 9> rotation{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) {
                    sum += ra[k * 3 + i] * camera.camera_to_world[k * 3 + j];
                }
                rotation[i * 3 + j] = sum;
            }
        }
        const std::array<double, 3> d{camera.centre.x - first.centre.x, camera.centre.y - first.centre.y,
                                      camera.centre.z - first.centre.z};
        const std::array<double, 4> q = quaternionOfCameraToWorld(rotation);
        outcome.cameras.push_back(
            {image,
             {q[0], q[1], q[2], q[3], (ra[0] * d[0] + ra[3] * d[1] + ra[6] * d[2]) * seed_baseline / baseline,
              (ra[1] * d[0] + ra[4] * d[1] + ra[7] * d[2]) * seed_baseline / baseline,
              (ra[2] * d[0] + ra[5] * d[1] + ra[8] * d[2]) * seed_baseline / baseline}});
    }
    outcome.points = triangulateTracks(outcome.cameras, *request.dataset.tracks, *request.dataset.keypoints,
                                       *request.dataset.frame_calibrations);
    outcome.calibration_state = *request.dataset.calibration_state;
    outcome.success = true;
    const ShadowQuality quality = evaluateShadowQuality(outcome.cameras, outcome.points, *request.dataset.tracks,
                                                        *request.dataset.keypoints, *request.dataset.frame_calibrations);
    outcome.final_median_px = quality.median_px;
    outcome.final_p95_px = quality.p95_px;
    return outcome;
}

// The staged bundle adjustment with the requested masks.
inline CalibrationScoutFinalBaReport stagedFinalBa(std::vector<RegisteredCamera>& cameras,
                                                   std::vector<TriangulatedPoint>& points,
                                                   CameraInsertionCalibrationState& calibration,
                                                   const CalibrationScoutFinalBaRequest& request) {
    const SfmCalibrationState state = toSfmCalibrationState(calibration);
    StagedBaInput input;
    input.cameras = cameras;
    input.points = points;
    input.tracks = *request.tracks;
    input.keypoints = *request.keypoints;
    input.frame_calibration_groups = state.groups;
    // The staged adjustment routes every group through its pinhole values
    // too; they must be the frame group's own.
    for (const SfmCalibrationGroup& group : state.groups) {
        const MetashapeFrameCalibration& c = group.calibration;
        PinholeCalibrationGroup pinhole;
        pinhole.group_id = group.group_id;
        pinhole.bootstrap = {c.f, c.cx, c.cy, c.k1, c.k2};
        pinhole.current = pinhole.bootstrap;
        input.calibration_groups.push_back(pinhole);
        input.bootstrap_intrinsics = pinhole.bootstrap;
    }
    for (const auto& [image, group] : state.group_by_image) {
        input.calibration_group_by_image[image] = group;
    }
    input.seed_image_a = request.seed_a;
    input.seed_image_b = request.seed_b;
    StagedBaConfig config;
    config.explicit_group_free_masks.insert(request.config.explicit_group_free_masks.begin(),
                                            request.config.explicit_group_free_masks.end());
    config.num_threads = request.config.solver_threads;
    config.initial_reprojection_gate_px = request.config.initial_gate_px;
    config.huber_delta_px = request.config.huber_delta_px;
    config.max_iterations = request.config.geometry_iterations;
    config.grouped_intrinsics_max_iterations = request.config.intrinsics_iterations;
    config.seed_a = request.seed_a;
    config.seed_b = request.seed_b;
    const StagedBaResult result = runStagedBA(input, config);
    CalibrationScoutFinalBaReport report;
    report.attempted = true;
    report.applied = result.success;
    report.reason = result.success ? "APPLIED" : result.reason;
    report.stages = static_cast<std::int32_t>(result.stage_reports.size());
    if (!result.success) {
        return report;
    }
    cameras = result.cameras;
    points = result.points;
    for (const SfmCalibrationGroup& optimised : result.optimized_frame_calibration_groups) {
        if (CameraInsertionCalibrationGroup* group = findGroup(calibration, optimised.group_id)) {
            group->calibration = optimised.calibration;
        }
    }
    return report;
}

}  // namespace kestrivan::algorithms::sfm::testing
