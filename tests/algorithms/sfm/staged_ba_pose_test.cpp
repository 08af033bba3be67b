#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/runtime_check_condition.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::failedCondition;

// R(q) q for a unit quaternion (w, x, y, z), applied to v.
std::array<double, 3> rotate(const double* q, const std::array<double, 3>& v) {
    const double w = q[0];
    const double x = q[1];
    const double y = q[2];
    const double z = q[3];
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                         2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                         2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    return {r[0] * v[0] + r[1] * v[1] + r[2] * v[2], r[3] * v[0] + r[4] * v[1] + r[5] * v[2],
            r[6] * v[0] + r[7] * v[1] + r[8] * v[2]};
}

TEST(BaPoseBlock, HandWorkedBlocks) {
    // 90 degrees about z: R = [[0, -1, 0], [1, 0, 0], [0, 0, 1]], C = (1, 2, 3),
    // R^T C = (2, -1, 3), so t = (-2, 1, -3); the optical axis stays +z.
    const double h = std::sqrt(0.5);
    // 180 degrees about x: camera looks down -z, R^T C = (1, -2, -3).
    const struct {
        const char* name;
        std::array<double, 7> pose;
        int convention;
        std::array<double, 7> block;
        std::array<double, 4> depth_row;
    } cases[] = {
        {"quarter turn, camera-to-world", {h, 0, 0, h, 1, 2, 3}, 1, {h, 0, 0, h, 1, 2, 3}, {0, 0, 1, -3}},
        {"quarter turn, world-to-camera", {h, 0, 0, h, 1, 2, 3}, 0, {h, 0, 0, -h, -2, 1, -3}, {0, 0, 1, -3}},
        {"any other convention is world-to-camera", {h, 0, 0, h, 1, 2, 3}, 2, {h, 0, 0, -h, -2, 1, -3},
         {0, 0, 1, -3}},
        {"half turn about x", {0, 1, 0, 0, 1, 2, 3}, 0, {0, -1, 0, 0, -1, 2, 3}, {0, 0, -1, 3}},
        // Norm 1.005 is within 1e-2 of unit length and is normalised.
        {"slightly long quaternion", {1.005, 0, 0, 0, 4, 5, 6}, 1, {1, 0, 0, 0, 4, 5, 6}, {0, 0, 1, -6}},
    };
    for (const auto& c : cases) {
        const BaPoseBlock block = registeredCameraToBaPose(RegisteredCamera{5, c.pose}, c.convention);
        for (int k = 0; k < 7; ++k) {
            EXPECT_NEAR(block.values[k], c.block[k], 1e-15) << c.name << " value " << k;
        }
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(block.depth_row[k], c.depth_row[k], 1e-15) << c.name << " depth row " << k;
        }
        const std::array<double, 7> back = baPoseToRegisteredCamera(block.values, c.convention);
        const double norm = std::sqrt(c.pose[0] * c.pose[0] + c.pose[1] * c.pose[1] + c.pose[2] * c.pose[2] +
                                      c.pose[3] * c.pose[3]);
        for (int k = 0; k < 7; ++k) {
            EXPECT_NEAR(back[k], k < 4 ? c.pose[k] / norm : c.pose[k], 1e-15) << c.name << " round trip " << k;
        }
    }
}

