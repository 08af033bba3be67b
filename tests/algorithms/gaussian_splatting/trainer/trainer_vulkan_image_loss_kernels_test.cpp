// The image loss and photo-brightness programs against a plain host
// reference: the forward loss map (L1, SSIM, compositing, alpha weighting,
// frozen affine, alpha loss, objective rectangle, tile-row bands) value for
// value, the backward gradient against finite differences of the host
// objective (including the loss-centre and prediction rectangles), and the
// three brightness modes with their parameter gradient.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/runtime_check_condition.h"
#include "trainer_vulkan_kernel_fixture.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test {
namespace {

namespace vk = trainer::vk;

constexpr double kWindow[11] = {0.0010283803567290306, 0.007598758675158024, 0.036000773310661316,
                                0.1093606948852539,    0.21300554275512695,  0.2660117447376251,
                                0.21300554275512695,   0.1093606948852539,   0.036000773310661316,
                                0.007598758675158024,  0.0010283803567290306};

// Host loss of one view, in double.
struct HostLoss {
    const vk::ImageLossSettings& s;
    const std::vector<float>& pred;
    const std::vector<std::uint32_t>& target;

    int w() const { return static_cast<int>(s.width); }
    int h() const { return static_cast<int>(s.height); }
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w() && y < h(); }
    double alpha(int x, int y) const {
        return inside(x, y) ? (target[static_cast<std::size_t>(y) * w() + x] >> 24) / 255.0 : 0.0;
    }
    double t(int x, int y, int c) const {
        const std::uint32_t word = inside(x, y) ? target[static_cast<std::size_t>(y) * w() + x] : 0U;
        const double v = ((word >> (8 * c)) & 0xFFU) / 255.0;
        return s.composite_background ? v + (1.0 - (word >> 24) / 255.0) * s.background[c] : v;
    }
    double raw(int x, int y, int c) const {
        return pred[(static_cast<std::size_t>(y) * w() + x) * s.pred_channels + c];
    }
    double p(int x, int y, int c) const {
        if (!inside(x, y)) {
            return 0.0;
        }
        const double v = raw(x, y, c);
        return s.frozen_affine ? std::clamp(s.affine_multiplier * v + s.affine_offset, 0.0, 1.0) : v;
    }
    double ssim(int x, int y, int c) const {
        double mp = 0, epp = 0, mt = 0, ett = 0, ept = 0;
        for (int j = 0; j < 11; ++j) {
            for (int i = 0; i < 11; ++i) {
                const double wt = kWindow[i] * kWindow[j];
                const double pv = p(x + i - 5, y + j - 5, c);
                const double tv = t(x + i - 5, y + j - 5, c);
                mp += wt * pv;
                epp += wt * pv * pv;
                mt += wt * tv;
                ett += wt * tv * tv;
                ept += wt * pv * tv;
            }
        }
        const double sp = std::max(0.0, epp - mp * mp);
        const double st = std::max(0.0, ett - mt * mt);
        const double spt = ept - mp * mt;
        return std::clamp(((2 * mp * mt + 1e-4) * (2 * spt + 9e-4)) / ((mp * mp + mt * mt + 1e-4) * (sp + st + 9e-4)),
                          -1.0, 1.0);
    }
    double weightAt(int x, int y) const { return s.weight_by_target_alpha ? alpha(x, y) : 1.0; }
    // The forward map value (objective rectangle applied by the caller).
    double value(int x, int y, int c) const {
        if (c == 3) {
            return s.alpha_loss ? std::abs(raw(x, y, 3) - alpha(x, y)) * weightAt(x, y) : 0.0;
        }
        double v = s.l1_weight * std::abs(p(x, y, c) - t(x, y, c));
        if (s.ssim_weight != 0.0F) {
            v += s.ssim_weight * ssim(x, y, c);
        }
        return v * weightAt(x, y);
    }
};

bool inRect(int x, int y, const std::array<std::uint32_t, 4>& r, int w, int h) {
    const int ex = r[2] == 0U ? w : static_cast<int>(r[2]);
    const int ey = r[3] == 0U ? h : static_cast<int>(r[3]);
    return x >= static_cast<int>(r[0]) && y >= static_cast<int>(r[1]) && x < ex && y < ey;
}

struct Scene {
    std::vector<float> pred;
    std::vector<std::uint32_t> target;
};

