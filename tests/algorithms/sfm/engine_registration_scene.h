#pragma once

// An incremental engine state over the seeded synthetic scene for the
// registration and camera trial tests: cameras 0, 1 and 2 registered at
// their true poses, the points of the tracks they share at their true
// positions, one calibration group holding the scene's camera, and the
// scene's tracks as the working tracks.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/growth_scene.h"
#include "algorithms/sfm/incremental_sfm_engine_config.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

struct EngineRegistrationScene {
    GrowthScene g;
    CovisibilityReport covis;
    IncrementalSfmEngineConfig config;
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole;
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> frame;  // centred form
    std::unique_ptr<IncrementalSfmEngineState> state;
};

inline test_support::SceneOptions engineSceneOptions(double noise) {
    test_support::SceneOptions options;
    options.seed = 2391;
    options.cameras = 8;
    options.points_per_face = 150;
    options.pixel_noise_sigma = noise;
    options.dropout = 0.1;
    return options;
}

// The group calibration (principal point from the top-left corner) of the
// scene's camera.
inline MetashapeFrameCalibration sceneGroupCalibration(const test_support::SceneCamera& camera) {
    MetashapeFrameCalibration m;
    m.width = camera.width;
    m.height = camera.height;
    m.f = camera.focal_px;
    m.cx = camera.cx;
    m.cy = camera.cy;
    return m;
}

// The state is built once the scene sits at its final address: callers set
// config fields between makeEngineRegistrationScene and buildState.
inline std::unique_ptr<EngineRegistrationScene> makeEngineRegistrationScene(double noise) {
    auto s = std::make_unique<EngineRegistrationScene>();
    s->g = makeGrowthScene(engineSceneOptions(noise));
    for (std::size_t c = 0; c < s->g.scene.cameras.size(); ++c) {
        const auto& camera = s->g.scene.cameras[c];
        const auto image = static_cast<std::int32_t>(c);
        s->pinhole[image] = PinholeIntrinsics{camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
        MetashapeFrameCalibration centred = sceneGroupCalibration(camera);
        centred.cx -= 0.5 * camera.width;
        centred.cy -= 0.5 * camera.height;
        s->frame[image] = centred;
    }
    s->config.seed_image_a = 0;
    s->config.seed_image_b = 1;
    return s;
}

inline void buildState(EngineRegistrationScene& s, const std::vector<int>& registered = {0, 1, 2}) {
    s.state = std::make_unique<IncrementalSfmEngineState>(static_cast<std::int32_t>(s.g.scene.cameras.size()),
                                                          s.g.tracks, s.covis, s.g.keypoints, s.config);
    IncrementalSfmEngineState& state = *s.state;
    state.pinhole_calibrations = &s.pinhole;
    state.frame_calibrations = &s.frame;
    const auto& camera0 = s.g.scene.cameras[0];
    state.default_intrinsics = PinholeIntrinsics{camera0.focal_px, camera0.cx, camera0.cy, 0.0, 0.0};
    state.ladder_like = s.config.admission_profile == IncrementalAdmissionProfile::LadderLike;
    state.active_tracks = &s.g.tracks;
    state.pnp_track_view = &s.g.tracks;
    state.registered_cams = registeredCameras(s.g, registered);
    state.insertion_calibrations.groups.push_back(
        CameraInsertionCalibrationGroup{0, sceneGroupCalibration(camera0), IntrinsicsFreeMask{}});
    for (std::size_t c = 0; c < s.g.scene.cameras.size(); ++c) {
        state.insertion_calibrations.group_by_image[static_cast<std::int32_t>(c)] = 0;
    }
    const std::set<int> seen = observableTrackIds(s.g, registered, 0.0, nullptr);
    for (std::size_t t = 0; t < s.g.tracks.size(); ++t) {
        const int id = static_cast<int>(s.g.tracks[t].track_id);
        if (seen.count(id) == 0) {
            continue;
        }
        const auto& p = s.g.scene.points[static_cast<std::size_t>(s.g.point_of_track[t])].position;
        TriangulatedPoint point;
        point.track_id = id;
        point.xyz = {p.x, p.y, p.z};
        state.points_3d_reg.push_back(point);
        state.triangulated_track_ids.insert(id);
    }
    state.admission_baseline_cost = s.config.admission_initial_baseline_cost;
}

}  // namespace kestrivan::algorithms::sfm::testing
