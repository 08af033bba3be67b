#pragma once

// An incremental engine run's inputs made from the seeded synthetic scene:
// one track per scene point seen by at least one camera (dense canonical
// ids), the keypoints, the covisibility report, one calibration group for
// every image, two seed cameras at their true poses with the true points of
// the tracks they share, and an engine configuration that passes the entry
// checks. Stage fakes drive the round loop without geometry.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/triangulation_scene.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

struct EngineScene {
    test_support::SyntheticScene scene;
    std::int32_t image_count = 0;
    std::vector<FeatureTrack> tracks;
    KeypointMap keypoints;
    CovisibilityReport covis;
    std::vector<RegisteredCamera> seed_cameras;
    std::vector<TriangulatedPoint> seed_points;
    PinholeIntrinsics default_intrinsics;
    IncrementalSfmEngineConfig config;

    RegisteredCamera trueCamera(const std::int32_t image_id) const {
        return registeredCameraOf(image_id, scene.cameras[static_cast<std::size_t>(image_id)]);
    }
};

inline EngineScene makeEngineScene(const int cameras = 6, const std::uint64_t seed = 2391) {
    EngineScene e;
    test_support::SceneOptions options;
    options.seed = seed;
    options.cameras = cameras;
    options.points_per_face = 30;
    options.outlier_fraction = 0.0;
    // The first seed sits at the origin with the identity rotation, as a
    // reconstruction's first seed does.
    e.scene = test_support::sceneInCameraFrame(test_support::makeSyntheticScene(options), 0);
    e.image_count = cameras;
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(e.scene);
    for (std::size_t c = 0; c < rows.size(); ++c) {
        auto& image = e.keypoints.map[c];
        for (std::size_t row = 0; row < rows[c].size(); ++row) {
            const auto& o = e.scene.observations[rows[c][row]];
            image[row] = KeypointPixel{o.x, o.y};
        }
    }
    for (const test_support::ScenePointTrack& point_track : test_support::scenePointTracks(e.scene, 1)) {
        FeatureTrack track;
        track.track_id = e.tracks.size();
        bool in_a = false;
        bool in_b = false;
        for (const auto& [camera, row] : point_track.views) {
            track.observations.push_back({camera, row});
            in_a = in_a || camera == 0U;
            in_b = in_b || camera == 1U;
        }
        if (in_a && in_b) {
            const test_support::Vec3& p = e.scene.points[static_cast<std::size_t>(point_track.point)].position;
            TriangulatedPoint point;
            point.track_id = static_cast<std::int32_t>(track.track_id);
            point.xyz = {p.x, p.y, p.z};
            e.seed_points.push_back(point);
        }
        e.tracks.push_back(track);
    }
    e.covis = computeCovisibilityReport(e.tracks, static_cast<std::uint64_t>(cameras), CovisibilityStorage::Dense);
    e.seed_cameras = {e.trueCamera(0), e.trueCamera(1)};

    const test_support::SceneCamera& camera = e.scene.cameras.front();
    e.default_intrinsics = PinholeIntrinsics{camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    CameraInsertionCalibrationGroup group;
    group.id = 0;
    group.calibration.width = camera.width;
    group.calibration.height = camera.height;
    group.calibration.f = camera.focal_px;
    group.calibration.cx = camera.cx;
    group.calibration.cy = camera.cy;
    e.config.camera_insertion_calibrations.groups.push_back(group);
    for (std::int32_t image = 0; image < cameras; ++image) {
        e.config.camera_insertion_calibrations.group_by_image[image] = 0;
    }
    e.config.seed_image_a = 0;
    e.config.seed_image_b = 1;
    return e;
}

// Stages that register and admit images by a script instead of geometry:
// registration picks the smallest candidate (or fails for the images in
// `unregistrable`), the trial appends the camera at its true pose unless
// the image is in `rejected`, and every complete adjustment is applied.
struct ScriptedStages {
    std::set<std::int32_t> unregistrable;
    std::set<std::int32_t> rejected;
    bool complete_ba_applied = true;
    // "register:<first candidate>/<candidates>", "trial:<id>", "ba:<trigger>@<additions>", "stall:<forced>",
    // "fixed_point", in call order.
    std::vector<std::string> calls;
    std::vector<std::string> working_sets;  // labels of the working set reconciliations
    std::function<bool(IncrementalSfmEngineState&, bool)> stall_recovery = [](IncrementalSfmEngineState&, bool) {
        return false;
    };
    std::function<bool(IncrementalSfmEngineState&)> fixed_point = [](IncrementalSfmEngineState&) { return false; };

    IncrementalSfmEngineStages stages(const EngineScene& scene) {
        IncrementalSfmEngineStages s = defaultIncrementalSfmEngineStages();
        s.register_camera = [this](IncrementalSfmEngineState&, const std::vector<std::int32_t>& candidates) {
            calls.push_back("register:" + std::to_string(candidates.front()) + "/" + std::to_string(candidates.size()));
            EngineRegistrationOutcome outcome;
            for (const std::int32_t image : candidates) {
                if (!unregistrable.contains(image)) {
                    outcome.success = true;
                    outcome.image_id = image;
                    outcome.status = 0;
                    outcome.correspondences = 40;
                    outcome.inliers = 30;
                    return outcome;
                }
            }
            outcome.reason = "NO_VALID_CANDIDATES";
            return outcome;
        };
        s.try_camera = [this, &scene](IncrementalSfmEngineState& state, const RegisteredCamera& camera,
                                      const EngineRegistrationOutcome&) {
            calls.push_back("trial:" + std::to_string(camera.image_id));
            EngineCameraTrialOutcome trial;
            if (rejected.contains(camera.image_id)) {
                return trial;
            }
            state.registered_cams.push_back(scene.trueCamera(camera.image_id));
            trial.accepted = true;
            return trial;
        };
        s.dispatch_complete_state_ba = [this](IncrementalSfmEngineState& state, const CompleteBaTrigger trigger,
                                              const IncrementalFinalBaConfig&, std::int32_t,
                                              const std::int32_t interval) {
            calls.push_back(std::string("ba:") + toString(trigger) + "@" +
                            std::to_string(state.accepted_camera_additions));
            IncrementalFinalBaReport report;
            report.trigger = trigger;
            report.configured_camera_interval = interval;
            report.accepted_camera_additions = state.accepted_camera_additions;
            report.attempted = true;
            report.applied = complete_ba_applied;
            report.intrinsics_stage_applied = complete_ba_applied;
            report.state = complete_ba_applied ? "APPLIED" : "ROLLED_BACK";
            report.reason = complete_ba_applied ? "APPLIED" : "SOLVER_FAILED:test";
            report.cost_before = 2.5;
            report.cost_after = 1.25;
            return report;
        };
        s.run_stall_recovery = [this](IncrementalSfmEngineState& state, const bool force) {
            calls.push_back(std::string("stall:") + (force ? "1" : "0"));
            return stall_recovery(state, force);
        };
        s.apply_bounded_track_working_set = [this](IncrementalSfmEngineState& state, const std::string& label,
                                                   const IncrementalFinalBaReport&) {
            working_sets.push_back(label);
            state.bounded_working_set_applied = true;
        };
        s.activate_rigs_at_progress_fixed_point = [this](IncrementalSfmEngineState& state) {
            calls.push_back("fixed_point");
            return fixed_point(state);
        };
        return s;
    }
};

inline IncrementalSfmEngineResult runEngine(const EngineScene& e, ScriptedStages& stages) {
    return internal::runIncrementalSfmEngineWithStages(e.image_count, e.seed_cameras, e.seed_points, e.tracks, e.covis,
                                                       e.keypoints, nullptr, nullptr, e.default_intrinsics, e.config,
                                                       stages.stages(e));
}

}  // namespace kestrivan::algorithms::sfm::testing
