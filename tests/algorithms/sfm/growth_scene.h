#pragma once

// Feature tracks, keypoints and registered cameras of the seeded synthetic
// scene for the triangulation growth tests: one track per observed scene
// point, with the observations of every camera that sees it, and pixels
// either as the scene observed them or through a lens model of the test's
// choice (with the scene's noise carried over).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulation_scene.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

// Maps (camera, world point) to the noise-free pixel of the test's lens.
using LensPixel = std::function<std::array<double, 2>(int camera, const Vec3& world)>;

struct GrowthScene {
    SyntheticScene scene;
    std::vector<FeatureTrack> tracks;
    std::vector<int> point_of_track;  // scene point of each track
    KeypointMap keypoints;
};

// Track ids start at 1000 so that they never equal track positions.
inline GrowthScene makeGrowthScene(const test_support::SceneOptions& options, const LensPixel& lens = {}) {
    GrowthScene g;
    g.scene = test_support::makeSyntheticScene(options);
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(g.scene);
    g.keypoints.dense_coordinates.resize(rows.size());
    for (std::size_t c = 0; c < rows.size(); ++c) {
        for (const std::size_t index : rows[c]) {
            const auto& o = g.scene.observations[index];
            KeypointPixel pixel{o.x, o.y};
            if (lens) {
                const SceneCamera& camera = g.scene.cameras[c];
                const Vec3& world = g.scene.points[static_cast<std::size_t>(o.point)].position;
                const std::array<double, 2> exact = *test_support::projectToPixel(camera, world);
                const std::array<double, 2> model = lens(static_cast<int>(c), world);
                pixel = {model[0] + (o.x - exact[0]), model[1] + (o.y - exact[1])};
            }
            g.keypoints.dense_coordinates[c].push_back(pixel);
        }
    }
    for (const test_support::ScenePointTrack& point_track : test_support::scenePointTracks(g.scene, 1)) {
        FeatureTrack track;
        track.track_id = 1000 + g.tracks.size();
        for (const auto& [camera, row] : point_track.views) {
            track.observations.push_back({camera, row});
        }
        g.tracks.push_back(track);
        g.point_of_track.push_back(point_track.point);
    }
    return g;
}

inline std::vector<RegisteredCamera> registeredCameras(const GrowthScene& g, const std::vector<int>& cameras) {
    std::vector<RegisteredCamera> out;
    for (const int c : cameras) {
        out.push_back(registeredCameraOf(c, g.scene.cameras[static_cast<std::size_t>(c)]));
    }
    return out;
}

// Ids of the tracks with at least two observations in the cameras whose
// true point lies in front of every one of them by more than `margin`;
// `ambiguous` receives those within the margin of some camera's plane.
inline std::set<int> observableTrackIds(const GrowthScene& g,
                                        const std::vector<int>& cameras,
                                        double margin,
                                        std::set<int>* ambiguous) {
    std::set<int> ids;
    const std::set<int> registered(cameras.begin(), cameras.end());
    for (std::size_t t = 0; t < g.tracks.size(); ++t) {
        int seen = 0;
        for (const auto& o : g.tracks[t].observations) {
            seen += registered.count(static_cast<int>(o.image_index)) != 0 ? 1 : 0;
        }
        if (seen < 2) {
            continue;
        }
        const Vec3& world = g.scene.points[static_cast<std::size_t>(g.point_of_track[t])].position;
        double nearest = 1e300;
        for (const int c : cameras) {
            nearest = std::min(nearest,
                               test_support::worldToCameraPoint(g.scene.cameras[static_cast<std::size_t>(c)], world).z);
        }
        const int id = static_cast<int>(g.tracks[t].track_id);
        if (nearest > margin) {
            ids.insert(id);
        } else if (nearest > -margin && ambiguous != nullptr) {
            ambiguous->insert(id);
        }
    }
    return ids;
}

}  // namespace kestrivan::algorithms::sfm::testing