// Predictions a clear step away from their targets (no L1 kink) and away
// from the affine clamps, for finite differences.
Scene makeScene(const vk::ImageLossSettings& s, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(60, 195);
    std::uniform_real_distribution<double> step(0.04, 0.12);
    const std::size_t n = static_cast<std::size_t>(s.width) * s.height;
    Scene scene;
    scene.pred.resize(n * s.pred_channels);
    scene.target.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t word = 0;
        const int a = (i % 7U == 3U) ? 0 : byte(rng) + 60;
        for (int c = 0; c < 3; ++c) {
            word |= static_cast<std::uint32_t>(byte(rng)) << (8 * c);
        }
        word |= static_cast<std::uint32_t>(std::min(a, 255)) << 24;
        scene.target[i] = word;
        for (int c = 0; c < static_cast<int>(s.pred_channels); ++c) {
            double tc = c < 3 ? ((word >> (8 * c)) & 0xFFU) / 255.0 : (word >> 24) / 255.0;
            if (c < 3 && s.composite_background) {
                tc += (1.0 - (word >> 24) / 255.0) * s.background[c];
            }
            double corrected = tc + ((rng() & 1U) ? step(rng) : -step(rng));
            corrected = std::clamp(corrected, 0.05, 0.95);
            if (c < 3 && s.frozen_affine) {
                corrected = (corrected - s.affine_offset) / s.affine_multiplier;
            }
            scene.pred[i * s.pred_channels + c] = static_cast<float>(corrected);
        }
    }
    return scene;
}

struct LossCase {
    const char* name;
    std::function<void(vk::ImageLossSettings&)> change;
};

std::vector<LossCase> lossCases() {
    return {
        {"l1 only", [](vk::ImageLossSettings&) {}},
        {"ssim", [](vk::ImageLossSettings& s) { s.ssim_weight = -0.2F; s.l1_weight = 0.8F; }},
        {"ssim composite alpha-weighted",
         [](vk::ImageLossSettings& s) {
             s.ssim_weight = -0.3F;
             s.composite_background = true;
             s.weight_by_target_alpha = true;
             s.background = {0.2F, 0.5F, 0.9F};
         }},
        {"ssim frozen affine",
         [](vk::ImageLossSettings& s) {
             s.ssim_weight = -0.25F;
             s.frozen_affine = true;
             s.affine_multiplier = 1.15F;
             s.affine_offset = -0.03F;
         }},
        {"alpha loss, four channels",
         [](vk::ImageLossSettings& s) {
             s.loss_channels = 4;
             s.alpha_loss = true;
             s.ssim_weight = 0.4F;
             s.weight_by_target_alpha = true;
         }},
        {"rectangles",
         [](vk::ImageLossSettings& s) {
             s.ssim_weight = -0.2F;
             s.objective_or_loss_center = {3, 2, 30, 19};
             s.prediction_rect = {6, 4, 27, 15};
         }},
    };
}

using ImageLossKernels = TrainerVulkanKernelTest;

TEST_F(ImageLossKernels, ForwardMapMatchesTheHost) {
    for (const LossCase& c : lossCases()) {
        SCOPED_TRACE(c.name);
        vk::ImageLossSettings s;
        s.width = 37;
        s.height = 21;
        c.change(s);
        const Scene scene = makeScene(s, 11);
        const auto d_pred = upload(scene.pred);
        const auto d_target = upload(scene.target);
        const std::size_t entries = static_cast<std::size_t>(s.width) * s.height * s.loss_channels;
        auto d_map = upload(std::vector<float>(entries, -7.0F));
        vk::imageLossForward(d_pred, d_target, d_map, s);
        const std::vector<float> map = download(d_map, entries);
        const HostLoss host{s, scene.pred, scene.target};
        for (int y = 0; y < static_cast<int>(s.height); ++y) {
            for (int x = 0; x < static_cast<int>(s.width); ++x) {
                for (int ch = 0; ch < static_cast<int>(s.loss_channels); ++ch) {
                    const double expected =
                        inRect(x, y, s.objective_or_loss_center, s.width, s.height) ? host.value(x, y, ch) : 0.0;
                    ASSERT_NEAR(map[(static_cast<std::size_t>(y) * s.width + x) * s.loss_channels + ch], expected,
                                2e-5)
                        << x << "," << y << " c" << ch;
                }
            }
        }
    }
}

