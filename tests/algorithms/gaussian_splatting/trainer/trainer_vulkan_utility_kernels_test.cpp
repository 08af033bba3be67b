// The trainer's Vulkan utility programs against plain host references:
// target packing, quaternion normalisation, zero/fill over a folded grid of
// more than 65,535 groups, RGBA to RGB, and the four-pass GMSD term (its
// statistics against the host formula and its gradient against finite
// differences of the deviation).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "base/gpu/libgpu/device_buffer_readback.h"
#include "support/runtime_check_condition.h"
#include "trainer_vulkan_kernel_fixture.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test {
namespace {

namespace vk = trainer::vk;

using UtilityKernels = TrainerVulkanKernelTest;

TEST_F(UtilityKernels, PackTargetQuaternionsAndConversionsMatchTheHost) {
    // Packing, for 3 and 4 channels on a 7 x 5 image (35 pixels).
    for (const std::uint32_t channels : {3U, 4U}) {
        SCOPED_TRACE(channels);
        std::vector<std::uint8_t> bytes(35U * channels);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>((i * 37U + 11U) % 256U);
        }
        const auto source = uploadBytes(bytes);
        vk::U32Buffer packed(35);
        vk::packTrainingTarget(source, packed, 7, 5, channels);
        const std::vector<std::uint32_t> got = download(packed, 35);
        for (std::uint32_t i = 0; i < 35U; ++i) {
            const std::uint8_t* px = bytes.data() + i * channels;
            const std::uint32_t a = channels == 3U ? 255U : px[3];
            ASSERT_EQ(got[i], px[0] | (px[1] << 8) | (px[2] << 16) | (a << 24)) << i;
        }
    }

    // Quaternions: plain, zero, NaN and infinite rows; other lanes untouched.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::array<float, 4>> quaternions = {
        {2.0F, 0.0F, 0.0F, 0.0F}, {1.0F, 2.0F, -2.0F, 4.0F}, {0.0F, 0.0F, 0.0F, 0.0F},
        {nan, 1.0F, 0.0F, 0.0F},  {inf, 0.0F, 0.0F, 0.0F},   {1.0e-30F, 0.0F, 0.0F, 0.0F}};
    const auto rows = static_cast<std::uint32_t>(quaternions.size());
    std::vector<float> transforms(10U * rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (int k = 0; k < 10; ++k) {
            transforms[10U * r + k] = static_cast<float>(r * 10 + k);
        }
        for (int k = 0; k < 4; ++k) {
            transforms[10U * r + 3U + k] = quaternions[r][k];
        }
    }
    auto device_transforms = upload(transforms);
    vk::normalizeQuaternions(device_transforms, rows);
    const std::vector<float> normalised = download(device_transforms, transforms.size());
    for (std::uint32_t r = 0; r < rows; ++r) {
        const float* in = transforms.data() + 10U * r;
        const float* out = normalised.data() + 10U * r;
        const float inv = 1.0F / std::sqrt(in[3] * in[3] + in[4] * in[4] + in[5] * in[5] + in[6] * in[6]);
        const bool changes = std::isfinite(inv) && inv > 0.0F;
        for (int k = 0; k < 10; ++k) {
            const float expected = (changes && k >= 3 && k <= 6) ? in[k] * inv : in[k];
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(out[k])) << r << " " << k;
            } else if (std::isinf(expected)) {
                EXPECT_EQ(out[k], expected) << r << " " << k;
            } else {
                EXPECT_NEAR(out[k], expected, 1e-6F * std::max(1.0F, std::abs(expected))) << r << " " << k;
            }
        }
    }

    // RGBA to RGB.
    std::vector<float> rgba(4U * 300U);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<float>(i) * 0.5F;
    }
    const auto device_rgba = upload(rgba);
    vk::F32Buffer rgb(3U * 300U);
    vk::rgbaToRgb(device_rgba, rgb, 300);
    const std::vector<float> got_rgb = download(rgb, 900);
    for (std::size_t i = 0; i < 300U; ++i) {
        for (std::size_t c = 0; c < 3U; ++c) {
            ASSERT_EQ(got_rgb[3U * i + c], rgba[4U * i + c]);
        }
    }
}

TEST_F(UtilityKernels, FillAndZeroCoverTheSecondRowOfAFoldedGrid) {
    // 65,535 x 256 + 1 items: the grid folds into two rows of groups, and the
    // invocations of the second row must reach the last item only.
    const std::uint32_t n = 65535U * 256U + 1U;
    vk::F32Buffer values(n + 1U);
    vk::zeroFloatBuffer(values, n + 1U);
    vk::fillFloatBuffer(values, n, 3.5F);
    vk::fillFloatBuffer(values, 0, -1.0F);  // a count of zero launches nothing
    float tail[3] = {};
    values.readN(tail, 3, n - 2U);
    EXPECT_EQ(tail[0], 3.5F);
    EXPECT_EQ(tail[1], 3.5F);
    EXPECT_EQ(tail[2], 0.0F);
    float head = 0.0F;
    values.readN(&head, 1);
    EXPECT_EQ(head, 3.5F);

    // Read-back into a host vector: the first values, or all for a count of 0.
    vk::F32Buffer small(5);
    vk::fillFloatBuffer(small, 5, 1.25F);
    vk::fillFloatBuffer(small, 2, -2.0F);
    EXPECT_EQ(gpu::readDeviceBufferToVector(small, 3), (std::vector<float>{-2.0F, -2.0F, 1.25F}));
    EXPECT_EQ(gpu::readDeviceBufferToVector(small, 0), (std::vector<float>{-2.0F, -2.0F, 1.25F, 1.25F, 1.25F}));
    EXPECT_EQ(test_support::failedCondition([&] { gpu::readDeviceBufferToVector(small, 6); }),
              "values <= buffer.number()");
}

TEST_F(UtilityKernels, DispatchNeedsAVulkanContextOnTheThread) {
    vk::F32Buffer values(4);
    gpu::Context::clearActive();
    EXPECT_EQ(test_support::failedCondition([&] { vk::zeroFloatBuffer(values, 4); }),
              "context.type() == gpu::Context::TypeVulkan");
    // The buffer is released on its own context.
    avk2::acquireSharedVulkanContext();
}

// Host GMSD, in double: the statistics and the deviation of a prediction.
struct GmsdHost {
    double mean = 0.0;
    double deviation = 0.0;
    double weight_sum = 0.0;
};

GmsdHost gmsdHost(const std::vector<float>& pred, const std::vector<std::uint32_t>& target, int w, int h,
                  int channels, bool alpha_weight) {
    const auto luma = [](double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; };
    const auto lp = [&](int x, int y) {
        const float* px = pred.data() + (static_cast<std::size_t>(y) * w + x) * channels;
        return luma(px[0], px[1], px[2]);
    };
    const auto lt = [&](int x, int y) {
        const std::uint32_t t = target[static_cast<std::size_t>(y) * w + x];
        return luma(t & 0xFFU, (t >> 8) & 0xFFU, (t >> 16) & 0xFFU) / 255.0;
    };
    double s1 = 0.0;
    double s2 = 0.0;
    double sw = 0.0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double gpx = 0, gpy = 0, gtx = 0, gty = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = std::clamp(x + dx, 0, w - 1);
                    const int yy = std::clamp(y + dy, 0, h - 1);
                    gpx += dx * lp(xx, yy) / 3.0;
                    gpy += dy * lp(xx, yy) / 3.0;
                    gtx += dx * lt(xx, yy) / 3.0;
                    gty += dy * lt(xx, yy) / 3.0;
                }
            }
            const double mp = std::hypot(gpx, gpy);
            const double mt = std::hypot(gtx, gty);
            const double gms = (2 * mp * mt + 0.0026) / (mp * mp + mt * mt + 0.0026);
            const double wt =
                alpha_weight ? (target[static_cast<std::size_t>(y) * w + x] >> 24) / 255.0 : 1.0;
            s1 += wt * gms;
            s2 += wt * gms * gms;
            sw += wt;
        }
    }
    GmsdHost out;
    out.weight_sum = sw;
    out.mean = sw > 0 ? s1 / sw : 0.0;
    out.deviation = std::sqrt(std::max(0.0, (sw > 0 ? s2 / sw : 0.0) - out.mean * out.mean) + 1e-12);
    return out;
}

