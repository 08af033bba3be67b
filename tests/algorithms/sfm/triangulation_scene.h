#pragma once

// Views of the seeded synthetic scene in the forms the triangulation code
// takes: registered cameras, world-to-camera matrices, projection matrices
// and the observed pixels of points by camera.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "algorithms/sfm/registered_camera.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

using test_support::SceneCamera;
using test_support::SyntheticScene;
using test_support::Vec3;

// [R^T | -R^T C], row by row.
inline std::array<double, 12> worldToCameraMatrix(const SceneCamera& camera) {
    const auto& r = camera.camera_to_world;
    const Vec3& c = camera.centre;
    std::array<double, 12> m{};
    for (int row = 0; row < 3; ++row) {
        // Row `row` of R^T is column `row` of R.
        const double a = r[static_cast<std::size_t>(row)];
        const double b = r[static_cast<std::size_t>(3 + row)];
        const double d = r[static_cast<std::size_t>(6 + row)];
        m[static_cast<std::size_t>(row * 4)] = a;
        m[static_cast<std::size_t>(row * 4 + 1)] = b;
        m[static_cast<std::size_t>(row * 4 + 2)] = d;
        m[static_cast<std::size_t>(row * 4 + 3)] = -(a * c.x + b * c.y + d * c.z);
    }
    return m;
}

// K [R^T | -R^T C] with the camera's own focal length and principal point.
inline std::array<double, 12> pinholeProjection(const SceneCamera& camera) {
    const std::array<double, 12> e = worldToCameraMatrix(camera);
    std::array<double, 12> p{};
    for (std::size_t k = 0; k < 4; ++k) {
        p[k] = camera.focal_px * e[k] + camera.cx * e[8 + k];
        p[4 + k] = camera.focal_px * e[4 + k] + camera.cy * e[8 + k];
        p[8 + k] = e[8 + k];
    }
    return p;
}

inline RegisteredCamera registeredCameraOf(int image_id, const SceneCamera& camera) {
    const std::array<double, 4> q = test_support::cameraToWorldQuaternion(camera);
    return RegisteredCamera{image_id, {q[0], q[1], q[2], q[3], camera.centre.x, camera.centre.y, camera.centre.z}};
}

// Observed (noisy) pixel of every (camera, point) sighting.
inline std::map<std::pair<int, int>, std::array<double, 2>> observedPixels(const SyntheticScene& scene) {
    std::map<std::pair<int, int>, std::array<double, 2>> pixels;
    for (const auto& o : scene.observations) {
        pixels[{o.camera, o.point}] = {o.x, o.y};
    }
    return pixels;
}

// The points every listed camera observes, ascending.
inline std::vector<int> pointsSeenByAll(const SyntheticScene& scene, const std::vector<int>& cameras) {
    const auto pixels = observedPixels(scene);
    std::vector<int> seen;
    for (int p = 0; p < static_cast<int>(scene.points.size()); ++p) {
        bool all = true;
        for (const int c : cameras) {
            all = all && pixels.count({c, p}) == 1;
        }
        if (all) {
            seen.push_back(p);
        }
    }
    return seen;
}

inline double distance(const std::array<double, 4>& a, const Vec3& b) {
    return std::sqrt((a[0] - b.x) * (a[0] - b.x) + (a[1] - b.y) * (a[1] - b.y) + (a[2] - b.z) * (a[2] - b.z));
}

// The angle in degrees at `point` between the rays to the two centres.
inline double rayAngleDeg(const Vec3& point, const Vec3& a, const Vec3& b) {
    const Vec3 u{a.x - point.x, a.y - point.y, a.z - point.z};
    const Vec3 v{b.x - point.x, b.y - point.y, b.z - point.z};
    const double dot = u.x * v.x + u.y * v.y + u.z * v.z;
    const double nu = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
    const double nv = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return std::acos(std::clamp(dot / (nu * nv), -1.0, 1.0)) * 180.0 / 3.141592653589793;
}

}  // namespace kestrivan::algorithms::sfm::testing
