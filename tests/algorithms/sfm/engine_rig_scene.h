#pragma once

// An incremental engine state over a two-camera rig carried through the
// seeded synthetic scene: capture k holds images 2k (reference role 0) and
// 2k + 1 (role 1); the rig's role extrinsics are estimated (not fixed) and
// two complete captures activate it. The chosen images are registered at
// their true poses with the points of the tracks two of them see at their
// true positions; keypoints carry seeded pixel noise so that adjustments have
// work to do. One calibration group holds every image; seeds are images 0
// and 2.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/incremental_sfm_engine_config.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/rig_model.h"
#include "rig_test_poses.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

struct EngineRigScene {
    test_support::SyntheticScene scene;
    std::int32_t image_count = 0;
    RigModel model;
    std::vector<RegisteredCamera> truth;  // by image id
    std::vector<std::array<double, 3>> point_truth;  // by track id
    std::vector<FeatureTrack> tracks;
    KeypointMap keypoints;
    CovisibilityReport covis;
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole;
    MetashapeFrameCalibration calibration;
    IncrementalSfmEngineConfig config;
    std::unique_ptr<IncrementalSfmEngineState> state;
};

// Callers change `config` between this call and buildRigState.
inline std::unique_ptr<EngineRigScene> makeEngineRigScene(const int captures = 5, const double pixel_noise_px = 0.3) {
    auto s = std::make_unique<EngineRigScene>();
    test_support::SceneOptions options;
    options.seed = 2391;
    options.cameras = captures;
    options.orbit_arc_degrees = 10.0 * captures;
    options.points_per_face = 25;
    options.boxes = 1;
    options.pixel_noise_sigma = 0.0;
    options.dropout = 0.0;
    options.outlier_fraction = 0.0;
    s->scene = test_support::sceneInCameraFrame(test_support::makeSyntheticScene(options), 0);
    test_support::SceneRigOptions rig_options;
    rig_options.roles.resize(2);
    rig_options.roles[1].rotation = test_support::axisAngleRotation({0.0, 1.0, 0.0}, 8.0);
    rig_options.roles[1].centre = {0.4, 0.02, -0.05};
    const test_support::SceneRigCaptures rig = test_support::makeSyntheticRigCaptures(s->scene, rig_options);
    s->image_count = 2 * captures;

    RigDefinition definition;
    definition.rig_id = 3;
    definition.reference_role_id = 0;
    definition.activation_capture_threshold = 2;
    definition.roles.resize(2);
    definition.roles[1].role_id = 1;
    s->model.rigs.push_back(definition);
    std::vector<const test_support::SceneCamera*> cameras;
    for (int k = 0; k < captures; ++k) {
        RigCapture capture;
        capture.rig_id = 3;
        capture.capture_id = 10 + k;
        for (int r = 0; r < 2; ++r) {
            const int image = 2 * k + r;
            capture.images.push_back({image, r});
            s->truth.push_back({image, rig_test::poseOf(rig.cameras[k][r])});
            cameras.push_back(&rig.cameras[k][r]);
        }
        s->model.captures.push_back(capture);
    }
    s->truth[0].pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

    const test_support::SceneCamera& camera0 = rig.cameras[0][0];
    s->calibration.width = camera0.width;
    s->calibration.height = camera0.height;
    s->calibration.f = camera0.focal_px;
    s->calibration.cx = camera0.cx;
    s->calibration.cy = camera0.cy;
    std::vector<std::uint64_t> next_keypoint(cameras.size(), 0);
    std::mt19937 random(2391);
    std::normal_distribution<double> noise(0.0, pixel_noise_px > 0.0 ? pixel_noise_px : 1.0);
    for (const test_support::ScenePoint& point : s->scene.points) {
        FeatureTrack track;
        track.track_id = s->tracks.size();
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            const auto pixel = test_support::projectToPixel(*cameras[c], point.position);
            if (!pixel || (*pixel)[0] < 0.0 || (*pixel)[1] < 0.0 || (*pixel)[0] >= camera0.width ||
                (*pixel)[1] >= camera0.height) {
                continue;
            }
            std::array<double, 2> seen = *pixel;
            if (pixel_noise_px > 0.0) {
                seen[0] += noise(random);
                seen[1] += noise(random);
            }
            s->keypoints.insert(c, next_keypoint[c], {seen[0], seen[1]});
            track.observations.push_back({c, next_keypoint[c]++});
        }
        if (track.observations.size() < 2) {
            continue;
        }
        s->point_truth.push_back({point.position.x, point.position.y, point.position.z});
        s->tracks.push_back(std::move(track));
    }
    s->covis =
        computeCovisibilityReport(s->tracks, static_cast<std::uint64_t>(s->image_count), CovisibilityStorage::Dense);
    for (std::int32_t image = 0; image < s->image_count; ++image) {
        s->pinhole[image] = PinholeIntrinsics{camera0.focal_px, camera0.cx, camera0.cy, 0.0, 0.0};
    }
    s->config.seed_image_a = 0;
    s->config.seed_image_b = 2;
    s->config.rig_model = &s->model;
    s->config.rig_capture_completion = true;
    s->config.rig_bundle_adjustment.max_iterations = 50;
    return s;
}

// Registers `registered` at their true poses with the true points of every
// track two of them observe; the stages are the engine's defaults.
inline IncrementalSfmEngineState& buildRigState(EngineRigScene& s, const std::vector<int>& registered) {
    s.state = std::make_unique<IncrementalSfmEngineState>(s.image_count, s.tracks, s.covis, s.keypoints, s.config);
    IncrementalSfmEngineState& state = *s.state;
    state.stages = defaultIncrementalSfmEngineStages();
    state.pinhole_calibrations = &s.pinhole;
    state.default_intrinsics = s.pinhole.at(0);
    state.active_tracks = &s.tracks;
    state.pnp_track_view = &s.tracks;
    state.ladder_like = s.config.admission_profile == IncrementalAdmissionProfile::LadderLike;
    const std::set<int> chosen(registered.begin(), registered.end());
    for (const int image : registered) {
        state.registered_cams.push_back(s.truth[static_cast<std::size_t>(image)]);
    }
    state.insertion_calibrations.groups.push_back(CameraInsertionCalibrationGroup{0, s.calibration, {}});
    for (std::int32_t image = 0; image < s.image_count; ++image) {
        state.insertion_calibrations.group_by_image[image] = 0;
    }
    for (const FeatureTrack& track : s.tracks) {
        const auto seen = std::count_if(track.observations.begin(), track.observations.end(), [&chosen](const auto& o) {
            return chosen.count(static_cast<int>(o.image_index)) != 0;
        });
        if (seen < 2) {
            continue;
        }
        TriangulatedPoint point;
        point.track_id = static_cast<std::int32_t>(track.track_id);
        point.xyz = s.point_truth[track.track_id];
        state.points_3d_reg.push_back(point);
        state.triangulated_track_ids.insert(point.track_id);
    }
    return state;
}

}  // namespace kestrivan::algorithms::sfm::testing
