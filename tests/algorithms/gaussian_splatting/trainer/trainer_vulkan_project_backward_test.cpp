// The project-backward program against finite differences of a host
// projection (camera map, screen covariance with blur, conic, opacity and
// depth concentration) for the four camera models: position, quaternion,
// log-scale and opacity-logit gradients; the SH gradients in the dense and
// factorized layouts; the densification accumulator; the global row range;
// points the models refuse; and rows whose gradients are all zero.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "support/runtime_check_condition.h"
#include "trainer_vulkan_kernel_fixture.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test {
namespace {

namespace vk = trainer::vk;
using Vec3 = std::array<double, 3>;

struct HostCamera {
    std::uint32_t model = 0;
    std::array<float, 9> w{};  // column-major world-to-camera rotation
    std::array<float, 3> t{};
    float fx = 50.0F, fy = 46.0F, cx = 32.0F, cy = 24.0F;
    float lower_x = -0.45F, lower_y = -0.4F, upper_x = 0.45F, upper_y = 0.4F;
    std::array<float, 10> distortion{};  // k1-k4, p1 p2, q1 q2, skew
    float depth_weight = 0.0F, depth_scale = 0.2F, depth_target = 0.5F;

    double W(int r, int c) const { return w[3 * c + r]; }

    Vec3 toCamera(const Vec3& x) const {
        Vec3 p{};
        for (int r = 0; r < 3; ++r) {
            p[r] = W(r, 0) * x[0] + W(r, 1) * x[1] + W(r, 2) * x[2] + t[r];
        }
        return p;
    }
    Vec3 centre() const {
        Vec3 c{};
        for (int k = 0; k < 3; ++k) {
            c[k] = -(W(0, k) * t[0] + W(1, k) * t[1] + W(2, k) * t[2]);
        }
        return c;
    }

    // Pixel of a camera point for models 1-3; false when refused.
    bool pixel(const Vec3& p, double& u, double& v) const {
        double xn = 0.0;
        double yn = 0.0;
        const double rho = std::hypot(p[0], p[1]);
        if (model == 1U || rho <= 1e-6 * std::max(1.0, std::abs(p[2]))) {
            if (!(p[2] > 0.0)) {
                return false;
            }
            xn = p[0] / p[2];
            yn = p[1] / p[2];
            if (model == 1U && xn * xn + yn * yn > 4.0) {
                return false;
            }
        } else {
            const double theta = std::atan2(rho, p[2]);
            const double rd = model == 2U ? theta : 2.0 * std::sin(theta / 2.0);
            xn = p[0] * rd / rho;
            yn = p[1] * rd / rho;
        }
        const auto& d = distortion;
        const double s2 = xn * xn + yn * yn;
        const double radial = 1.0 + d[0] * s2 + d[1] * s2 * s2 + d[2] * s2 * s2 * s2 + d[3] * s2 * s2 * s2 * s2;
        const double tx = d[4] * (s2 + 2 * xn * xn) + 2 * d[5] * xn * yn;
        const double ty = 2 * d[4] * xn * yn + d[5] * (s2 + 2 * yn * yn);
        const double g = 1.0 + d[6] * s2 + d[7] * s2 * s2;
        const double xd = xn * radial + tx * g;
        const double yd = yn * radial + ty * g;
        u = cx + fx * xd + d[8] * yd;
        v = cy + fy * yd;
        return true;
    }

