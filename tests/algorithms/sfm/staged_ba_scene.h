#pragma once

// A staged bundle adjustment input made from the synthetic scene: the scene
// seen from its camera 0 (the canonical seed), one frame calibration group
// with the scene's pinhole camera, keypoints and tracks from the scene's
// observations. Image ids are camera indices, track ids point indices.

#include <array>
#include <cmath>
#include <vector>

#include "algorithms/sfm/staged_ba.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

inline std::array<double, 7> scenePose(const test_support::SceneCamera& camera) {
    const std::array<double, 4> q = test_support::cameraToWorldQuaternion(camera);
    return {q[0], q[1], q[2], q[3], camera.centre.x, camera.centre.y, camera.centre.z};
}

inline FrameCalibrationGroup sceneFrameGroup(const test_support::SceneCamera& camera, int group_id) {
    FrameCalibrationGroup group;
    group.group_id = group_id;
    group.calibration.projection = CentralCameraProjection::Frame;
    group.calibration.width = camera.width;
    group.calibration.height = camera.height;
    group.calibration.f = camera.focal_px;
    group.calibration.cx = camera.cx;
    group.calibration.cy = camera.cy;
    return group;
}

struct StagedBaScene {
    test_support::SyntheticScene scene;  // in camera 0's frame
    StagedBaInput input;
};

inline StagedBaScene makeStagedBaScene(test_support::SceneOptions options, int minimum_views = 2) {
    StagedBaScene made;
    made.scene = test_support::sceneInCameraFrame(test_support::makeSyntheticScene(options), 0);
    const test_support::SyntheticScene& scene = made.scene;
    StagedBaInput& input = made.input;
    for (std::size_t c = 0; c < scene.cameras.size(); ++c) {
        input.cameras.push_back(RegisteredCamera{static_cast<std::int32_t>(c), scenePose(scene.cameras[c])});
        input.calibration_group_by_image[static_cast<int>(c)] = 0;
    }
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(scene);
    for (std::size_t c = 0; c < rows.size(); ++c) {
        for (std::size_t k = 0; k < rows[c].size(); ++k) {
            const test_support::SceneObservation& o = scene.observations[rows[c][k]];
            input.keypoints.insert(c, k, KeypointPixel{o.x, o.y});
        }
    }
    for (const test_support::ScenePointTrack& scene_track : test_support::scenePointTracks(scene, minimum_views)) {
        FeatureTrack track;
        track.track_id = static_cast<std::uint64_t>(scene_track.point);
        for (const auto& view : scene_track.views) {
            track.observations.push_back(FeatureTrackObservation{view[0], view[1]});
        }
        input.tracks.push_back(track);
        const test_support::Vec3& p = scene.points[static_cast<std::size_t>(scene_track.point)].position;
        TriangulatedPoint point;
        point.track_id = scene_track.point;
        point.xyz = {p.x, p.y, p.z};
        input.points.push_back(point);
    }
    const test_support::SceneCamera& camera = scene.cameras.front();
    input.bootstrap_intrinsics = {camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    input.frame_calibration_groups.push_back(sceneFrameGroup(camera, 0));
    input.seed_image_a = 0;
    input.seed_image_b = 1;
    return made;
}

}  // namespace kestrivan::algorithms::sfm::testing
