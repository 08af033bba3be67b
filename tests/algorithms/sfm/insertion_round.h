#pragma once

// One registration round on the synthetic scene: cameras 0 .. registered - 1
// at their true poses, a point at the true position of every track that two
// of them observe, and the scene's tracks, keypoints and calibration.

#include <cstdint>
#include <vector>

#include "insertion_scene_support.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

struct InsertionRound {
    test_support::SyntheticScene scene;
    std::vector<FeatureTrack> tracks;
    KeypointMap keypoints;
    CameraInsertionCalibrationState calibrations;
    std::vector<RegisteredCamera> registered;
    std::vector<TriangulatedPoint> points;
};

inline InsertionRound insertionRound(int registered_cameras) {
    test_support::SceneOptions options;
    options.seed = 57;
    options.pixel_noise_sigma = 0.3;
    options.dropout = 0.05;
    options.outlier_fraction = 0.0;
    InsertionRound round;
    round.scene = test_support::makeSyntheticScene(options);
    const std::vector<test_support::ScenePointTrack> point_tracks = test_support::scenePointTracks(round.scene, 2);
    round.tracks = sceneFeatureTracks(point_tracks);
    round.keypoints = sceneKeypoints(round.scene);
    round.calibrations = sceneCalibrations(round.scene);
    for (int camera = 0; camera < registered_cameras; ++camera) {
        round.registered.push_back(sceneRegisteredCamera(round.scene, camera));
    }
    for (std::size_t t = 0; t < point_tracks.size(); ++t) {
        int registered_views = 0;
        for (const auto& view : point_tracks[t].views) {
            registered_views += static_cast<int>(view[0]) < registered_cameras ? 1 : 0;
        }
        if (registered_views >= 2) {
            const test_support::Vec3 x =
                round.scene.points[static_cast<std::size_t>(point_tracks[t].point)].position;
            TriangulatedPoint& point = round.points.emplace_back();
            point.track_id = static_cast<std::int32_t>(t);
            point.xyz = {x.x, x.y, x.z};
        }
    }
    return round;
}

}  // namespace kestrivan::algorithms::sfm::testing
