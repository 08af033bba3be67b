// Camera conversion: rescaled cameras see the synthetic scene's points at
// scaled pixels (pinhole and distorted frame cameras), limits keep the
// aspect ratio, and nerfstudio frames project like the cameras they came from.

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_camera_conversion.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "algorithms/gaussian_splatting/gaussian_splat_camera_projection.h"
#include "base/rassert/rassert.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition() + " | " + error.message();
    }
    return "";
}

Eigen::Matrix4d cameraToWorld(const test_support::SceneCamera& scene_camera) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            pose(r, c) = scene_camera.camera_to_world[static_cast<std::size_t>(r * 3 + c)];
        }
    }
    pose(0, 3) = scene_camera.centre.x;
    pose(1, 3) = scene_camera.centre.y;
    pose(2, 3) = scene_camera.centre.z;
    return pose;
}

GaussianSplatCamera splatCamera(const test_support::SceneCamera& scene_camera) {
    GaussianSplatCamera camera;
    camera.image_id = "view";
    camera.image_width = static_cast<std::uint64_t>(scene_camera.width);
    camera.image_height = static_cast<std::uint64_t>(scene_camera.height);
    camera.fx = scene_camera.focal_px;
    camera.fy = scene_camera.focal_px;
    camera.cx = scene_camera.cx;
    camera.cy = scene_camera.cy;
    camera.camera_to_world = cameraToWorld(scene_camera);
    return camera;
}

std::optional<Eigen::Vector2d> project(const GaussianSplatCamera& camera, const test_support::Vec3& world) {
    const Eigen::Matrix3d rotation = camera.camera_to_world.topLeftCorner<3, 3>();
    const Eigen::Vector3d centre = camera.camera_to_world.topRightCorner<3, 1>();
    const Eigen::Vector3d point = rotation.transpose() * (Eigen::Vector3d(world.x, world.y, world.z) - centre);
    const CameraPointProjection projection = projectCameraPointWithJacobian(camera, point);
    if (!projection.valid) {
        return std::nullopt;
    }
    return projection.pixel;
}

TEST(GaussianSplatCameraConversion, RescaledCamerasSeeScenePointsAtScaledPixels) {
    test_support::SceneOptions options;
    options.cameras = 3;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);

    GaussianSplatCamera frame = splatCamera(scene.cameras[1]);
    frame.camera_model = kGaussianSplatCameraFrame;
    frame.k1 = -0.08;
    frame.k2 = 0.01;
    frame.p1 = 0.002;
    frame.p2 = -0.001;
    frame.b2 = 1.5;
    const GaussianSplatCamera cameras[] = {splatCamera(scene.cameras[0]), frame};
    const std::pair<std::size_t, std::size_t> outputs[] = {{160, 120}, {640, 480}, {100, 200}, {320, 240}};
    for (const GaussianSplatCamera& camera : cameras) {
        for (const auto& [width, height] : outputs) {
            const GaussianSplatCamera scaled = rescaleCameraResolution(camera, width, height);
            EXPECT_EQ(scaled.image_width, width);
            EXPECT_EQ(scaled.image_height, height);
            const double sx = static_cast<double>(width) / 320.0;
            const double sy = static_cast<double>(height) / 240.0;
            int compared = 0;
            for (const test_support::ScenePoint& point : scene.points) {
                const auto full = project(camera, point.position);
                const auto small = project(scaled, point.position);
                ASSERT_EQ(full.has_value(), small.has_value());
                if (!full) {
                    continue;
                }
                EXPECT_NEAR(small->x(), full->x() * sx, 1e-9);
                EXPECT_NEAR(small->y(), full->y() * sy, 1e-9);
                ++compared;
            }
            EXPECT_GT(compared, 100);
        }
    }
    // The pinhole camera agrees with the scene's own projection.
    const auto expected = test_support::projectToPixel(scene.cameras[0], scene.points[0].position);
    const auto got = project(cameras[0], scene.points[0].position);
    ASSERT_TRUE(expected && got);
    EXPECT_NEAR(got->x(), (*expected)[0], 1e-9);
    EXPECT_NEAR(got->y(), (*expected)[1], 1e-9);
}

