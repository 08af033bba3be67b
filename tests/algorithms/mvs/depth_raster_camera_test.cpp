#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::mvs::depth_maps {
namespace {

using sfm::CentralCameraProjection;
using test_support::failedCondition;

DepthRasterCamera frameCamera() {
    DepthRasterCamera c;
    c.width = 64;
    c.height = 48;
    c.fx = 70.0;
    c.fy = 68.0;
    c.cx = 32.5;
    c.cy = 23.75;
    return c;
}

DepthRasterCamera fisheyeCamera(CentralCameraProjection projection) {
    DepthRasterCamera c = frameCamera();
    c.projection = projection;
    c.depth_semantics = DepthSemantics::RayDistance;
    c.fx = 20.0;
    c.fy = 20.0;
    return c;
}

DepthRasterCamera fromScene(const test_support::SceneCamera& camera) {
    DepthRasterCamera c;
    c.width = static_cast<std::uint32_t>(camera.width);
    c.height = static_cast<std::uint32_t>(camera.height);
    c.fx = camera.focal_px;
    c.fy = camera.focal_px;
    c.cx = camera.cx;
    c.cy = camera.cy;
    return c;
}

TEST(DepthRasterCamera, ValidityRule) {
    struct Case {
        const char* name;
        void (*edit)(DepthRasterCamera&);
        bool valid;
    };
    const Case cases[] = {
        {"frame z depth", [](DepthRasterCamera&) {}, true},
        {"frame ray distance", [](DepthRasterCamera& c) { c.depth_semantics = DepthSemantics::RayDistance; }, false},
        {"fisheye z depth", [](DepthRasterCamera& c) { c.projection = CentralCameraProjection::Equisolid; }, false},
        {"fisheye ray distance",
         [](DepthRasterCamera& c) {
             c.projection = CentralCameraProjection::Equidistant;
             c.depth_semantics = DepthSemantics::RayDistance;
         },
         true},
        {"projection 3", [](DepthRasterCamera& c) { c.projection = static_cast<CentralCameraProjection>(3); }, false},
        {"width 0", [](DepthRasterCamera& c) { c.width = 0; }, false},
        {"height 2^31", [](DepthRasterCamera& c) { c.height = 1U << 31; }, false},
        {"height 2^31 - 1", [](DepthRasterCamera& c) { c.height = (1U << 31) - 1; }, true},
        {"fx 0", [](DepthRasterCamera& c) { c.fx = 0.0; }, false},
        {"fy NaN", [](DepthRasterCamera& c) { c.fy = std::nan(""); }, false},
        {"k3 NaN", [](DepthRasterCamera& c) { c.k3 = std::nan(""); }, false},
        {"p4 infinite", [](DepthRasterCamera& c) { c.p4 = std::numeric_limits<double>::infinity(); }, false},
    };
    for (const Case& test : cases) {
        DepthRasterCamera c = frameCamera();
        test.edit(c);
        EXPECT_EQ(validDepthRasterCamera(c), test.valid) << test.name;
        EXPECT_EQ(failedCondition([&] { validateCamera(c); }).empty(), test.valid) << test.name;
    }
}

TEST(DepthRasterCamera, InvalidCameraReportsAllSeventeenValues) {
    DepthRasterCamera c = frameCamera();
    c.fx = 0.0;
    c.k2 = 0.25;
    try {
        (void)projectDepthRasterPoint(c, {0.0, 0.0, 1.0});
        FAIL() << "an invalid camera was accepted";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "validDepthRasterCamera(camera)");
        EXPECT_EQ(error.function(), "validateCamera");
        EXPECT_EQ(error.message(), "64 48 0 68 32.5 23.75 0 0 0.25 0 0 0 0 0 0 0 0");
    }
}

