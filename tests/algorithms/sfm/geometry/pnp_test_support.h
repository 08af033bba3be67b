#pragma once

// Shared fixtures of the PnP tests: one camera of the synthetic scene held
// out, its correspondences as rays or bearings, and the distance of a solved
// pose from the true one.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::geometry::pnp_test {

inline constexpr double kPi = 3.14159265358979323846;

struct PnpCase {
    test_support::SyntheticScene scene;
    int camera = 0;
    test_support::ScenePnpCorrespondences correspondences;
    std::vector<Point2> rays;
    std::vector<Point3> bearings;
    std::array<double, 12> true_pose{};
    double scene_size = 0.0;

    const std::vector<Point3>& points_3d() const { return correspondences.points; }
    const std::vector<Point2>& pixels() const { return correspondences.pixels; }
};

inline PnpCase makePnpCase(double outlier_fraction, std::uint64_t seed = 7, int points_per_face = 120,
                           double focal_px = 300.0) {
    test_support::SceneOptions options;
    options.seed = seed;
    options.points_per_face = points_per_face;
    options.cameras = 5;
    options.focal_px = focal_px;
    options.image_width = static_cast<int>(std::lround(focal_px * 320.0 / 300.0));
    options.image_height = static_cast<int>(std::lround(focal_px * 240.0 / 300.0));
    options.pixel_noise_sigma = 0.5;
    PnpCase result;
    result.scene = test_support::makeSyntheticScene(options);
    result.camera = 2;  // held out: nothing of the scene is estimated from it
    test_support::ScenePnpOptions pnp;
    pnp.seed = seed + 11;
    pnp.outlier_fraction = outlier_fraction;
    result.correspondences = test_support::makeScenePnpCorrespondences(result.scene, result.camera, pnp);
    const test_support::SceneCamera& camera = result.scene.cameras[static_cast<std::size_t>(result.camera)];
    for (const auto& pixel : result.correspondences.pixels) {
        const double x = (pixel[0] - camera.cx) / camera.focal_px;
        const double y = (pixel[1] - camera.cy) / camera.focal_px;
        result.rays.push_back({x, y});
        const double length = std::sqrt(x * x + y * y + 1.0);
        result.bearings.push_back({x / length, y / length, 1.0 / length});
    }
    // The world-to-camera rotation column by column is the camera-to-world
    // rotation row by row.
    for (std::size_t i = 0; i < 9; ++i) {
        result.true_pose[i] = camera.camera_to_world[i];
    }
    result.true_pose[9] = camera.centre.x;
    result.true_pose[10] = camera.centre.y;
    result.true_pose[11] = camera.centre.z;
    result.scene_size = options.ground_size;
    return result;
}

// Angle in degrees between the rotations of two poses.
inline double rotationErrorDegrees(const std::array<double, 12>& a, const std::array<double, 12>& b) {
    double trace = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
        trace += a[i] * b[i];  // trace(A^T B) for matrices stored alike
    }
    const double c = std::clamp((trace - 1.0) / 2.0, -1.0, 1.0);
    return std::acos(c) * 180.0 / kPi;
}

inline double centreError(const std::array<double, 12>& a, const std::array<double, 12>& b) {
    return std::hypot(a[9] - b[9], a[10] - b[10], a[11] - b[11]);
}

inline PnpSolverConfig sceneConfig(PnpSolver solver) {
    PnpSolverConfig config;
    config.solver = solver;
    config.reprojection_error_px = 2.0;
    config.confidence = 0.999;
    config.min_inliers = 6;
    config.max_iterations = 1000;
    config.seed = 2391;
    return config;
}

// A world-to-camera pose (rotation about the axis by the angle, then the
// camera centre), in the result's convention.
inline std::array<double, 12> makePose(const std::array<double, 3>& axis, double degrees,
                                       const std::array<double, 3>& centre) {
    const double norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double x = axis[0] / norm;
    const double y = axis[1] / norm;
    const double z = axis[2] / norm;
    const double a = degrees * kPi / 180.0;
    const double c = std::cos(a);
    const double s = std::sin(a);
    const double t = 1.0 - c;
    const double r[3][3] = {{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
                            {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
                            {t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
    std::array<double, 12> pose{};
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) {
            pose[static_cast<std::size_t>(3 * column + row)] = r[row][column];
        }
    }
    pose[9] = centre[0];
    pose[10] = centre[1];
    pose[11] = centre[2];
    return pose;
}

// Camera coordinates R (X - C) of a world point under a pose.
inline Point3 toCamera(const std::array<double, 12>& pose, const Point3& p) {
    const double d[3] = {p[0] - pose[9], p[1] - pose[10], p[2] - pose[11]};
    Point3 out{};
    for (int row = 0; row < 3; ++row) {
        out[static_cast<std::size_t>(row)] = pose[static_cast<std::size_t>(row)] * d[0] +
                                             pose[static_cast<std::size_t>(3 + row)] * d[1] +
                                             pose[static_cast<std::size_t>(6 + row)] * d[2];
    }
    return out;
}

}  // namespace kestrivan::algorithms::sfm::geometry::pnp_test
