#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/pinhole_projection.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "base/rassert/rassert.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::SceneOptions;
using test_support::SyntheticScene;

std::array<double, kMetashapeIntrinsicsCount> intrinsicsOf(const MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

// Group 4 has the scene's own pinhole (with an off-centre principal point),
// so its images must reproduce the scene's exact projections. Group 1 has
// another focal length and principal point and two radial terms, the most a
// pinhole can carry; its images must agree between the two adapter forms.
// Even images belong to group 4, odd ones to group 1.
struct TwoGroupScene {
    SyntheticScene scene;
    SfmCalibrationState state;
    MetashapeFrameCalibration sceneGroup;
    MetashapeFrameCalibration distortedGroup;

    TwoGroupScene() {
        SceneOptions options;
        options.seed = 2391;
        options.cameras = 6;
        options.points_per_face = 40;
        options.pixel_noise_sigma = 0.0;
        scene = test_support::makeSyntheticScene(options);
        const int width = options.image_width;
        const int height = options.image_height;
        sceneGroup = {CentralCameraProjection::Frame, width, height, options.focal_px, 163.25, 118.5};
        distortedGroup = {CentralCameraProjection::Frame, width, height, 310.0, 157.75, 122.5};
        distortedGroup.k1 = -0.08;
        distortedGroup.k2 = 0.02;
        state.groups = {{1, distortedGroup}, {4, sceneGroup}};
        for (int image = 0; image < options.cameras; ++image) {
            const bool even = image % 2 == 0;
            state.group_by_image[image] = even ? 4 : 1;
            state.image_extent_by_image[image] = {width, height};
            if (even) {
                scene.cameras[static_cast<std::size_t>(image)].cx = sceneGroup.cx;
                scene.cameras[static_cast<std::size_t>(image)].cy = sceneGroup.cy;
            }
        }
    }
};

TEST(SfmProjectionAdapters, ProjectLikeTheirGroupsOnTheSyntheticScene) {
    const TwoGroupScene fixture;
    const auto imageCount = static_cast<std::int32_t>(fixture.scene.cameras.size());
    const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(fixture.state, imageCount, true);
    ASSERT_EQ(adapters.pinhole_by_image.size(), fixture.scene.cameras.size());
    ASSERT_EQ(adapters.metashape_by_image.size(), fixture.scene.cameras.size());

    int compared = 0;
    for (const test_support::SceneObservation& observation : fixture.scene.observations) {
        const std::int32_t image = observation.camera;
        const test_support::SceneCamera& camera = fixture.scene.cameras[static_cast<std::size_t>(image)];
        const test_support::Vec3& world = fixture.scene.points[static_cast<std::size_t>(observation.point)].position;
        const test_support::Vec3 p = test_support::worldToCameraPoint(camera, world);
        const PinholeIntrinsics& pinhole = adapters.pinhole_by_image.at(image);
        const MetashapeFrameCalibration& frame = adapters.metashape_by_image.at(image);

        double frameU = 0.0;
        double frameV = 0.0;
        const auto frameIntrinsics = intrinsicsOf(frame);
        ASSERT_TRUE(projectPointWithCameraModel(frame.projection, p.x, p.y, p.z, frameIntrinsics.data(),
                                                static_cast<double>(frame.width), static_cast<double>(frame.height),
                                                frameU, frameV, false))
            << "image " << image;
        double pinholeU = 0.0;
        double pinholeV = 0.0;
        ASSERT_TRUE(projectPinholePoint(pinhole, p.x / p.z, p.y / p.z, &pinholeU, &pinholeV)) << "image " << image;
        EXPECT_NEAR(frameU, pinholeU, 1e-9) << "image " << image;
        EXPECT_NEAR(frameV, pinholeV, 1e-9) << "image " << image;

        // The group's own model, its principal point taken from the corner
        // (no image size to add).
        const MetashapeFrameCalibration& group = image % 2 == 0 ? fixture.sceneGroup : fixture.distortedGroup;
        const auto groupIntrinsics = intrinsicsOf(group);
        double groupU = 0.0;
        double groupV = 0.0;
        ASSERT_TRUE(projectPointWithCameraModel(group.projection, p.x, p.y, p.z, groupIntrinsics.data(), 0.0, 0.0,
                                                groupU, groupV, false));
        EXPECT_NEAR(frameU, groupU, 1e-9) << "image " << image;
        EXPECT_NEAR(frameV, groupV, 1e-9) << "image " << image;
        if (image % 2 == 0) {
            const auto exact = test_support::projectToPixel(camera, world);
            ASSERT_TRUE(exact.has_value());
            EXPECT_NEAR(frameU, (*exact)[0], 1e-9) << "image " << image;
            EXPECT_NEAR(frameV, (*exact)[1], 1e-9) << "image " << image;
        }
        ++compared;
    }
    ASSERT_GT(compared, 0);
}

TEST(SfmProjectionAdapters, CopyEveryValueButCentreTheFramePrincipalPoint) {
    // Every intrinsic distinct, so a value taken from the wrong field shows.
    const MetashapeFrameCalibration fisheye{CentralCameraProjection::Equisolid,
                                            4000,
                                            3000,
                                            2100.0,
                                            2000.5,
                                            1490.25,
                                            0.5,
                                            -0.25,
                                            -0.03,
                                            0.004,
                                            -0.0005,
                                            0.00006,
                                            0.0007,
                                            -0.0008,
                                            0.09,
                                            -0.1};
    const MetashapeFrameCalibration frame{CentralCameraProjection::Frame, 640, 480, 500.0, 300.0, 250.0};
    SfmCalibrationState state;
    state.groups = {{3, frame}, {8, fisheye}};
    state.group_by_image = {{0, 8}, {1, 3}};
    state.image_extent_by_image = {{0, {4000, 3000}}, {1, {640, 480}}};

    const SfmProjectionAdapters withFrames = buildSfmProjectionAdapters(state, 2, true);
    // The pinhole form is made for a fisheye group as well.
    const PinholeIntrinsics& pinhole = withFrames.pinhole_by_image.at(0);
    EXPECT_EQ(pinhole.f, 2100.0);
    EXPECT_EQ(pinhole.cx, 2000.5);
    EXPECT_EQ(pinhole.cy, 1490.25);
    EXPECT_EQ(pinhole.k1, -0.03);
    EXPECT_EQ(pinhole.k2, 0.004);

    MetashapeFrameCalibration centred = fisheye;
    centred.cx = 0.5;
    centred.cy = -9.75;
    EXPECT_EQ(intrinsicsOf(withFrames.metashape_by_image.at(0)), intrinsicsOf(centred));
    EXPECT_EQ(withFrames.metashape_by_image.at(0).projection, CentralCameraProjection::Equisolid);
    EXPECT_EQ(withFrames.metashape_by_image.at(0).width, 4000);
    EXPECT_EQ(withFrames.metashape_by_image.at(0).height, 3000);
    EXPECT_EQ(withFrames.metashape_by_image.at(1).cx, -20.0);
    EXPECT_EQ(withFrames.metashape_by_image.at(1).cy, 10.0);

    EXPECT_EQ(withFrames.compatibility_intrinsics.f, 2100.0);
    EXPECT_EQ(withFrames.compatibility_intrinsics.cx, 2000.5);

    const SfmProjectionAdapters pinholeOnly = buildSfmProjectionAdapters(state, 2, false);
    EXPECT_TRUE(pinholeOnly.metashape_by_image.empty());
    EXPECT_EQ(pinholeOnly.pinhole_by_image.at(1).f, 500.0);
    EXPECT_EQ(pinholeOnly.pinhole_by_image.at(1).cx, 300.0);
}

TEST(SfmProjectionAdapters, InvalidStateIsABrokenInvariant) {
    SfmCalibrationState state;
    state.groups = {{0, {CentralCameraProjection::Frame, 640, 480, 500.0, 320.0, 240.0}}};
    state.group_by_image = {{0, 0}};
    state.image_extent_by_image = {{0, {640, 480}}};
    try {
        buildSfmProjectionAdapters(state, 2, true);
        ADD_FAILURE() << "no runtime check failed";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "error.empty()");
        EXPECT_EQ(error.message(), "SFM_CALIBRATION_OWNERSHIP_SIZE_MISMATCH 2 1");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
