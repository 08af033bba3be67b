#include "algorithms/sfm/pose_transform.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "algorithms/sfm/camera_insertion_projection.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/triangulation_scene.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Transform = std::array<double, 12>;

TEST(WorldToCameraTransform, RotationRowsAndTranslation) {
    const struct {
        const char* name;
        std::array<double, 7> pose;
        Transform expected;  // R^T row by row, then t
    } cases[] = {
        {"identity", {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
        {"identity rotation, moved centre", {1, 0, 0, 0, 1, -2, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 2, -3}},
        // Half a turn about x: R = R^T = diag(1, -1, -1).
        {"half turn about x", {0, 1, 0, 0, 1, 2, 3}, {1, 0, 0, 0, -1, 0, 0, 0, -1, -1, 2, 3}},
        // A quarter turn about z maps camera x to world y: R^T maps world y
        // to camera x.
        {"quarter turn about z",
         {std::sqrt(0.5), 0, 0, std::sqrt(0.5), 1, 0, 0},
         {0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 1, 0}},
        // Not normalised: the quaternion scales as well.
        {"quaternion of length 2", {0, 2, 0, 0, 0, 0, 1}, {1, 0, 0, 0, -7, 0, 0, 0, -7, 0, 0, 7}},
    };
    for (const auto& c : cases) {
        Transform out{};
        worldToCameraTransform(c.pose.data(), out.data());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i], c.expected[i], 1e-15) << c.name << " entry " << i;
        }
    }
}

TEST(WorldToCameraTransform, AgreesWithTheSceneCamerasAndTheHomogeneousProjection) {
    test_support::SceneOptions options;
    options.seed = 3;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    MetashapeFrameCalibration calibration;
    calibration.width = scene.options.image_width;
    calibration.height = scene.options.image_height;
    calibration.f = scene.options.focal_px;
    const double parameters[kMetashapeIntrinsicsCount] = {calibration.f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int compared = 0;
    for (std::size_t c = 0; c < scene.cameras.size(); ++c) {
        const RegisteredCamera camera = testing::registeredCameraOf(static_cast<int>(c), scene.cameras[c]);
        Transform out{};
        worldToCameraTransform(camera.pose.data(), out.data());
        const std::array<double, 12> truth = testing::worldToCameraMatrix(scene.cameras[c]);
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t k = 0; k < 3; ++k) {
                EXPECT_NEAR(out[r * 3 + k], truth[r * 4 + k], 1e-12) << c;
            }
            EXPECT_NEAR(out[9 + r], truth[r * 4 + 3], 1e-12) << c;
        }
        // The same point, homogeneous with W = 2, through the pose's
        // projection and through the transform and the camera model.
        const test_support::Vec3& world = scene.points[c * 7].position;
        const double homogeneous[4] = {2.0 * world.x, 2.0 * world.y, 2.0 * world.z, 2.0};
        double u = 0.0;
        double v = 0.0;
        const bool projected = projectHomogeneousPointFrameCamera(
            0, camera.pose.data(), static_cast<const double*>(homogeneous), static_cast<const double*>(parameters), &u,
            &v, static_cast<double>(calibration.width), static_cast<double>(calibration.height), false);
        const double q[3] = {out[0] * world.x + out[1] * world.y + out[2] * world.z + out[9],
                             out[3] * world.x + out[4] * world.y + out[5] * world.z + out[10],
                             out[6] * world.x + out[7] * world.y + out[8] * world.z + out[11]};
        double u2 = 0.0;
        double v2 = 0.0;
        const bool projected2 = projectPointWithCameraModel(
            CentralCameraProjection::Frame, q[0], q[1], q[2], static_cast<const double*>(parameters),
            static_cast<double>(calibration.width), static_cast<double>(calibration.height), u2, v2, false);
        ASSERT_EQ(projected, projected2) << c;
        if (projected) {
            ++compared;
            EXPECT_NEAR(u, u2, 1e-9) << c;
            EXPECT_NEAR(v, v2, 1e-9) << c;
            const auto exact = test_support::projectToPixel(scene.cameras[c], world);
            ASSERT_TRUE(exact.has_value());
            EXPECT_NEAR(u, (*exact)[0], 1e-9) << c;
            EXPECT_NEAR(v, (*exact)[1], 1e-9) << c;
        }
    }
    EXPECT_GE(compared, 4);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
