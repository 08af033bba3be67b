#pragma once

// An engine state for complete bundle adjustment tests, made from the staged
// synthetic scene: registered cameras, points and tracks, keypoints, one
// calibration group per `group_of(image)` with the scene's pinhole camera,
// and the truth to measure against. Optionally moved off its optimum.

#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_complete_ba.h"
#include "staged_ba_stage_scene.h"

namespace kestrivan::algorithms::sfm::testing {

struct CompleteBaScene {
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    SfmCalibrationState calibration;
    std::vector<FeatureTrack> tracks;
    KeypointMap keypoints;
    PinholeIntrinsics intrinsics;
    std::vector<RegisteredCamera> true_cameras;
    std::vector<TriangulatedPoint> true_points;
    std::unordered_set<std::int32_t> stale;
};

template <typename GroupOf>
CompleteBaScene makeCompleteBaScene(const test_support::SceneOptions& options,
                                    GroupOf group_of,
                                    unsigned perturbation_seed) {
    StagedBaScene made = makeStagedBaScene(options);
    CompleteBaScene scene;
    scene.true_cameras = made.input.cameras;
    scene.true_points = made.input.points;
    if (perturbation_seed != 0) {
        perturbReconstruction(made.input, perturbation_seed, 0.004, 0.03);
    }
    scene.cameras = made.input.cameras;
    scene.points = made.input.points;
    scene.tracks = made.input.tracks;
    scene.keypoints = made.input.keypoints;
    const test_support::SceneCamera& camera = made.scene.cameras.front();
    scene.intrinsics = PinholeIntrinsics{camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    for (const RegisteredCamera& registered : scene.cameras) {
        const std::int32_t group = group_of(registered.image_id);
        scene.calibration.group_by_image[registered.image_id] = group;
        const bool known = std::any_of(scene.calibration.groups.begin(), scene.calibration.groups.end(),
                                       [&](const SfmCalibrationGroup& g) { return g.group_id == group; });
        if (!known) {
            scene.calibration.groups.push_back(sceneFrameGroup(camera, group));
        }
    }
    return scene;
}

inline CompleteBaScene makeOneGroupScene(unsigned perturbation_seed, int cameras = 6) {
    test_support::SceneOptions options = stageSceneOptions(2391);
    options.cameras = cameras;
    return makeCompleteBaScene(options, [](std::int32_t) { return 0; }, perturbation_seed);
}

// Root-mean-square distance of the points from their true positions.
inline double pointRms(const std::vector<TriangulatedPoint>& points, const std::vector<TriangulatedPoint>& truth) {
    double sum = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            const double d = points[i].xyz[k] - truth[i].xyz[k];
            sum += d * d;
        }
    }
    return points.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(points.size()));
}

inline double cameraCentreRms(const std::vector<RegisteredCamera>& cameras, const std::vector<RegisteredCamera>& truth) {
    double sum = 0.0;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        sum += centreDistance(cameras[i], truth[i]) * centreDistance(cameras[i], truth[i]);
    }
    return cameras.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(cameras.size()));
}

// A configuration a small test problem solves quickly with.
inline IncrementalFinalBaConfig smallCompleteBaConfig() {
    IncrementalFinalBaConfig config;
    config.complete_ba_geometry_max_iterations = 50;
    config.complete_ba_intrinsics_max_iterations = 20;
    config.complete_ba_focal_continuation_max_iterations = 20;
    config.final_ba_solver_threads = 1;
    config.required_intrinsics = focalOnlyIntrinsicsFreeMask();
    config.initial_gate_px = 100.0;
    return config;
}

struct CompleteBaRun {
    IncrementalFinalBaReport report;
    std::string out;
};

}  // namespace kestrivan::algorithms::sfm::testing
