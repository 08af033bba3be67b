#pragma once

// The synthetic scene as camera insertion sees it: feature tracks of the true
// points, with track id = position in the list and image id = camera index.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/track_builder.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

inline std::vector<FeatureTrack> sceneFeatureTracks(const std::vector<test_support::ScenePointTrack>& point_tracks) {
    std::vector<FeatureTrack> tracks;
    for (const test_support::ScenePointTrack& p : point_tracks) {
        FeatureTrack& track = tracks.emplace_back();
        track.track_id = tracks.size() - 1U;
        for (const auto& [camera, row] : p.views) {
            track.observations.push_back({camera, row});
        }
    }
    return tracks;
}

// Dense keypoint rows: row k of image c is the pixel of camera c's k-th
// observation.
inline KeypointMap sceneKeypoints(const test_support::SyntheticScene& scene) {
    KeypointMap map;
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(scene);
    for (const std::vector<std::size_t>& camera_rows : rows) {
        std::vector<KeypointPixel>& row = map.dense_coordinates.emplace_back();
        for (const std::size_t observation : camera_rows) {
            row.push_back({scene.observations[observation].x, scene.observations[observation].y});
        }
    }
    return map;
}

inline RegisteredCamera sceneRegisteredCamera(const test_support::SyntheticScene& scene, int camera) {
    const test_support::SceneCamera& c = scene.cameras[static_cast<std::size_t>(camera)];
    const std::array<double, 4> q = test_support::cameraToWorldQuaternion(c);
    return {camera, {q[0], q[1], q[2], q[3], c.centre.x, c.centre.y, c.centre.z}};
}

// One frame calibration group (id 0) owning every camera of the scene, with
// the scene's focal length and top-left principal point.
inline CameraInsertionCalibrationState sceneCalibrations(const test_support::SyntheticScene& scene) {
    CameraInsertionCalibrationState state;
    CameraInsertionCalibrationGroup& group = state.groups.emplace_back();
    const test_support::SceneCamera& c = scene.cameras.front();
    group.id = 0;
    group.calibration.width = c.width;
    group.calibration.height = c.height;
    group.calibration.f = c.focal_px;
    group.calibration.cx = c.cx;
    group.calibration.cy = c.cy;
    for (std::size_t i = 0; i < scene.cameras.size(); ++i) {
        state.group_by_image[static_cast<std::int32_t>(i)] = 0;
    }
    return state;
}

}  // namespace kestrivan::algorithms::sfm::testing
