// The whole kernel chain (projection, depth sort, prefix sum, records, tile
// mapping, tile sort, tile ranges, rasterisation), run on the host through
// the kernels' maths, against a plain reference renderer: per pixel, every
// splat in depth order, no tiles, no sorting keys, double precision.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_camera_projection.h"
#include "render_kernel_emulation.h"
#include "render_test_uniforms.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

struct Splat {
    Eigen::Vector3d mean;
    Eigen::Quaterniond rotation;
    Eigen::Vector3d log_scale;
    double opacity_logit;
    Eigen::Vector3d dc;
};

// Camera at the origin looking down +z, projected by the host's camera
// helper (any model, with its exact Jacobian); colour of degree 0.
std::vector<float> referenceRender(const test::TestCamera& c, const std::vector<Splat>& splats,
                                   const double* background) {
    GaussianSplatCamera camera;
    camera.image_width = c.width;
    camera.image_height = c.height;
    camera.fx = c.fx;
    camera.fy = c.fy;
    camera.cx = c.cx;
    camera.cy = c.cy;
    camera.camera_model = c.model;
    camera.k1 = c.k[0];
    camera.k2 = c.k[1];
    camera.k3 = c.k[2];
    camera.k4 = c.k[3];
    camera.p1 = c.p[0];
    camera.p2 = c.p[1];
    camera.p3 = c.p[2];
    camera.p4 = c.p[3];
    camera.b2 = c.b2;
    struct Projected {
        double depth, u, v, a, b, cc, alpha;
        Eigen::Vector3d colour;
    };
    std::vector<Projected> projected;
    for (const Splat& s : splats) {
        const Eigen::Vector3d& p = s.mean;
        const double depth = c.model >= 2U ? p.norm() : p.z();
        if (depth < 0.01) {
            continue;
        }
        const CameraPointProjection projection = projectCameraPointWithJacobian(camera, p);
        if (!projection.valid) {
            continue;
        }
        const Eigen::Matrix<double, 2, 3>& j = projection.jacobian;
        const Eigen::Matrix3d r = s.rotation.normalized().toRotationMatrix();
        const Eigen::Vector3d scale = s.log_scale.array().exp();
        const Eigen::Matrix3d sigma = r * scale.asDiagonal() * scale.asDiagonal() * r.transpose();
        Eigen::Matrix2d cov = j * sigma * j.transpose();
        cov(0, 0) += 0.3;
        cov(1, 1) += 0.3;
        const Eigen::Matrix2d conic = cov.inverse();
        Projected out;
        out.depth = depth;
        out.u = projection.pixel.x();
        out.v = projection.pixel.y();
        out.a = conic(0, 0);
        out.b = conic(0, 1);
        out.cc = conic(1, 1);
        out.alpha = 1.0 / (1.0 + std::exp(-s.opacity_logit));
        out.colour = (0.2820948 * s.dc).array() + 0.5;
        projected.push_back(out);
    }
    std::stable_sort(projected.begin(), projected.end(),
                     [](const Projected& x, const Projected& y) { return x.depth < y.depth; });
    const std::uint32_t width = (c.width - 1U - c.offset_x) / c.dilation + 1U;
    const std::uint32_t height = (c.height - 1U - c.offset_y) / c.dilation + 1U;
    std::vector<float> rgba(4U * width * height);
    for (std::uint32_t py = 0; py < height; ++py) {
        for (std::uint32_t px = 0; px < width; ++px) {
            const double sx = c.dilation * px + c.offset_x + 0.5;
            const double sy = c.dilation * py + c.offset_y + 0.5;
            double t = 1.0;
            Eigen::Vector3d colour = Eigen::Vector3d::Zero();
            for (const Projected& p : projected) {
                const double dx = sx - p.u;
                const double dy = sy - p.v;
                const double power = 0.5 * (p.a * dx * dx + p.cc * dy * dy) + p.b * dx * dy;
                const double a = std::min(0.999, p.alpha * std::exp(-power));
                if (a < 1.0 / 255.0) {
                    continue;
                }
                const double next = t * (1.0 - a);
                if (next <= 1e-4) {
                    break;
                }
                colour += t * a * p.colour.cwiseMax(0.0);
                t = next;
            }
            float* out = rgba.data() + 4U * (py * width + px);
            for (int ch = 0; ch < 3; ++ch) {
                out[ch] = static_cast<float>(colour[ch] + t * background[ch]);
            }
            out[3] = static_cast<float>(1.0 - t);
        }
    }
    return rgba;
}

std::vector<Splat> seededSplats(std::uint32_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Splat> splats;
    for (std::uint32_t i = 0; i < count; ++i) {
        Splat s;
        const double z = 2.0 + 1.5 * (unit(rng) + 1.0);
        s.mean = Eigen::Vector3d(0.45 * z * unit(rng), 0.35 * z * unit(rng), z);
        s.rotation = Eigen::Quaterniond(1.0 + unit(rng), unit(rng), unit(rng), unit(rng));
        s.log_scale = Eigen::Vector3d(std::log(0.04 + 0.03 * unit(rng)), std::log(0.05 + 0.03 * unit(rng)),
                                      std::log(0.02));
        s.opacity_logit = 2.0 * unit(rng);
        s.dc = Eigen::Vector3d(unit(rng), unit(rng), 1.5 * unit(rng));
        splats.push_back(s);
    }
    return splats;
}

