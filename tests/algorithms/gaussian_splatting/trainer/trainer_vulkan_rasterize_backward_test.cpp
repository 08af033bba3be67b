// The rasterise-backward program against a host front-to-back blender: the
// per-splat gradients of mean, conic, colour and opacity equal the finite
// differences of the host pixel objective (with each pixel's list of
// blended splats and clamps held at the rendered state, so the thresholds
// do not make the differences jump), the sensitivity and the densification
// statistic follow their per-pixel definitions, and switching parameter
// gradients off leaves v_combined alone.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/runtime_check_condition.h"
#include "trainer_vulkan_kernel_fixture.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test {
namespace {

namespace vk = trainer::vk;

using Record = std::array<double, 9>;  // mean x, y, conic a, b, c, opacity, r, g, b

struct Blend {
    std::size_t splat;
    bool clamped;
};

struct HostRaster {
    int width = 40;
    int height = 24;
    std::array<double, 3> background{0.1, 0.3, 0.2};
    std::vector<Record> splats;
    std::vector<std::array<double, 4>> gradient;  // per pixel, RGBA

    static double alphaOf(const Record& s, double sx, double sy, double& sigma, double& gauss) {
        const double dx = s[0] - sx;
        const double dy = s[1] - sy;
        sigma = 0.5 * s[2] * dx * dx + 0.5 * s[4] * dy * dy + s[3] * dx * dy;
        gauss = std::exp(-sigma);
        return s[5] * gauss;
    }

    // The splats a pixel blends, as the forward rasteriser decides.
    std::vector<Blend> blends(int x, int y) const {
        std::vector<Blend> list;
        double t = 1.0;
        for (std::size_t k = 0; k < splats.size(); ++k) {
            double sigma = 0.0;
            double gauss = 0.0;
            const double raw = alphaOf(splats[k], x + 0.5, y + 0.5, sigma, gauss);
            const double alpha = std::min(0.999, raw);
            if (sigma < 0.0 || alpha < 1.0 / 255.0) {
                continue;
            }
            const double next = t * (1.0 - alpha);
            if (next <= 1e-4) {
                break;
            }
            list.push_back({k, raw > 0.999});
            t = next;
        }
        return list;
    }

    // RGBA of a pixel over a fixed blend list; alpha_override replaces the
    // alpha of one splat.
    std::array<double, 4> shade(const std::vector<Record>& s, const std::vector<Blend>& list, int x, int y,
                                std::size_t override_splat = SIZE_MAX, double alpha_override = 0.0) const {
        double t = 1.0;
        std::array<double, 4> rgba{0.0, 0.0, 0.0, 0.0};
        for (const Blend& b : list) {
            double sigma = 0.0;
            double gauss = 0.0;
            double alpha = b.clamped ? 0.999 : alphaOf(s[b.splat], x + 0.5, y + 0.5, sigma, gauss);
            if (b.splat == override_splat) {
                alpha = alpha_override;
            }
            for (int c = 0; c < 3; ++c) {
                rgba[c] += t * alpha * std::max(s[b.splat][6 + c], 0.0);
            }
            t *= 1.0 - alpha;
        }
        for (int c = 0; c < 3; ++c) {
            rgba[c] += t * background[c];
        }
        rgba[3] = 1.0 - t;
        return rgba;
    }

    double pixelObjective(const std::vector<Record>& s, const std::vector<Blend>& list, int x, int y) const {
        const std::array<double, 4> rgba = shade(s, list, x, y);
        const std::array<double, 4>& g = gradient[static_cast<std::size_t>(y) * width + x];
        return g[0] * rgba[0] + g[1] * rgba[1] + g[2] * rgba[2] + g[3] * rgba[3];
    }
};

HostRaster makeRaster(std::uint32_t seed) {
    HostRaster raster;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int k = 0; k < 60; ++k) {
        const double sx = 1.5 + 4.0 * u(rng);
        const double sy = 1.5 + 4.0 * u(rng);
        const double rho = 0.6 * (u(rng) - 0.5);
        const double det = sx * sx * sy * sy * (1.0 - rho * rho);
        Record r{};
        r[0] = -3.0 + 46.0 * u(rng);
        r[1] = -3.0 + 30.0 * u(rng);
        r[2] = sy * sy / det;
        r[3] = -rho * sx * sy / det;
        r[4] = sx * sx / det;
        r[5] = k % 9 == 0 ? 0.9995 : 0.2 + 0.7 * u(rng);  // some splats clamp at their centre
        for (int c = 0; c < 3; ++c) {
            r[6 + c] = (k % 7 == 2 && c == 1) ? -0.4 : 0.1 + 0.8 * u(rng);
        }
        raster.splats.push_back(r);
    }
    raster.gradient.resize(static_cast<std::size_t>(raster.width) * raster.height);
    for (std::array<double, 4>& g : raster.gradient) {
        for (double& v : g) {
            v = 2.0 * u(rng) - 1.0;
        }
    }
    return raster;
}

