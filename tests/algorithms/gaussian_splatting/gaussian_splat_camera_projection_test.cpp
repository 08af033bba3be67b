#include "algorithms/gaussian_splatting/gaussian_splat_camera_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "algorithms/sfm/camera_model.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

constexpr double kPi = 3.141592653589793;

GaussianSplatCamera distortedCamera(std::uint32_t model) {
    GaussianSplatCamera camera;
    camera.image_width = 640;
    camera.image_height = 480;
    camera.fx = 410.0;
    camera.fy = 400.0;
    camera.cx = 330.5;
    camera.cy = 236.25;
    camera.camera_model = model;
    camera.b2 = 0.7;
    camera.k1 = -0.08;
    camera.k2 = 0.012;
    camera.k3 = -0.002;
    camera.k4 = 0.0003;
    camera.p1 = 0.0011;
    camera.p2 = -0.0007;
    camera.p3 = 0.05;
    camera.p4 = -0.01;
    return camera;
}

// The same camera through the alignment's camera model: f = fy, b1 = fx - fy,
// principal point relative to the image centre.
Eigen::Vector2d alignmentModelPixel(const GaussianSplatCamera& camera, const Eigen::Vector3d& point, bool& ok) {
    double intrinsics[sfm::kMetashapeIntrinsicsCount] = {camera.fy,
                                                         camera.cx - camera.image_width / 2.0,
                                                         camera.cy - camera.image_height / 2.0,
                                                         camera.fx - camera.fy,
                                                         camera.b2,
                                                         camera.k1,
                                                         camera.k2,
                                                         camera.k3,
                                                         camera.k4,
                                                         camera.p1,
                                                         camera.p2,
                                                         camera.p3,
                                                         camera.p4};
    const sfm::CentralCameraProjection projection = camera.camera_model == 1   ? sfm::CentralCameraProjection::Frame
                                                    : camera.camera_model == 2 ? sfm::CentralCameraProjection::Equidistant
                                                                               : sfm::CentralCameraProjection::Equisolid;
    Eigen::Vector2d pixel;
    ok = sfm::projectPointWithCameraModel(projection, point.x(), point.y(), point.z(), intrinsics,
                                          static_cast<double>(camera.image_width),
                                          static_cast<double>(camera.image_height), pixel.x(), pixel.y(), false);
    return pixel;
}

TEST(GaussianSplatCameraProjection, JacobianMatchesFiniteDifferences) {
    std::mt19937 rng(4711);
    std::uniform_real_distribution<double> lateral(-0.8, 0.8);
    std::uniform_real_distribution<double> depth(0.5, 6.0);
    for (std::uint32_t model = 0; model <= 3; ++model) {
        SCOPED_TRACE(model);
        GaussianSplatCamera camera = distortedCamera(model);
        int checked = 0;
        for (int trial = 0; trial < 300; ++trial) {
            const double z = depth(rng);
            Eigen::Vector3d point(lateral(rng) * z, lateral(rng) * z, z);
            if (model >= 2 && trial % 3 == 0) {
                point.z() = -0.4 * z; // behind the camera, off axis: valid for fisheyes
            }
            const CameraPointProjection projection = projectCameraPointWithJacobian(camera, point);
            ASSERT_TRUE(projection.valid) << point.transpose();
            const double h = 1e-6 * std::max(1.0, point.norm());
            for (int axis = 0; axis < 3; ++axis) {
                Eigen::Vector3d step = Eigen::Vector3d::Zero();
                step[axis] = h;
                const auto plus = projectCameraPointWithJacobian(camera, point + step);
                const auto minus = projectCameraPointWithJacobian(camera, point - step);
                ASSERT_TRUE(plus.valid && minus.valid);
                const Eigen::Vector2d numeric = (plus.pixel - minus.pixel) / (2.0 * h);
                const Eigen::Vector2d analytic = projection.jacobian.col(axis);
                EXPECT_LE((numeric - analytic).norm(), 1e-5 * std::max(1.0, analytic.norm()))
                    << "axis " << axis << " point " << point.transpose() << "\nanalytic " << analytic.transpose()
                    << "\nnumeric " << numeric.transpose();
            }
            if (model >= 1) {
                bool ok = false;
                const Eigen::Vector2d expected = alignmentModelPixel(camera, point, ok);
                ASSERT_TRUE(ok);
                EXPECT_LE((projection.pixel - expected).norm(), 1e-9 * std::max(1.0, expected.norm()));
            }
            ++checked;
        }
        EXPECT_EQ(checked, 300);
    }
    // Pinhole: exactly the perspective formula.
    const GaussianSplatCamera pinhole = distortedCamera(0);
    const CameraPointProjection p = projectCameraPointWithJacobian(pinhole, {1.0, -2.0, 4.0});
    EXPECT_EQ(p.pixel, Eigen::Vector2d(410.0 / 4.0 + 330.5, -800.0 / 4.0 + 236.25));
    EXPECT_EQ(p.jacobian(0, 2), -410.0 / 16.0);
    // Column by column storage.
    EXPECT_EQ(p.jacobian.data()[1], 0.0);
    EXPECT_EQ(p.jacobian.data()[4], p.jacobian(0, 2));
}

