#pragma once

// Bundle adjustment problems over frame-camera observations, generated from
// the seeded synthetic scene: camera-to-world pose blocks, normalised
// homogeneous points, one shared 13-intrinsics block per calibration group
// (cameras dealt to the groups in turn, frozen outside the group's free
// mask) and a MetashapeReprojectionFactor per observation. The pixels are
// the true points projected through the true lens of the chosen projection
// kind, with Gaussian noise; the initial values are perturbed so that a
// solve has work to do. The first poses are constant (two by default, which
// fixes the similarity gauge).

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::ba::testing {

enum class FrameLens {
    Pinhole,    // frame kind, no distortion
    Distorted,  // frame kind, all 13 terms non-zero
    Fisheye,    // equidistant
    Radial,     // frame kind, f, k1 and k2 only (COLMAP's RADIAL model)
};

struct FrameBundleOptions {
    std::uint64_t seed = 5;
    int cameras = 6;
    int points_per_face = 25;
    double orbit_arc_degrees = 120.0;
    double dropout = 0.1;  // probability that a visible point is not observed
    FrameLens lens = FrameLens::Distorted;
    int groups = 2;
    IntrinsicsFreeMask free_mask = focalK1IntrinsicsFreeMask();
    double pixel_noise = 0.4;
    // The first poses held constant: 2 fixes the similarity gauge, 1 leaves
    // the scale free as COLMAP's bundle_adjuster does.
    int constant_poses = 2;
    // Every factor shares this loss object when set.
    std::shared_ptr<const LossFunction> loss;
};

struct FrameBundle {
    BaProblem problem;
    FrameCalibrationBlocks calibration;
    std::vector<ParameterBlockId> poses;
    std::vector<ParameterBlockId> points;
};

inline std::vector<double> frameLensValues(FrameLens lens, double focal) {
    switch (lens) {
        case FrameLens::Pinhole:
            return {focal, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        case FrameLens::Distorted:
            return {focal, 2.5, -1.75, 0.4, -0.2, -0.08, 0.03, -0.004, 2e-4, 3e-4, -2e-4, 0.02, -0.005};
        case FrameLens::Fisheye:
            return {focal, -1.5, 2.0, -0.3, 0.1, 0.02, -0.004, 5e-4, -5e-5, 1e-4, -1e-4, 0.01, 0.002};
        case FrameLens::Radial:
            return {focal, 0.0, 0.0, 0.0, 0.0, -0.08, 0.03, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    }
    return {};
}

inline FrameBundle makeFrameBundle(const FrameBundleOptions& options) {
    test_support::SceneOptions scene_options;
    scene_options.seed = options.seed;
    scene_options.cameras = options.cameras;
    scene_options.points_per_face = options.points_per_face;
    scene_options.orbit_arc_degrees = options.orbit_arc_degrees;
    scene_options.dropout = options.dropout;
    scene_options.outlier_fraction = 0.0;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(scene_options);
    const int kind = options.lens == FrameLens::Fisheye ? 1 : 0;
    std::mt19937_64 random(options.seed * 7919U + 13U);
    std::normal_distribution<double> gauss(0.0, 1.0);

    FrameBundle bundle;
    BaProblem& problem = bundle.problem;
    const ManifoldId pose_manifold = problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
    const ManifoldId point_manifold = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "pt");

    // Groups: the true lens, started from a perturbed focal length and k1
    // where they are free.
    std::vector<SfmCalibrationGroup> groups;
    std::vector<std::vector<double>> true_lenses;
    for (int g = 0; g < options.groups; ++g) {
        const std::vector<double> truth =
            frameLensValues(options.lens, scene.cameras.front().focal_px * (1.0 + 0.05 * g));
        true_lenses.push_back(truth);
        SfmCalibrationGroup group;
        group.group_id = 10 + g;
        group.calibration.projection = static_cast<CentralCameraProjection>(kind);
        group.calibration.width = scene.cameras.front().width;
        group.calibration.height = scene.cameras.front().height;
        MetashapeFrameCalibration& c = group.calibration;
        double* fields[13] = {&c.f, &c.cx, &c.cy, &c.b1, &c.b2, &c.k1, &c.k2, &c.k3, &c.k4, &c.p1, &c.p2, &c.p3, &c.p4};
        for (std::size_t i = 0; i < 13; ++i) {
            *fields[i] = truth[i];
        }
        if (options.free_mask[0]) {
            c.f *= 1.003;
        }
        if (options.free_mask[5]) {
            c.k1 += 0.005;
        }
        group.free_mask = options.free_mask;
        groups.push_back(group);
    }

    std::vector<std::int32_t> images;
    std::unordered_map<std::int32_t, std::int32_t> group_by_image;
    for (std::size_t c = 0; c < scene.cameras.size(); ++c) {
        const test_support::SceneCamera& camera = scene.cameras[c];
        const std::array<double, 4> q = test_support::cameraToWorldQuaternion(camera);
        RegisteredCamera registered;
        registered.image_id = static_cast<std::int32_t>(c);
        registered.pose = {q[0], q[1], q[2], q[3], camera.centre.x, camera.centre.y, camera.centre.z};
        std::array<double, 7> values = registeredCameraToBaPose(registered, 1).values;
        const bool constant = static_cast<int>(c) < options.constant_poses;
        if (!constant) {
            const double delta[6] = {2e-3 * gauss(random), 2e-3 * gauss(random), 2e-3 * gauss(random),
                                     0.02 * gauss(random), 0.02 * gauss(random), 0.02 * gauss(random)};
            std::array<double, 7> moved{};
            SE3Manifold().Plus(values.data(), delta, moved.data());
            values = moved;
        }
        bundle.poses.push_back(
            problem.addParameterBlock(ParameterBlockType::PoseSE3, pose_manifold, values.data(), 7, constant, "cam"));
        images.push_back(registered.image_id);
        group_by_image[registered.image_id] = groups[c % groups.size()].group_id;
    }

    std::vector<std::vector<std::array<double, 2>>> pixels(scene.points.size());
    std::vector<std::vector<int>> seen_by(scene.points.size());
    for (const test_support::SceneObservation& o : scene.observations) {
        const test_support::SceneCamera& camera = scene.cameras[static_cast<std::size_t>(o.camera)];
        const test_support::Vec3 p = test_support::worldToCameraPoint(
            camera, scene.points[static_cast<std::size_t>(o.point)].position);
        const std::vector<double>& lens = true_lenses[static_cast<std::size_t>(o.camera) % true_lenses.size()];
        double u = 0.0;
        double v = 0.0;
        if (p.z < 0.2 ||
            !projectPointWithCameraModel(static_cast<CentralCameraProjection>(kind), p.x, p.y, p.z, lens.data(),
                                         static_cast<double>(camera.width), static_cast<double>(camera.height), u, v,
                                         false) ||
            u < 0.0 || v < 0.0 || u > camera.width || v > camera.height) {
            continue;
        }
        pixels[static_cast<std::size_t>(o.point)].push_back(
            {u + options.pixel_noise * gauss(random), v + options.pixel_noise * gauss(random)});
        seen_by[static_cast<std::size_t>(o.point)].push_back(o.camera);
    }

    const std::string error =
        addFrameCalibrationGroupBlocks(problem, groups, images, group_by_image, bundle.calibration);
    if (!error.empty()) {
        return bundle;  // the caller's assertions on the problem will show it
    }

    for (std::size_t p = 0; p < scene.points.size(); ++p) {
        if (seen_by[p].size() < 2) {
            continue;
        }
        const test_support::Vec3& x = scene.points[p].position;
        const double e[3] = {x.x + 0.01 * gauss(random), x.y + 0.01 * gauss(random), x.z + 0.01 * gauss(random)};
        const double n = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2] + 1.0);
        const double values[4] = {e[0] / n, e[1] / n, e[2] / n, 1.0 / n};
        const ParameterBlockId point =
            problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D, point_manifold, values, 4, false, "pt");
        bundle.points.push_back(point);
        for (std::size_t k = 0; k < seen_by[p].size(); ++k) {
            const int camera = seen_by[p][k];
            const test_support::SceneCamera& sc = scene.cameras[static_cast<std::size_t>(camera)];
            problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(kind, pixels[p][k][0], pixels[p][k][1], 1.0,
                                                                           static_cast<double>(sc.width),
                                                                           static_cast<double>(sc.height)),
                              {bundle.poses[static_cast<std::size_t>(camera)], point,
                               *calibrationBlockForImage(bundle.calibration, camera)},
                              options.loss, "fr");
        }
    }
    return bundle;
}

}  // namespace kestrivan::algorithms::sfm::ba::testing