TEST(BaPoseBlock, BothConventionsDescribeTheSceneCameras) {
    test_support::SceneOptions options;
    options.cameras = 6;
    options.points_per_face = 10;
    options.pixel_noise_sigma = 0.0;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    for (std::size_t k = 0; k < scene.cameras.size(); ++k) {
        const test_support::SceneCamera& sceneCamera = scene.cameras[k];
        const std::array<double, 4> q = test_support::cameraToWorldQuaternion(sceneCamera);
        const RegisteredCamera camera{static_cast<std::int32_t>(k),
                                      {q[0], q[1], q[2], q[3], sceneCamera.centre.x, sceneCamera.centre.y,
                                       sceneCamera.centre.z}};
        const BaPoseBlock cameraToWorld = registeredCameraToBaPose(camera, 1);
        const BaPoseBlock worldToCamera = registeredCameraToBaPose(camera, 0);
        EXPECT_EQ(cameraToWorld.depth_row, worldToCamera.depth_row);
        for (const test_support::ScenePoint& point : scene.points) {
            const test_support::Vec3 expected = test_support::worldToCameraPoint(sceneCamera, point.position);
            const std::array<double, 3> X{point.position.x, point.position.y, point.position.z};
            // World-to-camera block: camera point = R(conj q) X + t.
            const std::array<double, 3> rotated = rotate(worldToCamera.values.data(), X);
            EXPECT_NEAR(rotated[0] + worldToCamera.values[4], expected.x, 1e-12);
            EXPECT_NEAR(rotated[1] + worldToCamera.values[5], expected.y, 1e-12);
            EXPECT_NEAR(rotated[2] + worldToCamera.values[6], expected.z, 1e-12);
            // Camera-to-world block: R(q) maps the camera point back onto X - C.
            const std::array<double, 3> back =
                rotate(cameraToWorld.values.data(), {expected.x, expected.y, expected.z});
            EXPECT_NEAR(back[0] + cameraToWorld.values[4], X[0], 1e-12);
            EXPECT_NEAR(back[1] + cameraToWorld.values[5], X[1], 1e-12);
            EXPECT_NEAR(back[2] + cameraToWorld.values[6], X[2], 1e-12);
            const std::array<double, 4>& d = cameraToWorld.depth_row;
            EXPECT_NEAR(d[0] * X[0] + d[1] * X[1] + d[2] * X[2] + d[3], expected.z, 1e-12);
        }
        for (const int convention : {0, 1}) {
            const BaPoseBlock block = registeredCameraToBaPose(camera, convention);
            const std::array<double, 7> back = baPoseToRegisteredCamera(block.values, convention);
            for (int i = 0; i < 7; ++i) {
                EXPECT_NEAR(back[i], camera.pose[i], 1e-12) << "camera " << k << " convention " << convention;
            }
        }
    }
}

TEST(BaPoseBlock, BlockQuaternionsOfAnyFiniteNormAreNormalised) {
    // A solver may leave the block's quaternion off the unit sphere.
    const std::vector<double> scaled = {0.0, 0.0, 0.0, 5.0, 1.0, 2.0, 3.0, 99.0};
    const std::array<double, 7> cameraToWorld = baPoseToRegisteredCamera(scaled, 1);
    EXPECT_EQ(cameraToWorld, (std::array<double, 7>{0, 0, 0, 1, 1, 2, 3}));
    // World-to-camera: q = conj(0, 0, 0, 1), R(q) = diag(-1, -1, 1), C = -R t.
    const std::array<double, 7> worldToCamera = baPoseToRegisteredCamera(scaled, 0);
    const std::array<double, 7> expected{0, 0, 0, -1, 1, 2, -3};
    for (int k = 0; k < 7; ++k) {
        EXPECT_NEAR(worldToCamera[k], expected[k], 1e-15) << k;
    }
}

TEST(BaPoseBlock, RuntimeChecks) {
    const double nan = std::nan("");
    const char* finiteNorm = "std::isfinite(input_norm) && input_norm > 1e-12";
    const char* unitNorm = "std::abs(input_norm - 1.0) <= 1e-2";
    const struct {
        const char* name;
        std::array<double, 7> pose;
        const char* condition;
    } toBlock[] = {
        {"norm 1.009", {1.009, 0, 0, 0, 0, 0, 0}, ""},
        {"norm 0.991", {0, 0, 0.991, 0, 0, 0, 0}, ""},
        {"norm 1.02", {1.02, 0, 0, 0, 0, 0, 0}, unitNorm},
        {"norm 0.5", {0.5, 0, 0, 0, 0, 0, 0}, unitNorm},
        {"zero quaternion", {0, 0, 0, 0, 1, 2, 3}, finiteNorm},
        {"nan component", {1, nan, 0, 0, 0, 0, 0}, finiteNorm},
        {"infinite component", {1, 0, 0, INFINITY, 0, 0, 0}, finiteNorm},
    };
    for (const auto& c : toBlock) {
        for (const int convention : {0, 1}) {
            EXPECT_EQ(failedCondition([&] { registeredCameraToBaPose(RegisteredCamera{1, c.pose}, convention); }),
                      c.condition)
                << c.name << " convention " << convention;
        }
    }
    const struct {
        const char* name;
        std::vector<double> parameters;
        const char* condition;
    } fromBlock[] = {
        {"seven values", {1, 0, 0, 0, 0, 0, 0}, ""},
        {"six values", {1, 0, 0, 0, 0, 0}, "parameters.size() >= 7U"},
        {"no values", {}, "parameters.size() >= 7U"},
        {"zero quaternion", {0, 0, 0, 0, 1, 2, 3}, finiteNorm},
        {"nan component", {nan, 1, 0, 0, 0, 0, 0}, finiteNorm},
    };
    for (const auto& c : fromBlock) {
        for (const int convention : {0, 1}) {
            EXPECT_EQ(failedCondition([&] { baPoseToRegisteredCamera(c.parameters, convention); }), c.condition)
                << c.name << " convention " << convention;
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