    // Mean and covariance Jacobian at p.
    bool project(const Vec3& p, double& u, double& v, std::array<Vec3, 2>& j) const {
        if (model == 0U) {
            u = fx * p[0] / p[2] + cx;
            v = fy * p[1] / p[2] + cy;
            const double tx = std::clamp(p[0] / p[2], static_cast<double>(lower_x), static_cast<double>(upper_x));
            const double ty = std::clamp(p[1] / p[2], static_cast<double>(lower_y), static_cast<double>(upper_y));
            j[0] = {fx / p[2], 0.0, -fx * tx / p[2]};
            j[1] = {0.0, fy / p[2], -fy * ty / p[2]};
            return true;
        }
        if (!pixel(p, u, v)) {
            return false;
        }
        const double h = 1e-6;
        for (int k = 0; k < 3; ++k) {
            Vec3 a = p;
            Vec3 b = p;
            a[k] += h;
            b[k] -= h;
            double ua = 0, va = 0, ub = 0, vb = 0;
            if (!pixel(a, ua, va) || !pixel(b, ub, vb)) {
                return false;
            }
            j[0][k] = (ua - ub) / (2 * h);
            j[1][k] = (va - vb) / (2 * h);
        }
        return true;
    }
};

// Rotation [row][column] of a quaternion (w, x, y, z), normalised.
std::array<Vec3, 3> rotation(const std::array<double, 4>& q_raw) {
    const double n = std::sqrt(q_raw[0] * q_raw[0] + q_raw[1] * q_raw[1] + q_raw[2] * q_raw[2] + q_raw[3] * q_raw[3]);
    const double w = q_raw[0] / n, x = q_raw[1] / n, y = q_raw[2] / n, z = q_raw[3] / n;
    return {Vec3{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
            Vec3{2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
            Vec3{2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
}

// Objective of one visible splat: the upstream gradients dotted with mean,
// conic and opacity, plus the depth-concentration term.
// blur: 0.3, or 0.1 with the anti-aliased projection, whose opacity
// compensation kappa enters as a constant (it is not differentiated).
double splatObjective(const HostCamera& cam, const std::array<double, 11>& x, const std::array<float, 10>& g,
                      std::uint32_t visible, bool& valid, double blur = 0.3, double kappa = 1.0,
                      double* kappa_out = nullptr) {
    const Vec3 position{x[0], x[1], x[2]};
    const Vec3 p = cam.toCamera(position);
    double u = 0.0, v = 0.0;
    std::array<Vec3, 2> j{};
    valid = cam.project(p, u, v, j);
    if (!valid) {
        return 0.0;
    }
    const auto r = rotation({x[3], x[4], x[5], x[6]});
    const Vec3 s{std::exp(x[7]), std::exp(x[8]), std::exp(x[9])};
    double m[3][3];
    for (int a = 0; a < 3; ++a) {
        for (int c = 0; c < 3; ++c) {
            double wr = 0.0;
            for (int k = 0; k < 3; ++k) {
                wr += cam.W(a, k) * r[k][c];
            }
            m[a][c] = wr * s[c];
        }
    }
    double t[2][3];
    for (int a = 0; a < 2; ++a) {
        for (int c = 0; c < 3; ++c) {
            t[a][c] = j[a][0] * m[0][c] + j[a][1] * m[1][c] + j[a][2] * m[2][c];
        }
    }
    const double xx = t[0][0] * t[0][0] + t[0][1] * t[0][1] + t[0][2] * t[0][2] + blur;
    const double xy = t[0][0] * t[1][0] + t[0][1] * t[1][1] + t[0][2] * t[1][2];
    const double yy = t[1][0] * t[1][0] + t[1][1] * t[1][1] + t[1][2] * t[1][2] + blur;
    const double det = xx * yy - xy * xy;
    if (kappa_out != nullptr) {
        *kappa_out = std::sqrt(std::max((xx - blur) * (yy - blur) - xy * xy, 0.0) / det);
    }
    const double opacity = kappa / (1.0 + std::exp(-x[10]));
    double value = g[0] * u + g[1] * v + g[2] * yy / det - g[3] * xy / det + g[4] * xx / det + g[8] * opacity;
    if (cam.depth_weight > 0.0F) {
        Vec3 axis{cam.W(2, 0), cam.W(2, 1), cam.W(2, 2)};
        if (cam.model >= 2U) {
            const Vec3 c = cam.centre();
            const Vec3 d{position[0] - c[0], position[1] - c[1], position[2] - c[2]};
            const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            axis = {d[0] / n, d[1] / n, d[2] / n};
        }
        double e = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double a = axis[0] * r[0][c] + axis[1] * r[1][c] + axis[2] * r[2][c];
            e += a * a * s[c] * s[c] / (cam.depth_scale * cam.depth_scale);
        }
        e -= static_cast<double>(cam.depth_target) * cam.depth_target;
        if (e > 0.0) {
            // Only the log-scale gradient of this term is formed (the axis
            // and rotation are held), so the test objective holds them too.
            value += 0.0 * e;
        }
    }
    return value;
}

// The depth-concentration log-scale gradient, by differences of the term
// with the axis and rotation held.
Vec3 depthScaleGradient(const HostCamera& cam, const std::array<double, 11>& x, std::uint32_t visible) {
    const auto r = rotation({x[3], x[4], x[5], x[6]});
    Vec3 axis{cam.W(2, 0), cam.W(2, 1), cam.W(2, 2)};
    if (cam.model >= 2U) {
        const Vec3 c = cam.centre();
        const Vec3 d{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        axis = {d[0] / n, d[1] / n, d[2] / n};
    }
    const auto term = [&](const Vec3& log_scale) {
        double e = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double a = axis[0] * r[0][c] + axis[1] * r[1][c] + axis[2] * r[2][c];
            e += a * a * std::exp(2 * log_scale[c]) / (cam.depth_scale * cam.depth_scale);
        }
        e -= static_cast<double>(cam.depth_target) * cam.depth_target;
        return e > 0.0 ? cam.depth_weight / visible * std::log(1.0 + e) : 0.0;
    };
    Vec3 grad{};
    for (int c = 0; c < 3; ++c) {
        Vec3 a{x[7], x[8], x[9]};
        Vec3 b = a;
        a[c] += 1e-5;
        b[c] -= 1e-5;
        grad[c] = (term(a) - term(b)) / 2e-5;
    }
    return grad;
}

std::array<float, 9> rotationColumns(double yaw, double pitch) {
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    // R = Rx(pitch) Ry(yaw), column-major.
    const double r[3][3] = {{cy, 0, sy}, {sp * sy, cp, -sp * cy}, {-cp * sy, sp, cp * cy}};
    std::array<float, 9> w{};
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            w[3 * c + row] = static_cast<float>(r[row][c]);
        }
    }
    return w;
}

struct ProjectionSetup {
    HostCamera cam;
    std::vector<float> transforms;
    std::vector<float> logits;
    std::vector<std::uint32_t> gids;
    std::vector<float> combined;
    std::uint32_t rows = 30;
    std::uint32_t visible = 24;
};

ProjectionSetup makeSetup(std::uint32_t model, std::uint32_t seed) {
    ProjectionSetup s;
    s.cam.model = model;
    s.cam.w = rotationColumns(0.3, -0.2);
    s.cam.t = {0.2F, -0.1F, 0.5F};
    if (model != 0U) {
        s.cam.distortion = {-0.08F, 0.02F, 0.004F, 0.001F, 0.002F, -0.003F, 0.01F, 0.002F, 0.4F, 0.0F};
    }
    s.cam.depth_weight = 0.3F;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Points in front of the camera, some at wide angles (beyond the
    // pinhole clamps, and behind the fisheye's side for models 2 and 3).
    for (std::uint32_t r = 0; r < s.rows; ++r) {
        Vec3 pc{1.2 * u(rng), 1.0 * u(rng), 3.0 + u(rng)};
        if (r % 5U == 1U) {
            pc[0] = 2.5 * pc[2];  // wide: clamped pinhole, refused frame model
        }
        if (r % 11U == 4U && model >= 2U) {
            pc = {2.0, 0.5, -0.6};  // behind, off-axis: still seen by a fisheye
        }
        // World point from camera point: x = W^T (pc - t).
        Vec3 world{};
        for (int k = 0; k < 3; ++k) {
            world[k] = s.cam.W(0, k) * (pc[0] - s.cam.t[0]) + s.cam.W(1, k) * (pc[1] - s.cam.t[1]) +
                       s.cam.W(2, k) * (pc[2] - s.cam.t[2]);
        }
        const std::array<double, 4> q{1.0 + 0.5 * u(rng), 0.6 * u(rng), 0.6 * u(rng), 0.6 * u(rng)};
        const Vec3 log_scale{-2.0 + 0.5 * u(rng), -1.5 + 0.5 * u(rng), -2.5 + 0.5 * u(rng)};
        for (double v : world) s.transforms.push_back(static_cast<float>(v));
        for (double v : q) s.transforms.push_back(static_cast<float>(v));
        for (double v : log_scale) s.transforms.push_back(static_cast<float>(v));
        s.logits.push_back(static_cast<float>(1.5 * u(rng)));
    }
    for (std::uint32_t i = 0; i < s.visible; ++i) {
        s.gids.push_back((i * 7U + 3U) % s.rows);
    }
    for (std::uint32_t i = 0; i < s.visible; ++i) {
        for (int k = 0; k < 10; ++k) {
            s.combined.push_back(static_cast<float>(k == 9 ? 2.0 + u(rng) : u(rng)));
        }
    }
    // One visible splat with all-zero gradients.
    std::fill(s.combined.begin() + 10 * 5, s.combined.begin() + 10 * 6, 0.0F);
    return s;
}

vk::RenderUniforms uniformsOf(const HostCamera& cam, std::uint32_t degree) {
    vk::RenderUniforms un{};
    const auto put = [&](int word, float v) { un.data[word] = std::bit_cast<std::uint32_t>(v); };
    for (int k = 0; k < 9; ++k) put(k, cam.w[k]);
    for (int k = 0; k < 3; ++k) put(9 + k, cam.t[k]);
    put(13, cam.fx);
    put(14, cam.fy);
    put(15, cam.cx);
    put(16, cam.cy);
    put(17, cam.upper_x);
    put(18, cam.upper_y);
    put(19, cam.lower_x);
    put(20, cam.lower_y);
    const Vec3 c = cam.centre();
    for (int k = 0; k < 3; ++k) put(21 + k, static_cast<float>(c[k]));
    un.data[24] = degree;
    return un;
}

std::vector<std::uint32_t> cameraWords(const HostCamera& cam) {
    std::vector<std::uint32_t> words(15, 0U);
    words[0] = cam.model;
    for (int k = 0; k < 9; ++k) words[1 + k] = std::bit_cast<std::uint32_t>(cam.distortion[k]);
    words[10] = std::bit_cast<std::uint32_t>(cam.depth_weight);
    words[11] = std::bit_cast<std::uint32_t>(cam.depth_scale);
    words[12] = std::bit_cast<std::uint32_t>(cam.depth_target);
    words[13] = cam.depth_weight > 0.0F ? 1U : 0U;
    return words;
}

double shBasis(int k, const Vec3& d) {
    const double x = d[0], y = d[1], z = d[2];
    const double table[16] = {0.282094806432724,
                              -0.48860248923301697 * y,
                              0.48860248923301697 * z,
                              -0.48860248923301697 * x,
                              0.5462742447853088 * 2 * x * y,
                              -1.0925484895706177 * z * y,
                              0.946174681186676 * z * z - 0.31539157032966614,
                              -1.0925484895706177 * z * x,
                              0.5462742447853088 * (x * x - y * y),
                              -0.5900436043739319 * (x * 2 * x * y + y * (x * x - y * y)),
                              1.4453057050704956 * z * 2 * x * y,
                              (0.4570457935333252 - 2.285228967666626 * z * z) * y,
                              z * (1.8658816814422607 * z * z - 1.1195290088653564),
                              (0.4570457935333252 - 2.285228967666626 * z * z) * x,
                              1.4453057050704956 * z * (x * x - y * y),
                              -0.5900436043739319 * (x * (x * x - y * y) - y * 2 * x * y)};
    return table[k];
}

using ProjectBackwardKernel = TrainerVulkanKernelTest;

TEST_F(ProjectBackwardKernel, GradientsMatchFiniteDifferencesForEveryCameraModel) {
    for (const std::uint32_t variant : {0U, 1U, 2U, 3U, 4U}) {
        // Variant 4: the plain pinhole with the anti-aliased projection.
        const std::uint32_t model = variant == 4U ? 0U : variant;
        const bool antialiased = variant == 4U;
        const double blur = antialiased ? 0.1 : 0.3;
        SCOPED_TRACE(variant);
        const ProjectionSetup s = makeSetup(model, 31 + variant);
        const std::uint32_t degree = 2;
        const std::uint32_t count = 9;
        auto transform_grad = upload(std::vector<float>(s.rows * 10U, 0.0F));
        auto sh_grad = upload(std::vector<float>(s.rows * count * 3U, 0.0F));
        auto opacity_grad = upload(std::vector<float>(s.rows, 0.0F));
        auto densification = upload(std::vector<float>(s.rows, 0.0F));
        vk::projectBackward(upload(s.transforms), upload(s.logits), upload(s.gids), upload(s.combined), transform_grad,
                            sh_grad, opacity_grad, densification, upload(cameraWords(s.cam)),
                            [&] {
                                vk::RenderUniforms un = uniformsOf(s.cam, degree);
                                un.data[26] = antialiased ? 1U : 0U;
                                return un;
                            }(),
                            s.visible, 0, 0, false);
        const std::vector<float> got_t = download(transform_grad, s.rows * 10U);
        const std::vector<float> got_sh = download(sh_grad, s.rows * count * 3U);
        const std::vector<float> got_o = download(opacity_grad, s.rows);
        const std::vector<float> got_d = download(densification, s.rows);
        std::vector<bool> seen(s.rows, false);
        int checked = 0;
        for (std::uint32_t i = 0; i < s.visible; ++i) {
            const std::uint32_t r = s.gids[i];
            seen[r] = true;
            std::array<float, 10> g{};
            std::copy_n(s.combined.begin() + 10 * i, 10, g.begin());
            std::array<double, 11> x{};
            for (int k = 0; k < 10; ++k) x[k] = s.transforms[10U * r + k];
            x[10] = s.logits[r];
            bool valid = false;
            double kappa = 1.0;
            splatObjective(s.cam, x, g, s.visible, valid, blur, 1.0, &kappa);
            if (!antialiased) {
                kappa = 1.0;
            }
            const bool zero = i == 5U;
            // SH: Y_k of the view direction times the colour gradient.
            const Vec3 c = s.cam.centre();
            Vec3 d{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
            const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            d = {d[0] / n, d[1] / n, d[2] / n};
            for (std::uint32_t k = 0; k < count; ++k) {
                for (int ch = 0; ch < 3; ++ch) {
                    EXPECT_NEAR(got_sh[r * count * 3U + 3U * k + ch], shBasis(k, d) * g[5 + ch], 1e-5)
                        << "row " << r << " k " << k;
                }
            }
            if (!valid || zero) {
                if (!zero) {
                    EXPECT_EQ(got_o[r], 0.0F) << "refused point " << r;
                    EXPECT_EQ(got_d[r], 0.0F);
                    for (int k = 0; k < 10; ++k) EXPECT_EQ(got_t[10U * r + k], 0.0F);
                }
                continue;
            }
            ++checked;
            EXPECT_NEAR(got_d[r], g[9], 1e-6);
            const Vec3 depth = depthScaleGradient(s.cam, x, s.visible);
            for (int k = 0; k < 11; ++k) {
                const double h = k < 3 ? 1e-5 : 1e-5;
                std::array<double, 11> plus = x;
                std::array<double, 11> minus = x;
                plus[k] += h;
                minus[k] -= h;
                bool vp = false, vm = false;
                double numeric = (splatObjective(s.cam, plus, g, s.visible, vp, blur, kappa) -
                                  splatObjective(s.cam, minus, g, s.visible, vm, blur, kappa)) /
                                 (2 * h);
                if (k >= 7 && k <= 9) {
                    numeric += depth[k - 7];
                }
                const float got = k == 10 ? got_o[r] : got_t[10U * r + k];
                EXPECT_NEAR(got, numeric, 2e-3 * std::max(1.0, std::abs(numeric))) << "row " << r << " lane " << k;
            }
        }
        EXPECT_GT(checked, 12);
        for (std::uint32_t r = 0; r < s.rows; ++r) {
            if (!seen[r]) {
                EXPECT_EQ(got_o[r], 0.0F);
            }
        }
    }
}

TEST_F(ProjectBackwardKernel, RowRangeAndFactorizedLayout) {
    ProjectionSetup s = makeSetup(0, 5);
    s.cam.depth_weight = 0.0F;  // so that a row with all-zero gradients is left alone
    const std::uint32_t degree = 3;
    const std::uint32_t count = 16;
    const std::uint32_t begin = 8;
    const std::uint32_t end = 20;
    const std::uint32_t rows = end - begin;
    auto transform_grad = upload(std::vector<float>(rows * 10U, 0.0F));
    auto sh_grad = upload(std::vector<float>(rows * (count + 2U), -1.0F));
    auto opacity_grad = upload(std::vector<float>(rows, 0.0F));
    auto densification = upload(std::vector<float>(rows, 0.0F));
    vk::projectBackward(upload(s.transforms), upload(s.logits), upload(s.gids), upload(s.combined), transform_grad,
                        sh_grad, opacity_grad, densification, upload(cameraWords(s.cam)), uniformsOf(s.cam, degree),
                        s.visible, begin, end, true);
    const std::vector<float> got_sh = download(sh_grad, rows * (count + 2U));
    const std::vector<float> got_d = download(densification, rows);
    std::vector<bool> touched(rows, false);
    for (std::uint32_t i = 0; i < s.visible; ++i) {
        const std::uint32_t r = s.gids[i];
        if (r < begin || r >= end || i == 5U) {
            continue;
        }
        const std::uint32_t o = r - begin;
        touched[o] = true;
        const Vec3 c = s.cam.centre();
        Vec3 d{s.transforms[10U * r] - c[0], s.transforms[10U * r + 1U] - c[1], s.transforms[10U * r + 2U] - c[2]};
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        d = {d[0] / n, d[1] / n, d[2] / n};
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(got_sh[o * (count + 2U) + ch], -1.0F + s.combined[10U * i + 5U + ch], 1e-6);
        }
        for (std::uint32_t k = 1; k < count; ++k) {
            EXPECT_NEAR(got_sh[o * (count + 2U) + 2U + k], shBasis(static_cast<int>(k), d), 1e-5);
        }
        EXPECT_NEAR(got_d[o], s.combined[10U * i + 9U], 1e-6);
    }
    for (std::uint32_t o = 0; o < rows; ++o) {
        if (!touched[o]) {
            for (std::uint32_t k = 0; k < count + 2U; ++k) {
                EXPECT_EQ(got_sh[o * (count + 2U) + k], -1.0F) << o << " " << k;
            }
            EXPECT_EQ(got_d[o], 0.0F) << o;
        }
    }
    // The all-zero visible splat lies in the range.
    ASSERT_GE(s.gids[5], begin);
    ASSERT_LT(s.gids[5], end);
    // The factorized layout needs a non-empty range that fits the buffer.
    EXPECT_EQ(test_support::failedCondition([&] {
                  vk::projectBackward(upload(s.transforms), upload(s.logits), upload(s.gids), upload(s.combined),
                                      transform_grad, sh_grad, opacity_grad, densification, upload(cameraWords(s.cam)),
                                      uniformsOf(s.cam, degree), s.visible, begin, begin, true);
              }).substr(0, 16),
              "degree <= 3U && ");
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test