TEST_F(ImageLossKernels, ForwardTileRowBandsWriteOnlyTheirRows) {
    vk::ImageLossSettings s;
    s.width = 20;
    s.height = 40;  // three tile rows
    s.ssim_weight = -0.2F;
    const Scene scene = makeScene(s, 5);
    const auto d_pred = upload(scene.pred);
    const auto d_target = upload(scene.target);
    const std::size_t entries = static_cast<std::size_t>(s.width) * s.height * 3U;
    auto d_map = upload(std::vector<float>(entries, -7.0F));
    s.begin_row = 1;
    s.end_row = 2;
    vk::imageLossForward(d_pred, d_target, d_map, s);
    s.begin_row = 0;
    s.end_row = 4;  // beyond the image: a silent no-op
    vk::imageLossForward(d_pred, d_target, d_map, s);
    const std::vector<float> map = download(d_map, entries);
    for (std::uint32_t y = 0; y < s.height; ++y) {
        const bool band = y >= 16U && y < 32U;
        EXPECT_EQ(map[static_cast<std::size_t>(y) * s.width * 3U] == -7.0F, !band) << y;
    }
}

TEST_F(ImageLossKernels, BackwardMatchesFiniteDifferencesOfTheHostObjective) {
    for (const LossCase& c : lossCases()) {
        SCOPED_TRACE(c.name);
        vk::ImageLossSettings s;
        s.width = 37;
        s.height = 21;
        c.change(s);
        Scene scene = makeScene(s, 23);
        const std::size_t pixels = static_cast<std::size_t>(s.width) * s.height;
        std::vector<float> dmap(pixels * s.loss_channels);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> upstream(0.2F, 1.0F);
        for (float& v : dmap) {
            v = upstream(rng);
        }
        const auto d_pred = upload(scene.pred);
        const auto d_target = upload(scene.target);
        const auto d_dmap = upload(dmap);
        auto d_grad = upload(std::vector<float>(pixels * s.pred_channels, -9.0F));
        vk::imageLossBackward(d_pred, d_target, d_dmap, d_grad, s);
        const std::vector<float> grad = download(d_grad, pixels * s.pred_channels);

        // Objective: every map entry times its upstream weight, the SSIM part
        // only where the loss centre holds.
        const auto objective = [&](const std::vector<float>& pred) {
            const HostLoss host{s, pred, scene.target};
            double total = 0.0;
            for (int y = 0; y < static_cast<int>(s.height); ++y) {
                for (int x = 0; x < static_cast<int>(s.width); ++x) {
                    const bool centre = inRect(x, y, s.objective_or_loss_center, s.width, s.height);
                    for (int ch = 0; ch < static_cast<int>(s.loss_channels); ++ch) {
                        double v = 0.0;
                        if (ch == 3) {
                            v = host.value(x, y, 3);
                        } else {
                            v = s.l1_weight * std::abs(host.p(x, y, ch) - host.t(x, y, ch));
                            if (s.ssim_weight != 0.0F && centre) {
                                v += s.ssim_weight * host.ssim(x, y, ch);
                            }
                            v *= host.weightAt(x, y);
                        }
                        total += dmap[(static_cast<std::size_t>(y) * s.width + x) * s.loss_channels + ch] * v;
                    }
                }
            }
            return total;
        };
        const std::array<int, 3> probes[] = {{0, 0, 0},  {5, 3, 1},   {16, 15, 2}, {36, 20, 0},
                                             {29, 18, 1}, {7, 14, 2},  {4, 10, 3},  {20, 2, 0}};
        for (const std::array<int, 3>& probe : probes) {
            const int x = probe[0];
            const int y = probe[1];
            const int ch = probe[2];
            if (ch >= static_cast<int>(s.pred_channels)) {
                continue;
            }
            const std::size_t index = (static_cast<std::size_t>(y) * s.width + x) * s.pred_channels + ch;
            const bool receives = inRect(x, y, s.prediction_rect, s.width, s.height);
            if (!receives || (ch == 3 && s.loss_channels < 4U)) {
                if (ch < 3 || s.loss_channels == 4U) {
                    EXPECT_EQ(grad[index], 0.0F) << x << "," << y << " c" << ch;
                }
                continue;
            }
            const float h = 1e-3F;
            std::vector<float> plus = scene.pred;
            std::vector<float> minus = scene.pred;
            plus[index] += h;
            minus[index] -= h;
            const double numeric = (objective(plus) - objective(minus)) / (static_cast<double>(plus[index]) - minus[index]);
            EXPECT_NEAR(grad[index], numeric, 3e-4 + 0.01 * std::abs(numeric)) << x << "," << y << " c" << ch;
        }
    }
}

TEST_F(ImageLossKernels, RectangleAndAffineChecksRefuseBadInput) {
    vk::ImageLossSettings s;
    s.width = 16;
    s.height = 16;
    const Scene scene = makeScene(s, 1);
    const auto d_pred = upload(scene.pred);
    const auto d_target = upload(scene.target);
    auto d_map = upload(std::vector<float>(16U * 16U * 4U));
    struct Case {
        const char* name;
        std::function<void(vk::ImageLossSettings&)> change;
        bool forward;
        std::string prefix;
    };
    const Case cases[] = {
        {"objective beyond width", [](vk::ImageLossSettings& s) { s.objective_or_loss_center = {0, 0, 17, 0}; },
         true, "objective[0] < objective[2]"},
        {"empty objective", [](vk::ImageLossSettings& s) { s.objective_or_loss_center = {4, 0, 4, 0}; }, true,
         "objective[0] < objective[2]"},
        {"prediction outside centre",
         [](vk::ImageLossSettings& s) {
             s.objective_or_loss_center = {2, 2, 10, 10};
             s.prediction_rect = {1, 2, 8, 8};
         },
         false, "centre[0] <= receive[0]"},
        {"affine multiplier 0",
         [](vk::ImageLossSettings& s) {
             s.frozen_affine = true;
             s.affine_multiplier = 0.0F;
         },
         true, "!s.frozen_affine ||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk::ImageLossSettings changed = s;
        c.change(changed);
        const std::string condition = test_support::failedCondition([&] {
            if (c.forward) {
                vk::imageLossForward(d_pred, d_target, d_map, changed);
            } else {
                vk::imageLossBackward(d_pred, d_target, d_map, d_map, changed);
            }
        });
        EXPECT_EQ(condition.substr(0, c.prefix.size()), c.prefix);
    }
}

TEST_F(ImageLossKernels, PhotoBrightnessModesMatchTheHost) {
    const std::uint32_t pixels = 700;  // three groups, the last one partial
    const float m = 1.3F;
    const float o = -0.1F;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (const std::uint32_t channels : {3U, 4U}) {
        SCOPED_TRACE(channels);
        std::vector<float> raw(pixels * channels);
        std::vector<float> gradient(pixels * channels);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = unit(rng);
            gradient[i] = unit(rng) - 0.5F;
        }
        const auto d_raw = upload(raw);
        vk::F32Buffer corrected(raw.size());
        vk::photoBrightnessForward(d_raw, corrected, pixels, channels, m, o);
        auto frozen = upload(gradient);
        vk::photoBrightnessBackwardFrozen(d_raw, frozen, pixels, channels, m, o);
        auto learnt = upload(gradient);
        auto parameters = upload(std::vector<float>{0.5F, -0.25F});
        vk::photoBrightnessBackward(d_raw, learnt, parameters, pixels, channels, m, o);
        const std::vector<float> got_corrected = download(corrected, raw.size());
        const std::vector<float> got_frozen = download(frozen, raw.size());
        const std::vector<float> got_learnt = download(learnt, raw.size());
        const std::vector<float> got_parameters = download(parameters, 2);
        double d_log_m = 0.5;
        double d_offset = -0.25;
        for (std::uint32_t i = 0; i < pixels; ++i) {
            for (std::uint32_t k = 0; k < channels; ++k) {
                const std::size_t e = i * channels + k;
                if (k == 3U) {
                    EXPECT_EQ(got_corrected[e], raw[e]);
                    EXPECT_EQ(got_frozen[e], 0.0F);
                    EXPECT_EQ(got_learnt[e], 0.0F);
                    continue;
                }
                const float z = m * raw[e] + o;
                const bool open = z > 0.0F && z < 1.0F;
                EXPECT_FLOAT_EQ(got_corrected[e], std::clamp(z, 0.0F, 1.0F));
                const float g = open ? gradient[e] : 0.0F;
                EXPECT_FLOAT_EQ(got_frozen[e], g * m);
                EXPECT_FLOAT_EQ(got_learnt[e], g * m);
                d_log_m += static_cast<double>(g) * m * raw[e];
                d_offset += g;
            }
        }
        EXPECT_NEAR(got_parameters[0], d_log_m, 1e-3);
        EXPECT_NEAR(got_parameters[1], d_offset, 1e-3);
    }
    const auto d_raw = upload(std::vector<float>(6, 0.5F));
    vk::F32Buffer out(6);
    EXPECT_EQ(test_support::failedCondition([&] { vk::photoBrightnessForward(d_raw, out, 2, 3, 0.0F, 0.0F); })
                  .substr(0, 17),
              "pixel_count > 0U ");
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test