TEST(DepthRasterCamera, ParentLevelOfDetail) {
    DepthRasterCamera c = frameCamera();
    c.width = 7;
    c.height = 5;
    c.cx = 3.5;
    c.cy = 2.5;
    c.b2 = 0.5;
    c.k1 = 0.1;
    const DepthRasterCamera parent = depthRasterCameraInParentLod(c);
    EXPECT_EQ(parent.width, 4U);
    EXPECT_EQ(parent.height, 3U);
    EXPECT_DOUBLE_EQ(parent.cx, 1.75);
    EXPECT_DOUBLE_EQ(parent.cy, 1.25);
    EXPECT_DOUBLE_EQ(parent.fx, 35.0);
    EXPECT_DOUBLE_EQ(parent.fy, 34.0);
    EXPECT_DOUBLE_EQ(parent.b2, 0.25);
    EXPECT_DOUBLE_EQ(parent.k1, 0.1);

    c.width = 1;
    c.height = 1;
    const DepthRasterCamera single = depthRasterCameraInParentLod(c);
    EXPECT_EQ(single.width, 1U);
    EXPECT_EQ(single.height, 1U);

    const DepthPixelCoordinate centre = depthPixelCenter(0, 0);
    EXPECT_EQ(centre.x, 0.5);
    EXPECT_EQ(centre.y, 0.5);
    const DepthPixelCoordinate coarse = depthCoordinateInParentLod(centre);
    EXPECT_EQ(coarse.x, 0.25);
    EXPECT_EQ(coarse.y, 0.25);
    EXPECT_EQ(failedCondition([] { (void)depthCoordinateInParentLod({std::nan(""), 0.0}); }),
              "std::isfinite(finer_coordinate.x) && std::isfinite(finer_coordinate.y)");
}