struct DeviceRun {
    std::vector<float> combined;
    std::vector<float> sensitivity;
};

DeviceRun runDevice(const HostRaster& raster, bool parameter_gradients_off) {
    const auto n = static_cast<std::uint32_t>(raster.splats.size());
    const std::uint32_t tiles_x = (raster.width + 15) / 16;
    const std::uint32_t tiles = tiles_x * ((raster.height + 15) / 16);
    // Every splat is listed in every tile, in index order.
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> ranges;
    for (std::uint32_t t = 0; t < tiles; ++t) {
        ranges.push_back(static_cast<std::uint32_t>(ids.size()));
        for (std::uint32_t k = 0; k < n; ++k) {
            ids.push_back(k);
        }
        ranges.push_back(static_cast<std::uint32_t>(ids.size()));
    }
    std::vector<float> projected;
    for (const Record& r : raster.splats) {
        for (double v : r) {
            projected.push_back(static_cast<float>(v));
        }
    }
    std::vector<float> rendered;
    std::vector<float> gradient;
    for (int y = 0; y < raster.height; ++y) {
        for (int x = 0; x < raster.width; ++x) {
            const std::array<double, 4> rgba = raster.shade(raster.splats, raster.blends(x, y), x, y);
            for (int c = 0; c < 4; ++c) {
                rendered.push_back(static_cast<float>(rgba[c]));
                gradient.push_back(static_cast<float>(raster.gradient[static_cast<std::size_t>(y) * raster.width + x][c]));
            }
        }
    }
    auto combined = TrainerVulkanKernelTest::upload(std::vector<float>(10U * n, 0.0F));
    auto sensitivity = TrainerVulkanKernelTest::upload(std::vector<float>(n, 0.0F));
    vk::RasterizeBackwardSettings s;
    s.background = {static_cast<float>(raster.background[0]), static_cast<float>(raster.background[1]),
                    static_cast<float>(raster.background[2])};
    s.tile_count = tiles;
    s.width = raster.width;
    s.height = raster.height;
    s.gradient_channels = 4;
    s.parameter_gradients_off = parameter_gradients_off;
    vk::rasterizeBackward(TrainerVulkanKernelTest::upload(ids), TrainerVulkanKernelTest::upload(ranges),
                          TrainerVulkanKernelTest::upload(projected), TrainerVulkanKernelTest::upload(rendered),
                          TrainerVulkanKernelTest::upload(gradient), combined, &sensitivity, s);
    return {TrainerVulkanKernelTest::download(combined, 10U * n), TrainerVulkanKernelTest::download(sensitivity, n)};
}

using RasterizeBackwardKernel = TrainerVulkanKernelTest;

TEST_F(RasterizeBackwardKernel, GradientsMatchFiniteDifferencesOfTheBlend) {
    const HostRaster raster = makeRaster(4);
    const DeviceRun run = runDevice(raster, false);
    const std::size_t n = raster.splats.size();
    std::vector<std::array<double, 9>> numeric(n);
    std::vector<double> statistic(n, 0.0);
    std::vector<double> sensitivity(n, 0.0);
    const double h = 1e-5;
    for (int y = 0; y < raster.height; ++y) {
        for (int x = 0; x < raster.width; ++x) {
            const std::vector<Blend> list = raster.blends(x, y);
            const double alpha_out = raster.shade(raster.splats, list, x, y)[3];
            const std::array<double, 4>& g = raster.gradient[static_cast<std::size_t>(y) * raster.width + x];
            for (const Blend& b : list) {
                std::array<double, 9> pixel{};
                for (int f = 0; f < 9; ++f) {
                    std::vector<Record> plus = raster.splats;
                    std::vector<Record> minus = raster.splats;
                    plus[b.splat][f] += h;
                    minus[b.splat][f] -= h;
                    pixel[f] = (raster.pixelObjective(plus, list, x, y) - raster.pixelObjective(minus, list, x, y)) /
                               (2.0 * h);
                    numeric[b.splat][f] += pixel[f];
                }
                if (!b.clamped) {
                    statistic[b.splat] += std::hypot(pixel[0] * raster.width, pixel[1] * raster.height) /
                                          std::max(alpha_out, 1e-5);
                }
                // Sensitivity: (opacity x dL/dalpha)^2 with dL/dalpha by differences.
                double sigma = 0.0;
                double gauss = 0.0;
                const double alpha =
                    std::min(0.999, HostRaster::alphaOf(raster.splats[b.splat], x + 0.5, y + 0.5, sigma, gauss));
                const auto objective_at = [&](double a) {
                    const std::array<double, 4> rgba = raster.shade(raster.splats, list, x, y, b.splat, a);
                    return g[0] * rgba[0] + g[1] * rgba[1] + g[2] * rgba[2] + g[3] * rgba[3];
                };
                const double d_alpha = (objective_at(alpha + h) - objective_at(alpha - h)) / (2.0 * h);
                sensitivity[b.splat] += std::pow(raster.splats[b.splat][5] * d_alpha, 2.0);
            }
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        // v_combined slots: mean 0-1, conic 2-4, colour 5-7, opacity 8.
        constexpr int kSlotOfField[9] = {0, 1, 2, 3, 4, 8, 5, 6, 7};
        for (int f = 0; f < 9; ++f) {
            const double expected = numeric[k][f];
            EXPECT_NEAR(run.combined[10U * k + kSlotOfField[f]], expected, 2e-3 + 2e-3 * std::abs(expected))
                << "splat " << k << " field " << f;
        }
        EXPECT_NEAR(run.combined[10U * k + 9U], statistic[k], 2e-3 + 2e-3 * statistic[k]) << "statistic " << k;
        EXPECT_NEAR(run.sensitivity[k], sensitivity[k], 2e-3 + 2e-3 * sensitivity[k]) << "sensitivity " << k;
    }
}

TEST_F(RasterizeBackwardKernel, ParameterGradientsOffKeepsOnlyTheSensitivity) {
    const HostRaster raster = makeRaster(8);
    const DeviceRun run = runDevice(raster, true);
    for (float v : run.combined) {
        ASSERT_EQ(v, 0.0F);
    }
    double total = 0.0;
    for (float v : run.sensitivity) {
        total += v;
    }
    EXPECT_GT(total, 0.0);
}

TEST_F(RasterizeBackwardKernel, DilationAndRatioAreChecked) {
    vk::F32Buffer any(16);
    vk::U32Buffer words(16);
    vk::RasterizeBackwardSettings s;
    s.tile_count = 1;
    s.width = 4;
    s.height = 4;
    const std::string condition =
        "std::isfinite(appearance_threshold_ratio) && appearance_threshold_ratio > 0.0F && dilation >= 1U && "
        "dilation <= 16U && dilation_offset_x < dilation && dilation_offset_y < dilation";
    for (const auto& change : {+[](vk::RasterizeBackwardSettings& v) { v.appearance_threshold_ratio = 0.0F; },
                               +[](vk::RasterizeBackwardSettings& v) { v.dilation = 17; },
                               +[](vk::RasterizeBackwardSettings& v) { v.dilation_offset_x = 1; }}) {
        vk::RasterizeBackwardSettings bad = s;
        change(bad);
        EXPECT_EQ(test_support::failedCondition(
                      [&] { vk::rasterizeBackward(words, words, any, any, any, any, nullptr, bad); }),
                  condition);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test