TEST(GaussianSplatCameraProjection, ValidityEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const GaussianSplatCamera pinhole = distortedCamera(0);
    const GaussianSplatCamera frame = distortedCamera(1);
    GaussianSplatCamera plain_frame = frame;
    plain_frame.k1 = plain_frame.k2 = plain_frame.k3 = plain_frame.k4 = 0.0;
    plain_frame.p1 = plain_frame.p2 = plain_frame.p3 = plain_frame.p4 = plain_frame.b2 = 0.0;
    GaussianSplatCamera zero_fx = frame;
    zero_fx.fx = 0.0;
    GaussianSplatCamera model4 = frame;
    model4.camera_model = 4;
    struct Case {
        const char* name;
        const GaussianSplatCamera* camera;
        Eigen::Vector3d point;
        bool valid;
    };
    const Case cases[] = {
        {"pinhole at z 0", &pinhole, {1, 1, 0}, false},
        {"pinhole behind", &pinhole, {0, 0, -1}, false},
        {"pinhole far off axis", &pinhole, {100, 0, 1}, true},
        {"frame at radius 2", &plain_frame, {2, 0, 1}, true},
        {"frame beyond radius 2", &plain_frame, {2.0000001, 0, 1}, false},
        {"frame behind", &frame, {0, 0, -1}, false},
        {"NaN point", &frame, {nan, 0, 1}, false},
        {"zero focal length", &zero_fx, {0, 0, 1}, false},
        {"unknown model", &model4, {0, 0, 1}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(projectCameraPointWithJacobian(*c.camera, c.point).valid, c.valid) << c.name;
    }

    for (std::uint32_t model : {2U, 3U}) {
        SCOPED_TRACE(model);
        const GaussianSplatCamera fisheye = distortedCamera(model);
        // On the axis: the principal point, with the perspective derivative.
        const CameraPointProjection on_axis = projectCameraPointWithJacobian(fisheye, {0, 0, 2});
        ASSERT_TRUE(on_axis.valid);
        EXPECT_EQ(on_axis.pixel, Eigen::Vector2d(fisheye.cx, fisheye.cy));
        EXPECT_DOUBLE_EQ(on_axis.jacobian(0, 0), fisheye.fx / 2.0);
        EXPECT_DOUBLE_EQ(on_axis.jacobian(0, 1), fisheye.b2 / 2.0);
        EXPECT_DOUBLE_EQ(on_axis.jacobian(1, 1), fisheye.fy / 2.0);
        EXPECT_FALSE(projectCameraPointWithJacobian(fisheye, {0, 0, -2}).valid);
        EXPECT_FALSE(projectCameraPointWithJacobian(fisheye, {0, 0, 0}).valid);
        // Just off the axis threshold the two branches agree closely.
        const auto near = projectCameraPointWithJacobian(fisheye, {2.5e-6, 0, 2});
        const auto inside = projectCameraPointWithJacobian(fisheye, {1.5e-6, 0, 2});
        EXPECT_NEAR(near.jacobian(0, 0), inside.jacobian(0, 0), 1e-6 * fisheye.fx);
        EXPECT_TRUE(projectCameraPointWithJacobian(fisheye, {1, 0.5, -3}).valid);
    }
}

TEST(GaussianSplatCameraProjection, MaximumAngularRadius) {
    GaussianSplatCamera camera;
    camera.image_width = 200;
    camera.image_height = 100;
    camera.fx = 100.0;
    camera.fy = 50.0;
    camera.cx = 80.0;
    camera.cy = 50.0;
    camera.camera_model = 2;
    // Corners: the farthest is (200, 0) or (200, 100): hypot(1.2, 1).
    EXPECT_DOUBLE_EQ(cameraMaximumAngularRadius(camera), std::hypot(1.2, 1.0));
    camera.consumed_image_radius_pixels = 40.0;
    // Circle of 40 px over min(fx, fy) = 50, shifted by the centre offset
    // ((100 - 80) / 100, 0).
    EXPECT_DOUBLE_EQ(cameraMaximumAngularRadius(camera), 0.8 + 0.2);
    camera.camera_model = 3;
    EXPECT_DOUBLE_EQ(cameraMaximumAngularRadius(camera), 2.0 * std::asin(0.5));
    camera.consumed_image_radius_pixels = 100.0; // r = 2.2
    EXPECT_EQ(cameraMaximumAngularRadius(camera), kPi);
    camera.consumed_image_radius_pixels = 90.0; // r = 2.0 exactly
    EXPECT_EQ(cameraMaximumAngularRadius(camera), kPi);
    camera.camera_model = 1;
    EXPECT_DOUBLE_EQ(cameraMaximumAngularRadius(camera), 2.0);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting
