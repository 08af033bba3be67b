#pragma once

// A whole incremental reconstruction's input made from the seeded synthetic
// scene, as the entry takes it: one track per scene point seen by two or
// more cameras (dense canonical ids), then one two-view track per outlier
// match (the false correspondences a matcher lets through), the keypoints,
// the covisibility report, one calibration group for every image and the
// seed pair at its true poses with the true points of the tracks it shares.
// The scene is moved into the first seed's camera frame, so the truth and a
// reconstruction share one gauge. Also the pose errors of a result against
// the truth after the similarity that best maps the result's centres onto
// the true ones.

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/incremental_sfm.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

struct SfmSceneInputOptions {
    int cameras = 24;
    std::uint64_t seed = 2391;
    // The share of false matches among all matches of a camera pair.
    double outlier_share = 0.0;
    int points_per_face = 40;
    int seed_image_a = 0;
    int seed_image_b = 1;
};

struct SfmSceneInput {
    test_support::SyntheticScene scene;
    std::int32_t image_count = 0;
    std::int32_t true_track_count = 0;  // tracks [0, true_track_count) are true points
    std::vector<FeatureTrack> tracks;
    KeypointMap keypoints;
    CovisibilityReport covis;
    SfmCalibrationState calibration;
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> frames;
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinholes;
    PinholeIntrinsics intrinsics;
    std::int32_t seed_image_a = 0;
    std::int32_t seed_image_b = 1;
    std::vector<RegisteredCamera> seed_cameras;
    std::vector<TriangulatedPoint> seed_points;

    RegisteredCamera trueCamera(const std::int32_t image_id) const {
        const test_support::SceneCamera& camera = scene.cameras[static_cast<std::size_t>(image_id)];
        const std::array<double, 4> q = test_support::cameraToWorldQuaternion(camera);
        return RegisteredCamera{image_id, {q[0], q[1], q[2], q[3], camera.centre.x, camera.centre.y, camera.centre.z}};
    }

    // The input points into this object: keep it alive and in place while
    // the input is used.
    IncrementalSfmInput input() const {
        IncrementalSfmInput in;
        in.dataset.image_count = image_count;
        in.dataset.tracks = &tracks;
        in.dataset.covisibility = &covis;
        in.dataset.keypoints = &keypoints;
        in.dataset.calibration_state = &calibration;
        in.dataset.frame_calibrations = &frames;
        in.dataset.pinhole_calibrations = &pinholes;
        in.dataset.compatibility_intrinsics = intrinsics;
        in.seed_image_a = seed_image_a;
        in.seed_image_b = seed_image_b;
        in.seed_cameras = seed_cameras;
        in.seed_points = seed_points;
        return in;
    }
};

inline SfmSceneInput makeSfmSceneInput(const SfmSceneInputOptions& o) {
    SfmSceneInput s;
    test_support::SceneOptions options;
    options.seed = o.seed;
    options.cameras = o.cameras;
    options.points_per_face = o.points_per_face;
    options.outlier_fraction = o.outlier_share / (1.0 - o.outlier_share);
    s.scene = test_support::sceneInCameraFrame(test_support::makeSyntheticScene(options), o.seed_image_a);
    s.image_count = o.cameras;
    s.seed_image_a = o.seed_image_a;
    s.seed_image_b = o.seed_image_b;
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(s.scene);
    for (std::size_t c = 0; c < rows.size(); ++c) {
        auto& image = s.keypoints.map[c];
        for (std::size_t row = 0; row < rows[c].size(); ++row) {
            const auto& observation = s.scene.observations[rows[c][row]];
            image[row] = KeypointPixel{observation.x, observation.y};
        }
    }
    const auto add_track = [&](const test_support::ScenePointTrack& scene_track) {
        FeatureTrack track;
        track.track_id = s.tracks.size();
        for (const auto& [camera, row] : scene_track.views) {
            track.observations.push_back({camera, row});
        }
        s.tracks.push_back(track);
    };
    for (const test_support::ScenePointTrack& point_track : test_support::scenePointTracks(s.scene, 2)) {
        bool in_a = false;
        bool in_b = false;
        for (const auto& view : point_track.views) {
            in_a = in_a || view[0] == static_cast<std::size_t>(o.seed_image_a);
            in_b = in_b || view[0] == static_cast<std::size_t>(o.seed_image_b);
        }
        if (in_a && in_b) {
            const test_support::Vec3& p = s.scene.points[static_cast<std::size_t>(point_track.point)].position;
            TriangulatedPoint point;
            point.track_id = static_cast<std::int32_t>(s.tracks.size());
            point.xyz = {p.x, p.y, p.z};
            s.seed_points.push_back(point);
        }
        add_track(point_track);
    }
    s.true_track_count = static_cast<std::int32_t>(s.tracks.size());
    for (const test_support::ScenePointTrack& outlier_track : test_support::sceneOutlierTracks(s.scene)) {
        add_track(outlier_track);
    }
    s.covis = computeCovisibilityReport(s.tracks, static_cast<std::uint64_t>(o.cameras), CovisibilityStorage::Dense);
    s.seed_cameras = {s.trueCamera(o.seed_image_a), s.trueCamera(o.seed_image_b)};

    const test_support::SceneCamera& camera = s.scene.cameras.front();
    s.intrinsics = PinholeIntrinsics{camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    SfmCalibrationGroup group;
    group.group_id = 0;
    group.calibration.width = camera.width;
    group.calibration.height = camera.height;
    group.calibration.f = camera.focal_px;
    group.calibration.cx = camera.cx;
    group.calibration.cy = camera.cy;
    s.calibration.groups.push_back(group);
    for (std::int32_t image = 0; image < o.cameras; ++image) {
        s.calibration.group_by_image[image] = 0;
        s.calibration.image_extent_by_image[image] = {camera.width, camera.height};
        s.pinholes[image] = s.intrinsics;
    }
    return s;
}

// The largest pose errors of a reconstruction against the truth, after the
// similarity (Umeyama, with scale) that best maps the estimated centres onto
// the true ones; centre errors in the truth's units.
struct PoseErrors {
    int missing_cameras = 0;
    double max_rotation_degrees = 0.0;
    double max_centre_error = 0.0;
};

inline PoseErrors poseErrorsAgainstTruth(const SfmSceneInput& s, const std::vector<RegisteredCamera>& cameras) {
    PoseErrors errors;
    std::vector<const RegisteredCamera*> by_image(static_cast<std::size_t>(s.image_count), nullptr);
    for (const RegisteredCamera& camera : cameras) {
        if (camera.image_id >= 0 && camera.image_id < s.image_count) {
            by_image[static_cast<std::size_t>(camera.image_id)] = &camera;
        }
    }
    std::vector<int> present;
    for (int image = 0; image < s.image_count; ++image) {
        if (by_image[static_cast<std::size_t>(image)] == nullptr) {
            ++errors.missing_cameras;
        } else {
            present.push_back(image);
        }
    }
    if (present.size() < 3U) {
        errors.max_rotation_degrees = 180.0;
        errors.max_centre_error = 1e300;
        return errors;
    }
    Eigen::Matrix3Xd estimated(3, static_cast<Eigen::Index>(present.size()));
    Eigen::Matrix3Xd truth(3, static_cast<Eigen::Index>(present.size()));
    for (std::size_t i = 0; i < present.size(); ++i) {
        const auto& pose = by_image[static_cast<std::size_t>(present[i])]->pose;
        const test_support::Vec3& c = s.scene.cameras[static_cast<std::size_t>(present[i])].centre;
        estimated.col(static_cast<Eigen::Index>(i)) = Eigen::Vector3d(pose[4], pose[5], pose[6]);
        truth.col(static_cast<Eigen::Index>(i)) = Eigen::Vector3d(c.x, c.y, c.z);
    }
    const Eigen::Matrix4d similarity = Eigen::umeyama(estimated, truth, true);
    const Eigen::Matrix3d scaled = similarity.topLeftCorner<3, 3>();
    const double scale = std::cbrt(scaled.determinant());
    const Eigen::Matrix3d rotation = scaled / scale;
    for (std::size_t i = 0; i < present.size(); ++i) {
        const auto& pose = by_image[static_cast<std::size_t>(present[i])]->pose;
        const Eigen::Vector3d mapped =
            scaled * estimated.col(static_cast<Eigen::Index>(i)) + similarity.topRightCorner<3, 1>();
        errors.max_centre_error =
            std::max(errors.max_centre_error, (mapped - truth.col(static_cast<Eigen::Index>(i))).norm());
        const Eigen::Matrix3d estimated_rotation =
            rotation * Eigen::Quaterniond(pose[0], pose[1], pose[2], pose[3]).normalized().toRotationMatrix();
        const std::array<double, 4> q =
            test_support::cameraToWorldQuaternion(s.scene.cameras[static_cast<std::size_t>(present[i])]);
        const Eigen::Matrix3d true_rotation = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix();
        const double cosine = std::clamp(((true_rotation.transpose() * estimated_rotation).trace() - 1.0) / 2.0, -1.0, 1.0);
        errors.max_rotation_degrees = std::max(errors.max_rotation_degrees, std::acos(cosine) * 180.0 / M_PI);
    }
    return errors;
}

}  // namespace kestrivan::algorithms::sfm::testing
