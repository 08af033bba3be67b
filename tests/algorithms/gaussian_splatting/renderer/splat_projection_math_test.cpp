#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_projection_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_camera_projection.h"
#include "render_test_uniforms.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

using namespace kernels;
using test::makeTestUniforms;
using test::TestCamera;

// (u, v) of the camera models in double precision, straight from their
// definitions, for finite-difference Jacobians.
void referenceProject(const TestCamera& c, const double* p, double& u, double& v) {
    double xn = p[0] / p[2];
    double yn = p[1] / p[2];
    if (c.model == 2U || c.model == 3U) {
        const double r = std::hypot(p[0], p[1]);
        const double theta = std::atan2(r, p[2]);
        const double rd = c.model == 2U ? theta : 2.0 * std::sin(theta / 2.0);
        xn = p[0] * rd / r;
        yn = p[1] * rd / r;
    }
    if (c.model == 0U) {
        u = c.fx * xn + c.cx;
        v = c.fy * yn + c.cy;
        return;
    }
    const double s2 = xn * xn + yn * yn;
    const double radial = 1 + c.k[0] * s2 + c.k[1] * s2 * s2 + c.k[2] * s2 * s2 * s2 + c.k[3] * s2 * s2 * s2 * s2;
    const double dx = c.p[0] * (s2 + 2 * xn * xn) + 2 * c.p[1] * xn * yn;
    const double dy = c.p[1] * (s2 + 2 * yn * yn) + 2 * c.p[0] * xn * yn;
    const double g = 1 + c.p[2] * s2 + c.p[3] * s2 * s2;
    const double xd = xn * radial + dx * g;
    const double yd = yn * radial + dy * g;
    u = c.cx + c.fx * xd + c.b2 * yd;
    v = c.cy + c.fy * yd;
}