test::EmulatedRender emulate(const test::TestCamera& c, const std::vector<Splat>& splats, const double* background,
                             bool sort_all) {
    std::vector<float> transforms;
    std::vector<float> opacities;
    std::vector<float> sh;
    for (const Splat& s : splats) {
        const float row[10] = {static_cast<float>(s.mean.x()),      static_cast<float>(s.mean.y()),
                               static_cast<float>(s.mean.z()),      static_cast<float>(s.rotation.w()),
                               static_cast<float>(s.rotation.x()),  static_cast<float>(s.rotation.y()),
                               static_cast<float>(s.rotation.z()),  static_cast<float>(s.log_scale.x()),
                               static_cast<float>(s.log_scale.y()), static_cast<float>(s.log_scale.z())};
        transforms.insert(transforms.end(), row, row + 10);
        opacities.push_back(static_cast<float>(s.opacity_logit));
        for (int ch = 0; ch < 3; ++ch) {
            sh.push_back(static_cast<float>(s.dc[ch]));
        }
    }
    const float bg[3] = {static_cast<float>(background[0]), static_cast<float>(background[1]),
                         static_cast<float>(background[2])};
    return test::emulateRender(test::makeTestUniforms(c), transforms, opacities, sh, 0, false, sort_all, bg, 0.5F,
                               1.0F);
}

TEST(RenderPipelineReference, KernelChainMatchesThePlainRenderer) {
    struct Case {
        const char* name;
        std::uint32_t splats;
        std::uint32_t dilation;
        std::uint32_t offset_x;
        std::uint32_t offset_y;
        bool sort_all;
        std::uint32_t model;
    };
    const Case cases[] = {
        {"compact", 40, 1, 0, 0, false, 0},
        {"sort all", 40, 1, 0, 0, true, 0},
        {"dilated with offsets", 60, 2, 1, 0, false, 0},
        {"one splat", 1, 1, 0, 0, false, 0},
        {"frame camera with distortion", 40, 1, 0, 0, false, 1},
        {"equidistant fisheye", 40, 1, 0, 0, false, 2},
        {"equisolid fisheye, dilated", 40, 3, 2, 1, true, 3},
    };
    const double background[3] = {0.1, 0.3, 0.8};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        test::TestCamera c;
        c.width = 70;
        c.height = 45;
        c.cx = 35.0F;
        c.cy = 22.5F;
        c.dilation = item.dilation;
        c.offset_x = item.offset_x;
        c.offset_y = item.offset_y;
        c.model = item.model;
        if (item.model != 0U) {
            c.k[0] = 0.04F;
            c.k[1] = -0.01F;
            c.p[0] = 0.003F;
            c.p[1] = -0.002F;
            c.p[2] = 0.05F;
            c.b2 = 0.1F;
        }
        const std::vector<Splat> splats = seededSplats(item.splats, 2391);
        const test::EmulatedRender render = emulate(c, splats, background, item.sort_all);
        const std::vector<float> expected = referenceRender(c, splats, background);
        ASSERT_GT(render.visible, 0U);
        ASSERT_GT(render.intersections, 0U);
        ASSERT_EQ(render.rgba.size(), expected.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::abs(render.rgba[i] - expected[i])));
        }
        EXPECT_LT(worst, 2e-4);
    }
}

TEST(RenderPipelineReference, SortAllAndCompactModesRenderTheSameImage) {
    test::TestCamera c;
    const double background[3] = {0.0, 0.0, 0.0};
    std::vector<Splat> splats = seededSplats(30, 11);
    // Some splats behind the camera: culled in both modes.
    splats[3].mean.z() = -1.0;
    splats[17].mean.z() = 0.005;
    const test::EmulatedRender compact = emulate(c, splats, background, false);
    const test::EmulatedRender all = emulate(c, splats, background, true);
    EXPECT_EQ(compact.visible, all.visible);
    EXPECT_EQ(compact.intersections, all.intersections);
    EXPECT_EQ(compact.rgba, all.rgba);
    EXPECT_EQ(compact.depth, all.depth);
}

TEST(RenderPipelineReference, DepthIsThatOfTheSplatReachingTheThreshold) {
    test::TestCamera c;
    const double background[3] = {0.0, 0.0, 0.0};
    // Two wide opaque splats over the image centre, the nearer at depth 2.
    std::vector<Splat> splats(2);
    for (int i = 0; i < 2; ++i) {
        splats[i].mean = Eigen::Vector3d(0.0, 0.0, 2.0 + 2.0 * i);
        splats[i].rotation = Eigen::Quaterniond::Identity();
        splats[i].log_scale = Eigen::Vector3d::Constant(std::log(0.5));
        splats[i].opacity_logit = 6.0;
        splats[i].dc = Eigen::Vector3d::Zero();
    }
    const test::EmulatedRender render = emulate(c, splats, background, false);
    const std::size_t centre = static_cast<std::size_t>(24) * c.width + 32;
    EXPECT_FLOAT_EQ(render.depth[centre], 2.0F);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::renderer