TEST_F(UtilityKernels, GmsdStatisticsAndGradientMatchTheHost) {
    const int w = 21;
    const int h = 18;
    const int channels = 4;
    const std::uint32_t count = w * h;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.05F, 0.95F);
    for (const bool alpha_weight : {false, true}) {
        SCOPED_TRACE(alpha_weight);
        std::vector<float> pred(count * channels);
        for (float& v : pred) {
            v = unit(rng);
        }
        std::vector<std::uint32_t> target(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t a = alpha_weight ? (i % 5U == 0U ? 0U : 60U + (i * 13U) % 196U) : 255U;
            target[i] = (rng() & 0xFFU) | ((rng() & 0xFFU) << 8) | ((rng() & 0xFFU) << 16) | (a << 24);
        }
        const float weight = 0.7F;
        const std::uint32_t groups = (count + 255U) / 256U;
        const auto d_pred = upload(pred);
        const auto d_target = upload(target);
        vk::F32Buffer features(count * 5U);
        vk::F32Buffer partial(groups * 3U);
        vk::F32Buffer stats(3);
        // The gradient is added to what the buffer holds.
        std::vector<float> base(count * channels, 0.25F);
        auto d_grad = upload(base);
        vk::addGmsdLossGradient(d_pred, d_target, features, partial, stats, d_grad, weight, w, h, channels,
                                alpha_weight);
        const std::vector<float> got_stats = download(stats, 3);
        const std::vector<float> grad = download(d_grad, count * channels);
        const GmsdHost host = gmsdHost(pred, target, w, h, channels, alpha_weight);
        EXPECT_NEAR(got_stats[0], host.mean, 1e-5);
        EXPECT_NEAR(got_stats[1], host.deviation, 1e-5);
        EXPECT_NEAR(got_stats[2], host.weight_sum, 1e-3);

        // Finite differences of weight x deviation at interior pixels (no
        // clamped neighbourhood is involved there).
        const double step = 1e-3;
        for (const std::array<int, 3> probe : {std::array<int, 3>{5, 4, 0}, std::array<int, 3>{10, 9, 1},
                                               std::array<int, 3>{15, 12, 2}, std::array<int, 3>{8, 14, 0}}) {
            const std::size_t index = (static_cast<std::size_t>(probe[1]) * w + probe[0]) * channels + probe[2];
            std::vector<float> plus = pred;
            std::vector<float> minus = pred;
            plus[index] += static_cast<float>(step);
            minus[index] -= static_cast<float>(step);
            const double numeric = weight *
                                   (gmsdHost(plus, target, w, h, channels, alpha_weight).deviation -
                                    gmsdHost(minus, target, w, h, channels, alpha_weight).deviation) /
                                   (2.0 * step);
            EXPECT_NEAR(grad[index] - 0.25F, numeric, 2e-4 + 0.02 * std::abs(numeric))
                << probe[0] << "," << probe[1] << " c" << probe[2];
        }
        // Alpha lanes are never written.
        EXPECT_EQ(grad[3], 0.25F);
    }
}

TEST_F(UtilityKernels, GmsdOfASinglePixelAddsNothing) {
    const auto d_pred = upload(std::vector<float>{0.2F, 0.4F, 0.6F});
    const auto d_target = upload(std::vector<std::uint32_t>{0xFF102030U});
    vk::F32Buffer features(5);
    vk::F32Buffer partial(3);
    vk::F32Buffer stats(3);
    auto d_grad = upload(std::vector<float>{1.0F, 2.0F, 3.0F});
    vk::addGmsdLossGradient(d_pred, d_target, features, partial, stats, d_grad, 1.0F, 1, 1, 3, false);
    EXPECT_EQ(download(d_grad, 3), (std::vector<float>{1.0F, 2.0F, 3.0F}));
    const std::vector<float> got_stats = download(stats, 3);
    EXPECT_FLOAT_EQ(got_stats[0], 1.0F);
    EXPECT_FLOAT_EQ(got_stats[1], 1e-6F);
    EXPECT_EQ(test_support::failedCondition([&] {
                  vk::addGmsdLossGradient(d_pred, d_target, features, partial, stats, d_grad, 1.0F, 0, 1, 3, false);
              }).substr(0, 35),
              "width > 0U && height > 0U && count6");
}

TEST_F(UtilityKernels, NeedleShrinkPullsOnlyTheLongestAxisBeyondTheThreshold) {
    struct Row {
        std::array<float, 3> log_scales;
        int longest;  // -1: no gradient
    };
    const Row rows[] = {
        {{0.0F, -1.0F, -3.0F}, 0},   // gap 1 to the middle: beyond the threshold 0.5
        {{-1.0F, 0.5F, -0.8F}, 1},   // gap 1.3
        {{-2.0F, -1.9F, -0.2F}, 2},  // gap 1.7
        {{0.0F, -0.4F, -3.0F}, -1},  // gap 0.4: at or below the threshold
        {{1.0F, 1.0F, -2.0F}, -1},   // two equal longest axes: gap 0 to the middle
        {{2.0F, 2.0F, 2.0F}, -1},
    };
    const auto n = static_cast<std::uint32_t>(std::size(rows));
    std::vector<float> transforms(10U * n, 0.0F);
    for (std::uint32_t r = 0; r < n; ++r) {
        for (int k = 0; k < 3; ++k) {
            transforms[10U * r + 7U + k] = rows[r].log_scales[k];
        }
    }
    const float weight = 0.3F;
    const float threshold = 0.5F;
    auto gradients = upload(std::vector<float>(10U * n, 0.125F));
    vk::addGlobalNeedleShrinkGradient(upload(transforms), gradients, n, weight, threshold);
    vk::addGlobalNeedleShrinkGradient(upload(transforms), gradients, n, 0.0F, threshold);  // no weight: nothing
    const std::vector<float> got = download(gradients, 10U * n);
    for (std::uint32_t r = 0; r < n; ++r) {
        std::array<float, 3> sorted = rows[r].log_scales;
        std::sort(sorted.begin(), sorted.end());
        const float excess = sorted[2] - sorted[1] - threshold;
        for (int k = 0; k < 10; ++k) {
            const float expected =
                rows[r].longest >= 0 && k == 7 + rows[r].longest ? 0.125F + 2.0F * weight / static_cast<float>(n) * excess : 0.125F;
            EXPECT_FLOAT_EQ(got[10U * r + k], expected) << r << " " << k;
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test
