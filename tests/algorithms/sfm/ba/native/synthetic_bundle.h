#pragma once

// A small bundle adjustment problem from the seeded synthetic scene: one free
// pose per camera (the first two constant, fixing the gauge including
// scale), one homogeneous point per observed scene point, one shared pinhole
// intrinsics block and a reprojection factor per observation. The true
// values are kept so that tests can perturb and compare.

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "algorithms/sfm/ba/ba_problem.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::ba::testing {

struct SyntheticBundle {
    BaProblem problem;
    std::vector<ParameterBlockId> poses;
    std::vector<ParameterBlockId> points;
    ParameterBlockId intrinsics = -1;
    std::vector<std::vector<double>> truth;  // per block
};

inline SyntheticBundle makeSyntheticBundle(int cameras, int points_per_face, double pixel_noise, bool free_intrinsics,
                                           std::uint64_t seed = 7) {
    test_support::SceneOptions options;
    options.seed = seed;
    options.cameras = cameras;
    options.points_per_face = points_per_face;
    options.pixel_noise_sigma = pixel_noise;
    options.dropout = 0.0;
    options.outlier_fraction = 0.0;
    options.walls = 1;
    options.boxes = 1;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);

    SyntheticBundle bundle;
    BaProblem& problem = bundle.problem;
    const ManifoldId pose_manifold = problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
    const ManifoldId point_manifold = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
    const ManifoldId intrinsics_manifold = problem.registerManifold(std::make_unique<EuclideanManifold>(5), "camera");
    for (std::size_t c = 0; c < scene.cameras.size(); ++c) {
        const test_support::SceneCamera& camera = scene.cameras[c];
        Eigen::Matrix3d camera_to_world;
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                camera_to_world(r, k) = camera.camera_to_world[static_cast<std::size_t>(3 * r + k)];
            }
        }
        const Eigen::Matrix3d world_to_camera = camera_to_world.transpose();
        const Eigen::Quaterniond q(world_to_camera);
        const Eigen::Vector3d t = -world_to_camera * Eigen::Vector3d(camera.centre.x, camera.centre.y, camera.centre.z);
        const std::vector<double> values{q.w(), q.x(), q.y(), q.z(), t.x(), t.y(), t.z()};
        bundle.poses.push_back(
            problem.addParameterBlock(ParameterBlockType::PoseSE3, pose_manifold, values.data(), 7, c < 2, "pose"));
        bundle.truth.push_back(values);
    }
    const test_support::SceneCamera& first = scene.cameras.front();
    const std::vector<double> intrinsics{first.focal_px, first.cx, first.cy, 0.0, 0.0};
    bundle.intrinsics = problem.addParameterBlock(ParameterBlockType::IntrinsicsPinhole, intrinsics_manifold,
                                                  intrinsics.data(), 5, !free_intrinsics, "camera");
    bundle.truth.push_back(intrinsics);

    std::vector<int> observed(scene.points.size(), 0);
    for (const test_support::SceneObservation& o : scene.observations) {
        ++observed[static_cast<std::size_t>(o.point)];
    }
    std::vector<ParameterBlockId> point_block(scene.points.size(), -1);
    for (std::size_t p = 0; p < scene.points.size(); ++p) {
        if (observed[p] < 2) {
            continue;
        }
        const test_support::Vec3& x = scene.points[p].position;
        const std::vector<double> values{x.x, x.y, x.z, 1.0};
        point_block[p] =
            problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D, point_manifold, values.data(), 4, false, "point");
        bundle.points.push_back(point_block[p]);
        bundle.truth.push_back(values);
    }
    for (const test_support::SceneObservation& o : scene.observations) {
        const ParameterBlockId point = point_block[static_cast<std::size_t>(o.point)];
        if (point < 0) {
            continue;
        }
        problem.addFactor(std::make_unique<ReprojectionFactor>(o.x, o.y, 1.0),
                          {bundle.poses[static_cast<std::size_t>(o.camera)], point, bundle.intrinsics}, nullptr,
                          "reprojection");
    }
    return bundle;
}

// The current values of every block.
inline std::vector<std::vector<double>> blockValues(const BaProblem& problem) {
    std::vector<std::vector<double>> values;
    for (const ParameterBlock& block : problem.parameterBlocks()) {
        values.push_back(block.values);
    }
    return values;
}

}  // namespace kestrivan::algorithms::sfm::ba::testing