TEST(DepthRasterCamera, ProjectionRejectsPointsWithoutImage) {
    const DepthRasterCamera frame = frameCamera();
    EXPECT_FALSE(projectDepthRasterPoint(frame, {0.0, 0.0, 0.0}).has_value());
    EXPECT_FALSE(projectDepthRasterPoint(frame, {0.1, 0.0, -1.0}).has_value());
    EXPECT_FALSE(projectDepthRasterPoint(frame, {std::nan(""), 0.0, 1.0}).has_value());
    // Far off axis is still a pixel: bounds are the caller's business.
    EXPECT_TRUE(projectDepthRasterPoint(frame, {100.0, 0.0, 1.0}).has_value());

    for (const auto projection : {CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
        const DepthRasterCamera fisheye = fisheyeCamera(projection);
        EXPECT_FALSE(projectDepthRasterPoint(fisheye, {0.0, 0.0, -1.0}).has_value());
        const auto axis = projectDepthRasterPoint(fisheye, {0.0, 0.0, 2.0});
        ASSERT_TRUE(axis.has_value());
        EXPECT_EQ(axis->x, fisheye.cx);
        EXPECT_EQ(axis->y, fisheye.cy);
        EXPECT_TRUE(projectDepthRasterPoint(fisheye, {1.0, 0.0, -1.0}).has_value());
    }
}

TEST(DepthRasterCamera, BackProjectionFollowsDepthSemantics) {
    const DepthRasterCamera frame = frameCamera();
    const auto z = depthRasterPoint(frame, {10.25, 40.5}, 3.0);
    ASSERT_TRUE(z.has_value());
    EXPECT_NEAR((*z)[2], 3.0, 1e-12);

    const DepthRasterCamera fisheye = fisheyeCamera(CentralCameraProjection::Equisolid);
    const auto ray = depthRasterPoint(fisheye, {10.25, 40.5}, 3.0);
    ASSERT_TRUE(ray.has_value());
    EXPECT_NEAR(std::hypot((*ray)[0], (*ray)[1], (*ray)[2]), 3.0, 1e-12);

    const DepthRasterInverse inverse(frame);
    EXPECT_FALSE(inverse.point({5.5, 5.5}, 0.0).has_value());
    EXPECT_FALSE(inverse.point({5.5, 5.5}, -1.0).has_value());
    EXPECT_FALSE(inverse.point({std::nan(""), 5.5}, 1.0).has_value());
    EXPECT_FALSE(inverse.point({5.5, 5.5}, std::numeric_limits<double>::infinity()).has_value());
}

// Every pixel centre at several depths comes back to itself through the
// forward model, for frame and fisheye cameras, with and without distortion.
TEST(DepthRasterCamera, PixelCentresRoundTrip) {
    DepthRasterCamera distortedFrame = frameCamera();
    distortedFrame.b2 = 0.3;
    distortedFrame.k1 = -0.08;
    distortedFrame.k2 = 0.01;
    distortedFrame.p1 = 1e-3;
    distortedFrame.p2 = -5e-4;
    distortedFrame.p3 = 0.02;
    DepthRasterCamera distortedFisheye = fisheyeCamera(CentralCameraProjection::Equidistant);
    distortedFisheye.k1 = 0.02;
    distortedFisheye.p2 = 2e-4;
    struct Case {
        const char* name;
        DepthRasterCamera camera;
        double tolerance;
    };
    const Case cases[] = {
        {"frame", frameCamera(), 1e-9},
        {"equidistant", fisheyeCamera(CentralCameraProjection::Equidistant), 1e-9},
        {"equisolid", fisheyeCamera(CentralCameraProjection::Equisolid), 1e-9},
        {"distorted frame", distortedFrame, 1e-6},
        {"distorted fisheye", distortedFisheye, 1e-6},
    };
    for (const Case& test : cases) {
        const DepthRasterInverse inverse(test.camera);
        for (std::uint32_t y = 0; y < test.camera.height; y += 7) {
            for (std::uint32_t x = 0; x < test.camera.width; x += 5) {
                for (const double depth : {0.5, 3.0, 40.0}) {
                    const DepthPixelCoordinate centre = depthPixelCenter(x, y);
                    const auto point = inverse.point(centre, depth);
                    ASSERT_TRUE(point.has_value()) << test.name << " " << x << " " << y;
                    const auto pixel = projectDepthRasterPoint(test.camera, *point);
                    ASSERT_TRUE(pixel.has_value()) << test.name;
                    EXPECT_NEAR(pixel->x, centre.x, test.tolerance) << test.name << " " << x << " " << y;
                    EXPECT_NEAR(pixel->y, centre.y, test.tolerance) << test.name << " " << x << " " << y;
                }
            }
        }
    }
}

// The raster camera of a synthetic scene camera images the scene's surface
// points where the scene does, and its rendered z-depths back-project onto
// the surfaces that the pixel rays hit.
TEST(DepthRasterCamera, AgreesWithTheSyntheticScene) {
    test_support::SceneOptions options;
    options.cameras = 3;
    options.image_width = 96;
    options.image_height = 72;
    options.focal_px = 90.0;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    for (std::size_t ci = 0; ci < scene.cameras.size(); ++ci) {
        const test_support::SceneCamera& camera = scene.cameras[ci];
        const DepthRasterCamera raster = fromScene(camera);
        for (const test_support::ScenePoint& point : scene.points) {
            const test_support::Vec3 local = test_support::worldToCameraPoint(camera, point.position);
            const auto expected = test_support::projectToPixel(camera, point.position);
            const auto pixel = projectDepthRasterPoint(raster, {local.x, local.y, local.z});
            ASSERT_EQ(expected.has_value(), pixel.has_value());
            if (expected) {
                EXPECT_NEAR(pixel->x, (*expected)[0], 1e-9);
                EXPECT_NEAR(pixel->y, (*expected)[1], 1e-9);
            }
        }
        const test_support::RenderedView view = test_support::renderView(scene, static_cast<int>(ci), 1);
        const DepthRasterInverse inverse(raster);
        int checked = 0;
        for (std::uint32_t y = 0; y < raster.height; y += 5) {
            for (std::uint32_t x = 0; x < raster.width; x += 5) {
                const float depth = view.depth[static_cast<std::size_t>(y) * raster.width + x];
                if (depth <= 0.0F) {
                    continue;
                }
                const auto local = inverse.point(depthPixelCenter(x, y), depth);
                ASSERT_TRUE(local.has_value());
                const auto hit = test_support::castPixelRay(scene, camera, x + 0.5, y + 0.5);
                ASSERT_TRUE(hit.has_value());
                const auto& r = camera.camera_to_world;
                const double wx = r[0] * (*local)[0] + r[1] * (*local)[1] + r[2] * (*local)[2] + camera.centre.x;
                const double wy = r[3] * (*local)[0] + r[4] * (*local)[1] + r[5] * (*local)[2] + camera.centre.y;
                const double wz = r[6] * (*local)[0] + r[7] * (*local)[1] + r[8] * (*local)[2] + camera.centre.z;
                // The rendered depth is a float.
                const double tolerance = 1e-6 * hit->depth + 1e-6;
                EXPECT_NEAR(wx, hit->position.x, tolerance);
                EXPECT_NEAR(wy, hit->position.y, tolerance);
                EXPECT_NEAR(wz, hit->position.z, tolerance);
                ++checked;
            }
        }
        EXPECT_GT(checked, 50);
    }
}

TEST(DepthRasterCamera, NearlyEqual) {
    EXPECT_TRUE(nearlyEqual(1e-20, 0.0));
    EXPECT_FALSE(nearlyEqual(1e6, 1e6 + 1e-3));
    EXPECT_TRUE(nearlyEqual(1e6, 1e6 * (1.0 + 1e-13)));
    EXPECT_FALSE(nearlyEqual(std::nan(""), std::nan("")));
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::depth_maps