TEST(SplatProjectionMath, CameraModelsMatchTheirDefinitionsAndJacobians) {
    struct Case {
        const char* name;
        std::uint32_t model;
        bool distorted;
        double point[3];
    };
    const Case cases[] = {
        {"pinhole", 0, false, {0.3, -0.2, 2.0}},
        {"frame", 1, true, {0.4, 0.25, 1.5}},
        {"equidistant", 2, true, {0.7, -0.4, 1.2}},
        {"equisolid", 3, true, {-0.5, 0.6, 0.9}},
        {"equidistant behind the camera plane", 2, false, {1.0, 0.5, -0.3}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TestCamera c;
        c.model = item.model;
        if (item.distorted) {
            const float k[4] = {0.05F, -0.01F, 0.002F, -0.0005F};
            const float p[4] = {0.001F, -0.002F, 0.01F, 0.003F};
            for (int i = 0; i < 4; ++i) {
                c.k[i] = k[i];
                c.p[i] = p[i];
            }
            c.b2 = 0.3F;
        }
        const RenderUniforms u = makeTestUniforms(c);
        const CameraProjection proj = projectCameraPoint(u, static_cast<float>(item.point[0]),
                                                         static_cast<float>(item.point[1]),
                                                         static_cast<float>(item.point[2]));
        ASSERT_TRUE(proj.valid);
        double ru = 0;
        double rv = 0;
        referenceProject(c, item.point, ru, rv);
        EXPECT_NEAR(proj.u, ru, 1e-3);
        EXPECT_NEAR(proj.v, rv, 1e-3);
        for (int axis = 0; axis < 3; ++axis) {
            double plus[3] = {item.point[0], item.point[1], item.point[2]};
            double minus[3] = {item.point[0], item.point[1], item.point[2]};
            const double h = 1e-6;
            plus[axis] += h;
            minus[axis] -= h;
            double up = 0, vp = 0, um = 0, vm = 0;
            referenceProject(c, plus, up, vp);
            referenceProject(c, minus, um, vm);
            const double du = (up - um) / (2 * h);
            const double dv = (vp - vm) / (2 * h);
            EXPECT_NEAR(proj.j[axis], du, 1e-3 * (1.0 + std::abs(du))) << "axis " << axis;
            EXPECT_NEAR(proj.j[3 + axis], dv, 1e-3 * (1.0 + std::abs(dv))) << "axis " << axis;
        }
    }
}

// The kernels' single-precision projection against the host's
// double-precision camera helper, model by model.
TEST(SplatProjectionMath, AgreesWithTheHostCameraProjection) {
    const double points[][3] = {{0.2, -0.1, 1.5}, {-0.6, 0.4, 2.0}, {0.9, 0.8, 0.7}, {0.02, 0.0, 3.0}};
    for (std::uint32_t model = 0; model <= 3; ++model) {
        test::TestCamera c;
        c.model = model;
        GaussianSplatCamera camera;
        camera.image_width = c.width;
        camera.image_height = c.height;
        camera.fx = c.fx;
        camera.fy = c.fy;
        camera.cx = c.cx;
        camera.cy = c.cy;
        camera.camera_model = model;
        if (model != 0U) {
            c.k[0] = 0.03F;
            c.k[1] = -0.004F;
            c.p[0] = 0.002F;
            c.p[1] = -0.001F;
            c.p[2] = 0.02F;
            c.b2 = 0.2F;
            camera.k1 = c.k[0];
            camera.k2 = c.k[1];
            camera.p1 = c.p[0];
            camera.p2 = c.p[1];
            camera.p3 = c.p[2];
            camera.b2 = c.b2;
        }
        const RenderUniforms u = makeTestUniforms(c);
        for (const auto& point : points) {
            SCOPED_TRACE(testing::Message() << "model " << model << " point " << point[0] << " " << point[1]);
            const CameraPointProjection host =
                projectCameraPointWithJacobian(camera, Eigen::Vector3d(point[0], point[1], point[2]));
            const CameraProjection kernel = projectCameraPoint(u, static_cast<float>(point[0]),
                                                               static_cast<float>(point[1]),
                                                               static_cast<float>(point[2]));
            ASSERT_EQ(kernel.valid, host.valid);
            if (!host.valid) {
                continue;
            }
            EXPECT_NEAR(kernel.u, host.pixel.x(), 2e-3);
            EXPECT_NEAR(kernel.v, host.pixel.y(), 2e-3);
            // The pinhole Jacobian of the kernels clamps x/z and y/z to a
            // margin around the image; the host's never clamps.
            const double tx = point[0] / point[2];
            const double ty = point[1] / point[2];
            if (model == 0U && (tx > uniformFloat(u, slot::kClampUpperX) || ty > uniformFloat(u, slot::kClampUpperY) ||
                                tx < uniformFloat(u, slot::kClampLowerX) || ty < uniformFloat(u, slot::kClampLowerY))) {
                continue;
            }
            for (int r = 0; r < 2; ++r) {
                for (int col = 0; col < 3; ++col) {
                    const double expected = host.jacobian(r, col);
                    EXPECT_NEAR(kernel.j[3 * r + col], expected, 1e-4 * (1.0 + std::abs(expected)));
                }
            }
        }
    }
}

TEST(SplatProjectionMath, ModelLimits) {
    TestCamera frame;
    frame.model = 1;
    const RenderUniforms uf = makeTestUniforms(frame);
    // Normalised radius exactly 2 is kept, beyond it refused; fisheyes have no such limit.
    EXPECT_TRUE(projectCameraPoint(uf, 2.0F, 0.0F, 1.0F).valid);
    EXPECT_FALSE(projectCameraPoint(uf, 2.01F, 0.0F, 1.0F).valid);
    EXPECT_FALSE(projectCameraPoint(uf, 0.1F, 0.0F, -1.0F).valid);
    TestCamera fisheye;
    fisheye.model = 2;
    const RenderUniforms ue = makeTestUniforms(fisheye);
    EXPECT_TRUE(projectCameraPoint(ue, 3.0F, 0.0F, 1.0F).valid);
    // On the axis: (cx, cy) with the frame-camera derivative.
    const CameraProjection axis = projectCameraPoint(ue, 0.0F, 0.0F, 2.0F);
    ASSERT_TRUE(axis.valid);
    EXPECT_FLOAT_EQ(axis.u, fisheye.cx);
    EXPECT_FLOAT_EQ(axis.v, fisheye.cy);
    EXPECT_FLOAT_EQ(axis.j[0], fisheye.fx / 2.0F);
    EXPECT_FALSE(projectCameraPoint(ue, 0.0F, 0.0F, -2.0F).valid);
    EXPECT_FALSE(projectCameraPoint(ue, std::numeric_limits<float>::quiet_NaN(), 0.0F, 2.0F).valid);
    TestCamera bad;
    bad.model = 4;
    EXPECT_FALSE(projectCameraPoint(makeTestUniforms(bad), 0.1F, 0.1F, 1.0F).valid);
}

// A small round splat at (x, y, z) with opacity logit and log scale.
std::vector<float> splatRow(float x, float y, float z, float log_scale = std::log(0.02F)) {
    return {x, y, z, 1.0F, 0.0F, 0.0F, 0.0F, log_scale, log_scale, log_scale};
}

TEST(SplatProjectionMath, ForwardCullsByDepthOpacityAndImageBox) {
    TestCamera c;
    const RenderUniforms u = makeTestUniforms(c);
    EXPECT_TRUE(projectSplatForward(u, splatRow(0.0F, 0.0F, 0.01F, std::log(1e-4F)).data(), 4.0F).visible);
    EXPECT_FALSE(projectSplatForward(u, splatRow(0.0F, 0.0F, 0.0099F, std::log(1e-4F)).data(), 4.0F).visible);
    EXPECT_FALSE(projectSplatForward(u, splatRow(0.0F, 0.0F, std::numeric_limits<float>::quiet_NaN()).data(), 4.0F)
                     .visible);
    // Opacity below 1/255 culls; a zero quaternion culls through NaN extents.
    EXPECT_FALSE(projectSplatForward(u, splatRow(0.0F, 0.0F, 2.0F).data(), -6.0F).visible);
    std::vector<float> zero_rotation = splatRow(0.0F, 0.0F, 2.0F);
    zero_rotation[3] = 0.0F;
    EXPECT_FALSE(projectSplatForward(u, zero_rotation.data(), 4.0F).visible);

    // A fisheye sees a splat behind the camera plane: its depth is the distance.
    TestCamera fisheye;
    fisheye.model = 2;
    fisheye.fx = fisheye.fy = 10.0F;
    const ForwardProjection behind = projectSplatForward(makeTestUniforms(fisheye), splatRow(1.0F, 0.2F, -0.2F).data(), 4.0F);
    ASSERT_TRUE(behind.visible);
    EXPECT_NEAR(behind.depth, std::sqrt(1.0F + 0.04F + 0.04F), 1e-6);

    const ForwardProjection centred = projectSplatForward(u, splatRow(0.0F, 0.0F, 2.0F).data(), 4.0F);
    ASSERT_TRUE(centred.visible);
    EXPECT_GT(centred.tile_count, 0U);
    EXPECT_GT(centred.normalized_radius, 0.0F);
}

TEST(SplatProjectionMath, ForceOpaqueRule) {
    TestCamera c;
    RenderUniforms u = makeTestUniforms(c);
    setUniformFloat(u, slot::kForceOpaqueOrTrustOrOutputMode, -0.0F);
    EXPECT_EQ(applyForceOpaque(u, 0.2F), 1.0F);
    setUniformFloat(u, slot::kForceOpaqueOrTrustOrOutputMode, -1.0F);
    EXPECT_EQ(applyForceOpaque(u, 0.999F), 0.999F);
    EXPECT_EQ(applyForceOpaque(u, 1.0F), 1.0F);
    setUniformFloat(u, slot::kForceOpaqueOrTrustOrOutputMode, 0.0F);
    EXPECT_EQ(applyForceOpaque(u, 0.2F), 0.2F);
}

TEST(SplatProjectionMath, HugeCovarianceIsRescaledNotDropped) {
    TestCamera c;
    const RenderUniforms u = makeTestUniforms(c);
    const std::vector<float> row = splatRow(0.0F, 0.0F, 2.0F, 30.0F);
    float p[3];
    worldToCamera(u, row.data(), p);
    const CameraProjection proj = projectCameraPoint(u, p[0], p[1], p[2]);
    const Covariance2D cov = screenCovariance(u, row.data(), proj.j);
    EXPECT_TRUE(std::isfinite(cov.a));
    EXPECT_LE(std::max({std::abs(cov.a), std::abs(cov.b), std::abs(cov.c)}), 1.0001e18F);
    EXPECT_TRUE(projectSplatForward(u, row.data(), 4.0F).visible);
}

TEST(SplatProjectionMath, BoxOutsideTheImageIsCulled) {
    TestCamera c;
    const RenderUniforms u = makeTestUniforms(c);
    // Measure e_x of a splat at depth 2, then move it to where u + e_x is
    // about 0 (pinhole: u = fx x / z + cx, so x = (-e_x - cx) z / fx).
    const std::vector<float> probe = splatRow(0.0F, 0.0F, 2.0F);
    float p[3];
    worldToCamera(u, probe.data(), p);
    const CameraProjection proj = projectCameraPoint(u, p[0], p[1], p[2]);
    const Covariance2D cov = screenCovariance(u, probe.data(), proj.j);
    const float a = cov.a + 0.3F;
    const float cc = cov.c + 0.3F;
    const float det = a * cc - cov.b * cov.b;
    float ex = 0, ey = 0;
    conicExtents(cc / det, -cov.b / det, a / det, std::log(255.0F * sigmoid(4.0F)), ex, ey);
    ASSERT_GT(ex, 0.0F);
    // The extent changes a little with the position (the Jacobian's
    // off-axis terms), so test just inside and just outside the edge.
    const float x_touch = (-ex - c.cx) * 2.0F / c.fx;
    std::vector<float> inside = splatRow(x_touch + 0.01F, 0.0F, 2.0F);
    EXPECT_TRUE(projectSplatForward(u, inside.data(), 4.0F).visible);
    std::vector<float> outside = splatRow(x_touch - 0.01F, 0.0F, 2.0F);
    EXPECT_FALSE(projectSplatForward(u, outside.data(), 4.0F).visible);
}

// For an axis-aligned conic the tile test is exact: a tile passes exactly
// when the closest point of its box has exponent <= L.
TEST(SplatProjectionMath, TileTestIsExactForAxisAlignedConics) {
    const float conic_a = 1.0F / 30.0F;
    const float conic_c = 1.0F / 80.0F;
    const float level = 3.0F;
    for (float cx : {5.0F, 23.5F, 40.0F, -12.0F}) {
        for (float cy : {7.0F, 31.0F, 50.0F}) {
            for (std::uint32_t tx = 0; tx < 5; ++tx) {
                for (std::uint32_t ty = 0; ty < 5; ++ty) {
                    const float nx = std::clamp(cx, 16.0F * tx, 16.0F * tx + 16.0F);
                    const float ny = std::clamp(cy, 16.0F * ty, 16.0F * ty + 16.0F);
                    const float ex = nx - cx;
                    const float ey = ny - cy;
                    const bool expected = 0.5F * (conic_a * ex * ex + conic_c * ey * ey) <= level;
                    EXPECT_EQ(tileIntersectsEllipse(cx, cy, conic_a, 0.0F, conic_c, level, tx, ty), expected)
                        << cx << " " << cy << " " << tx << " " << ty;
                }
            }
        }
    }
}

TEST(SplatProjectionMath, TileRectangleAndDilatedGrid) {
    TestCamera c;
    c.dilation = 2;
    c.offset_x = 1;
    const RenderUniforms u = makeTestUniforms(c);
    const GridEllipse g = mapToRenderedGrid(u, 33.0F, 20.5F, 8.0F, 4.0F, 1.0F, 0.5F, 2.0F);
    EXPECT_FLOAT_EQ(g.u, (33.0F - 1.0F - 0.5F) / 2.0F + 0.5F);
    EXPECT_FLOAT_EQ(g.v, (20.5F - 0.5F) / 2.0F + 0.5F);
    EXPECT_FLOAT_EQ(g.ex, 5.0F);
    EXPECT_FLOAT_EQ(g.ey, 3.0F);
    EXPECT_FLOAT_EQ(g.conic_b, 2.0F);
    const TileRect rect = tileRectangle(20.0F, 3.0F, 10.0F, 4.0F, 2, 2);
    EXPECT_EQ(rect.x0, 0U);
    EXPECT_EQ(rect.x1, 2U);
    EXPECT_EQ(rect.y0, 0U);
    EXPECT_EQ(rect.y1, 1U);
}

TEST(SplatProjectionMath, TileTotalWrapIsDetected) {
    EXPECT_FALSE(tileTotalWraps(0U, 0xFFFFFFFFU));
    EXPECT_FALSE(tileTotalWraps(0xFFFFFFF0U, 0x0FU));
    EXPECT_TRUE(tileTotalWraps(0xFFFFFFF0U, 0x10U));
    EXPECT_TRUE(tileTotalWraps(1U, 0xFFFFFFFFU));
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::renderer