TEST(GaussianSplatCameraConversion, RescaleFieldsAndLimits) {
    GaussianSplatCamera camera;
    camera.image_id = "a";
    camera.image_width = 1920;
    camera.image_height = 1080;
    camera.fx = 1000.0;
    camera.fy = 990.0;
    camera.cx = 960.0;
    camera.cy = 540.0;
    camera.b2 = 2.0;
    camera.k1 = 0.1;
    camera.consumed_image_radius_pixels = 800.0;
    const GaussianSplatCamera half = rescaleCameraResolution(camera, 960, 540);
    EXPECT_EQ(half.fx, 500.0);
    EXPECT_EQ(half.fy, 495.0);
    EXPECT_EQ(half.cx, 480.0);
    EXPECT_EQ(half.cy, 270.0);
    EXPECT_EQ(half.b2, 1.0);
    EXPECT_EQ(half.k1, 0.1);
    EXPECT_EQ(half.consumed_image_radius_pixels, 400.0);
    EXPECT_EQ(rescaleCameraResolution(camera, 1920, 1080).fx, camera.fx);
    EXPECT_TRUE(rescaleCameraResolution(camera, 1920, 1080).camera_to_world == camera.camera_to_world);

    camera.image_width = 1000;
    camera.image_height = 500;
    const GaussianSplatCamera square = rescaleCameraResolution(camera, 500, 500);
    EXPECT_EQ(square.fx, 500.0);
    EXPECT_EQ(square.fy, 990.0);
    EXPECT_EQ(square.cy, 540.0);
    EXPECT_EQ(square.consumed_image_radius_pixels, 800.0);

    EXPECT_EQ(failure([&] { rescaleCameraResolution(camera, 0, 10); }),
              "camera.image_width > 0U && camera.image_height > 0U && output_width > 0U && output_height > 0U | "
              "1000 500 0 10");

    struct Limit {
        std::uint64_t width, height;
        std::size_t maximum;
        std::uint64_t out_width, out_height;
    };
    const Limit limits[] = {{4000, 3000, 1600, 1600, 1200}, {3001, 1, 1000, 1000, 1},
                            {4000, 3000, 0, 4000, 3000},    {4000, 3000, 5000, 4000, 3000},
                            {3, 1000, 500, 2, 500},         {1001, 1001, 1000, 1000, 1000}};
    for (const Limit& l : limits) {
        camera.image_width = l.width;
        camera.image_height = l.height;
        const GaussianSplatCamera limited = limitCameraResolution(camera, l.maximum);
        EXPECT_EQ(limited.image_width, l.out_width) << l.width << "x" << l.height << " to " << l.maximum;
        EXPECT_EQ(limited.image_height, l.out_height) << l.width << "x" << l.height << " to " << l.maximum;
    }
}

TEST(GaussianSplatCameraConversion, NerfstudioFrames) {
    test_support::SceneOptions options;
    options.cameras = 2;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const test_support::SceneCamera& source = scene.cameras[1];
    NerfstudioFrame frame;
    frame.file_path = "images/frame_0001.png";
    frame.transform_matrix = cameraToWorld(source);
    // nerfstudio looks along -z with y up.
    frame.transform_matrix.col(1) *= -1.0;
    frame.transform_matrix.col(2) *= -1.0;
    frame.fl_x = source.focal_px;
    frame.fl_y = source.focal_px;
    frame.cx = source.cx;
    frame.cy = source.cy;
    frame.width = source.width;
    frame.height = source.height;
    const GaussianSplatCamera camera = convertNerfstudioFrameToCamera(frame);
    EXPECT_EQ(camera.image_id, frame.file_path);
    EXPECT_EQ(camera.camera_model, kGaussianSplatCameraPinhole);
    for (const test_support::ScenePoint& point : scene.points) {
        const auto expected = test_support::projectToPixel(source, point.position);
        const auto got = project(camera, point.position);
        ASSERT_EQ(expected.has_value(), got.has_value());
        if (expected) {
            EXPECT_NEAR(got->x(), (*expected)[0], 1e-9);
            EXPECT_NEAR(got->y(), (*expected)[1], 1e-9);
        }
    }

    NerfstudioFrame identity;
    identity.file_path = "x";
    identity.width = 4;
    identity.height = 3;
    identity.fl_x = identity.fl_y = 2.0;
    EXPECT_EQ(convertNerfstudioFrameToCamera(identity).camera_to_world.diagonal(), Eigen::Vector4d(1, -1, -1, 1));

    NerfstudioFrame bad = identity;
    bad.width = 0;
    bad.height = -1;
    EXPECT_EQ(failure([&] { convertNerfstudioFrameToCamera(bad); }),
              "frame.width > 0 | convertNerfstudioFrameToCamera: frame ' x ' has width  0");
    bad = identity;
    bad.fl_x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(failure([&] { convertNerfstudioFrameToCamera(bad); }),
              "frame.fl_x > 0.0 | convertNerfstudioFrameToCamera: frame ' x ' has fl_x= nan");
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting
