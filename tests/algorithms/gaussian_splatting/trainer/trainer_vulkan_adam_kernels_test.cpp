// The Adam programs against a plain host Adam: float moments for transforms
// and opacity (in place and into separate outputs), full and packed SH rows
// with one second moment per row and frozen coefficients, the bfloat16-moment
// program in its four kinds, the SH gradient precision round trip with its
// counters, and the zeroing of directional SH gradients.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"
#include "support/runtime_check_condition.h"
#include "trainer_vulkan_kernel_fixture.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test {
namespace {

namespace vk = trainer::vk;

constexpr float kY0 = 0.282094806432724F;

std::vector<float> randomValues(std::size_t n, std::uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) {
        x = d(rng);
    }
    return v;
}

void expectClose(float got, double expected, double relative, const std::string& where) {
    EXPECT_NEAR(got, expected, relative * std::max(1.0, std::abs(expected))) << where;
}

// One host Adam step of one value.
double hostStep(double x, double g, double& m, double& v, double f, const vk::AdamStep& s) {
    m = s.beta1 * m + (1.0 - s.beta1) * g;
    v = s.beta2 * v + (1.0 - s.beta2) * g * g;
    return x - f * (m * s.bias_correction1) / (std::sqrt(v * s.bias_correction2) + s.epsilon);
}

using AdamKernels = TrainerVulkanKernelTest;

TEST_F(AdamKernels, TransformsAndOpacityFollowTheHostStepInPlaceAndOutOfPlace) {
    const std::uint32_t rows = 300;
    const vk::AdamStep step = vk::adamStepAt(0.01F, 0.9F, 0.999F, 1e-8F, 3);
    const std::vector<float> x = randomValues(rows * 10U, 1, -1.0F, 1.0F);
    const std::vector<float> g = randomValues(rows * 10U, 2, -0.5F, 0.5F);
    const std::vector<float> m1 = randomValues(rows * 10U, 3, -0.1F, 0.1F);
    const std::vector<float> m2 = randomValues(rows * 10U, 4, 0.0F, 0.05F);
    const std::vector<float> scale = {1.0F, 2.0F, 3.0F, 0.5F, 0.5F, 0.5F, 0.5F, 4.0F, 5.0F, 0.0F};
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place);
        auto d_x = upload(x);
        auto d_m1 = upload(m1);
        auto d_m2 = upload(m2);
        const auto d_g = upload(g);
        const auto d_scale = upload(scale);
        vk::F32Buffer out_x(x.size());
        vk::F32Buffer out_m1(x.size());
        vk::F32Buffer out_m2(x.size());
        if (in_place) {
            vk::adamScaledUpdateTransforms(d_x, d_g, d_m1, d_m2, d_scale, d_x, d_m1, d_m2, step, rows, 10);
        } else {
            vk::adamScaledUpdateTransforms(d_x, d_g, d_m1, d_m2, d_scale, out_x, out_m1, out_m2, step, rows, 10);
        }
        const std::vector<float> got = download(in_place ? d_x : out_x, x.size());
        const std::vector<float> got_m1 = download(in_place ? d_m1 : out_m1, x.size());
        const std::vector<float> got_m2 = download(in_place ? d_m2 : out_m2, x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            double m = m1[i];
            double v = m2[i];
            const double expected = hostStep(x[i], g[i], m, v, step.lr * scale[i % 10U], step);
            expectClose(got[i], expected, 1e-5, "transform " + std::to_string(i));
            expectClose(got_m1[i], m, 1e-5, "m1 " + std::to_string(i));
            expectClose(got_m2[i], v, 1e-5, "m2 " + std::to_string(i));
        }
    }
    // Opacity works out its own bias corrections from t.
    auto d_x = upload(std::vector<float>(x.begin(), x.begin() + rows));
    auto d_m1 = upload(std::vector<float>(m1.begin(), m1.begin() + rows));
    auto d_m2 = upload(std::vector<float>(m2.begin(), m2.begin() + rows));
    const auto d_g = upload(std::vector<float>(g.begin(), g.begin() + rows));
    vk::adamScaledUpdateOpacity(d_x, d_g, d_m1, d_m2, d_x, d_m1, d_m2, 0.05F, 0.9F, 0.999F, 1e-8F, rows, 7);
    const std::vector<float> got = download(d_x, rows);
    const vk::AdamStep at7 = vk::adamStepAt(0.05F, 0.9F, 0.999F, 1e-8F, 7);
    for (std::uint32_t i = 0; i < rows; ++i) {
        double m = m1[i];
        double v = m2[i];
        expectClose(got[i], hostStep(x[i], g[i], m, v, 0.05, at7), 1e-5, "opacity " + std::to_string(i));
    }
}

// Host Adam of SH rows with one second moment per row. grad_at(row, j) gives
// the dense gradient.
template <typename GradAt>
void hostShRows(std::vector<double>& x, std::vector<double>& m1, std::vector<double>& m2, const GradAt& grad_at,
                const std::vector<float>& scale, const vk::AdamStep& s, std::uint32_t rows, std::uint32_t c,
                std::uint32_t contributing) {
    const std::uint32_t width = 3U * c;
    for (std::uint32_t r = 0; r < rows; ++r) {
        double sum = 0.0;
        for (std::uint32_t j = 0; j < contributing; ++j) {
            if (scale[j / 3U] != 0.0F) {
                sum += static_cast<double>(grad_at(r, j)) * grad_at(r, j);
            }
        }
        m2[r] = s.beta2 * m2[r] + (1.0 - s.beta2) * (sum / width);
        const double d = std::sqrt(m2[r] * s.bias_correction2) + s.epsilon;
        for (std::uint32_t j = 0; j < contributing; ++j) {
            const std::size_t e = static_cast<std::size_t>(r) * width + j;
            if (scale[j / 3U] == 0.0F) {
                continue;
            }
            m1[e] = s.beta1 * m1[e] + (1.0 - s.beta1) * grad_at(r, j);
            x[e] -= scale[j / 3U] * s.lr * (m1[e] * s.bias_correction1) / d;
        }
    }
}

TEST_F(AdamKernels, ShRowsShareOneSecondMomentAndKeepFrozenCoefficients) {
    const std::uint32_t rows = 37;  // five groups of 8 rows, the last partial
    const std::uint32_t c = 16;
    const std::uint32_t width = 3U * c;
    const vk::AdamStep step = vk::adamStepAt(0.0025F, 0.9F, 0.999F, 1e-15F, 2);
    std::vector<float> scale(c, 1.0F);
    scale[0] = 1.0F;
    scale[2] = 0.0F;  // frozen coefficient
    scale[15] = 0.05F;
    const std::vector<float> x = randomValues(rows * width, 5, -0.5F, 0.5F);
    const std::vector<float> g = randomValues(rows * width, 6, -0.2F, 0.2F);
    const std::vector<float> m1 = randomValues(rows * width, 7, -0.01F, 0.01F);
    const std::vector<float> m2 = randomValues(rows, 8, 0.0F, 0.01F);
    auto d_x = upload(x);
    auto d_m1 = upload(m1);
    auto d_m2 = upload(m2);
    vk::adamScaledUpdateSH(d_x, upload(g), d_m1, d_m2, upload(scale), d_x, d_m1, d_m2, step, rows, width);
    std::vector<double> hx(x.begin(), x.end());
    std::vector<double> hm1(m1.begin(), m1.end());
    std::vector<double> hm2(m2.begin(), m2.end());
    hostShRows(hx, hm1, hm2, [&](std::uint32_t r, std::uint32_t j) { return g[r * width + j]; }, scale, step, rows,
               c, width);
    const std::vector<float> got = download(d_x, x.size());
    const std::vector<float> got_m1 = download(d_m1, x.size());
    const std::vector<float> got_m2 = download(d_m2, rows);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if ((i % width) / 3U == 2U) {
            ASSERT_EQ(got[i], x[i]) << i;
            ASSERT_EQ(got_m1[i], m1[i]) << i;
        }
        expectClose(got[i], hx[i], 1e-5, "sh " + std::to_string(i));
        expectClose(got_m1[i], hm1[i], 1e-5, "m1 " + std::to_string(i));
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
        expectClose(got_m2[r], hm2[r], 1e-5, "m2 " + std::to_string(r));
    }
}

TEST_F(AdamKernels, PackedShRowsUpdateTheirHalvesInPlace) {
    const std::uint32_t rows = 21;
    for (const std::uint32_t c : {4U, 9U, 16U}) {
        for (const bool factorized : {false, true}) {
            SCOPED_TRACE(std::to_string(c) + (factorized ? " factorized" : " dense"));
            const std::uint32_t width = 3U * c;
            const std::uint32_t lanes = gaussianSplatPackedDirectionalShStorageLanes(c);
            const vk::AdamStep step = vk::adamStepAt(0.01F, 0.9F, 0.999F, 1e-15F, 4);
            std::vector<float> scale(c, 1.0F);
            scale[1] = 0.0F;  // coefficient 1 frozen: directional values 0..2
            const std::vector<float> full = randomValues(rows * width, 9, -0.5F, 0.5F);
            const std::vector<float> full_m1 = randomValues(rows * width, 10, -0.01F, 0.01F);
            const std::vector<float> m2 = randomValues(rows, 11, 0.0F, 0.01F);
            const std::size_t grad_width = factorized ? c + 2U : width;
            std::vector<float> grad = randomValues(rows * grad_width, 12, -0.3F, 0.3F);
            const auto dense_grad = [&](std::uint32_t r, std::uint32_t j) -> float {
                if (!factorized) {
                    return grad[r * width + j];
                }
                const float y = j < 3U ? kY0 : grad[r * (c + 2U) + 2U + j / 3U];
                return grad[r * (c + 2U) + j % 3U] * y;
            };
            const std::vector<float> packed = packDirectionalShRowsIntoFloatWords(full, rows, c, PackedShWordFormat::Fp16);
            const std::vector<float> packed_m1 =
                packDirectionalShRowsIntoFloatWords(full_m1, rows, c, PackedShWordFormat::Bf16);
            auto d_x = upload(packed);
            auto d_m1 = upload(packed_m1);
            auto d_m2 = upload(m2);
            vk::adamScaledUpdatePackedSh(d_x, upload(grad), d_m1, d_m2, upload(scale), step, rows, c, factorized);
            // Host: from the values the packed rows hold.
            const std::vector<float> start = unpackDirectionalShRowsFromFloatWords(packed, rows, c, PackedShWordFormat::Fp16);
            const std::vector<float> start_m1 =
                unpackDirectionalShRowsFromFloatWords(packed_m1, rows, c, PackedShWordFormat::Bf16);
            std::vector<double> hx(start.begin(), start.end());
            std::vector<double> hm1(start_m1.begin(), start_m1.end());
            std::vector<double> hm2(m2.begin(), m2.end());
            hostShRows(hx, hm1, hm2, dense_grad, scale, step, rows, c, width);
            const std::vector<float> got_packed = download(d_x, rows * lanes);
            const std::vector<float> got =
                unpackDirectionalShRowsFromFloatWords(got_packed, rows, c, PackedShWordFormat::Fp16);
            const std::vector<float> got_m1 = unpackDirectionalShRowsFromFloatWords(download(d_m1, rows * lanes), rows,
                                                                                     c, PackedShWordFormat::Bf16);
            for (std::size_t i = 0; i < got.size(); ++i) {
                const std::size_t j = i % width;
                if (j / 3U == 1U) {
                    ASSERT_EQ(got[i], start[i]) << i;  // frozen halves untouched
                    ASSERT_EQ(got_m1[i], start_m1[i]) << i;
                    continue;
                }
                // One half (or bfloat16) rounding of the stored value.
                const double tolerance = j < 3U ? 1e-6 : std::ldexp(1.0, -10);
                EXPECT_NEAR(got[i], hx[i], tolerance * std::max(1.0, std::abs(hx[i]))) << i;
                EXPECT_NEAR(got_m1[i], hm1[i], (j < 3U ? 1e-6 : std::ldexp(1.0, -7)) * std::abs(hm1[i]) + 1e-9)
                    << i;
            }
            // An unpaired last half stays zero.
            if ((3U * (c - 1U)) % 2U == 1U) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got_packed[lanes - 1U]) >> 16, 0U);
            }
            const std::vector<float> got_m2 = download(d_m2, rows);
            for (std::uint32_t r = 0; r < rows; ++r) {
                expectClose(got_m2[r], hm2[r], 1e-5, "m2");
            }
        }
    }
}

std::vector<std::uint32_t> bf16Words(const std::vector<float>& values) {
    std::vector<std::uint32_t> words((values.size() + 1U) / 2U, 0U);
    for (std::size_t i = 0; i < values.size(); ++i) {
        words[i / 2U] |= static_cast<std::uint32_t>(floatToBfloat16Bits(values[i])) << (16U * (i % 2U));
    }
    return words;
}

float bf16At(const std::vector<std::uint32_t>& words, std::size_t i) {
    return bfloat16BitsToFloat(static_cast<std::uint16_t>(words[i / 2U] >> (16U * (i % 2U))));
}

TEST_F(AdamKernels, AllBfloat16MomentKindsFollowTheHost) {
    const std::uint32_t rows = 45;
    const vk::AdamStep step = vk::adamStepAt(0.02F, 0.9F, 0.999F, 1e-8F, 5);
    // Transforms: f = scale per lane, lr not applied; a NaN gradient leaves
    // its first moment as the canonical NaN.
    std::vector<float> x = randomValues(rows * 10U, 13, -1.0F, 1.0F);
    std::vector<float> g = randomValues(rows * 10U, 14, -0.5F, 0.5F);
    g[17] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> m1 = randomValues(rows * 10U, 15, -0.05F, 0.05F);
    const std::vector<float> m2 = randomValues(rows * 10U, 16, 0.0F, 0.05F);
    const std::vector<float> scale = {0.1F, 0.2F, 0.3F, 0.01F, 0.01F, 0.01F, 0.01F, 0.05F, 0.05F, 0.05F};
    auto d_x = upload(x);
    auto d_m1 = upload(bf16Words(m1));
    auto d_m2 = upload(bf16Words(m2));
    vk::adamScaledUpdateTransformsAllBf16Moments(d_x, upload(g), d_m1, d_m2, upload(scale), step, rows);
    const std::vector<float> got = download(d_x, x.size());
    const std::vector<std::uint32_t> got_m1 = download(d_m1, (x.size() + 1U) / 2U);
    const std::vector<std::uint32_t> got_m2 = download(d_m2, (x.size() + 1U) / 2U);
    const std::vector<std::uint32_t> start_m1 = bf16Words(m1);
    const std::vector<std::uint32_t> start_m2 = bf16Words(m2);
    for (std::size_t i = 0; i < x.size(); ++i) {
        double m = bf16At(start_m1, i);
        double v = bf16At(start_m2, i);
        const double expected = hostStep(x[i], g[i], m, v, scale[i % 10U], step);
        if (i == 17U) {
            EXPECT_EQ(static_cast<std::uint16_t>(got_m1[i / 2U] >> 16), 0x7FC0U);
            EXPECT_TRUE(std::isnan(got[i]));
            continue;
        }
        expectClose(got[i], expected, 1e-5, "x " + std::to_string(i));
        EXPECT_EQ(floatToBfloat16Bits(bf16At(got_m1, i)), floatToBfloat16Bits(static_cast<float>(m))) << i;
        EXPECT_NEAR(bf16At(got_m2, i), v, std::ldexp(1.0, -7) * v + 1e-12) << i;
    }

    // Packed SH with DC-only gradients: only the DC values move; the row's
    // v still divides the DC squares by 3c.
    const std::uint32_t c = 4;
    const std::uint32_t width = 12;
    const std::vector<float> full = randomValues(rows * width, 17, -0.5F, 0.5F);
    const std::vector<float> packed = packDirectionalShRowsIntoFloatWords(full, rows, c, PackedShWordFormat::Fp16);
    const std::vector<float> dc_grad = randomValues(rows * 3U, 18, -0.3F, 0.3F);
    auto d_sh = upload(packed);
    auto d_sh_m1 = upload(std::vector<std::uint32_t>((rows * width + 1U) / 2U, 0U));
    auto d_sh_m2 = upload(std::vector<std::uint32_t>((rows + 1U) / 2U, 0U));
    vk::adamScaledUpdatePackedShAllBf16Moments(d_sh, upload(dc_grad), d_sh_m1, d_sh_m2,
                                               upload(std::vector<float>(c, 1.0F)), step, rows, c, true, false);
    const std::vector<float> got_sh = download(d_sh, packed.size());
    const std::vector<std::uint32_t> got_sh_m2 = download(d_sh_m2, (rows + 1U) / 2U);
    const std::uint32_t lanes = gaussianSplatPackedDirectionalShStorageLanes(c);
    for (std::uint32_t r = 0; r < rows; ++r) {
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            sum += static_cast<double>(dc_grad[r * 3U + k]) * dc_grad[r * 3U + k];
        }
        const double v = (1.0 - step.beta2) * sum / width;
        EXPECT_NEAR(bf16At(got_sh_m2, r), v, std::ldexp(1.0, -7) * v) << r;
        for (std::uint32_t w = 3; w < lanes; ++w) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got_sh[r * lanes + w]),
                      std::bit_cast<std::uint32_t>(packed[r * lanes + w]));
        }
        EXPECT_NE(got_sh[r * lanes], packed[r * lanes]);
    }
    EXPECT_EQ(test_support::failedCondition([&] {
                  vk::adamScaledUpdatePackedShAllBf16Moments(d_sh, upload(dc_grad), d_sh_m1, d_sh_m2,
                                                             upload(std::vector<float>(c, 1.0F)), step, rows, c, true,
                                                             true);
              }).substr(0, 46),
              "coefficients >= 1U && coefficients <= 16U && !");

    // Expansion of factorized gradients.
    const std::vector<float> compact = randomValues(rows * (c + 2U), 19, -1.0F, 1.0F);
    vk::F32Buffer dense(rows * width);
    vk::expandFactorizedShGradients(dense, upload(compact), rows, c);
    const std::vector<float> got_dense = download(dense, rows * width);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t k = 0; k < c; ++k) {
            for (std::uint32_t ch = 0; ch < 3U; ++ch) {
                const float y = k == 0U ? kY0 : compact[r * (c + 2U) + 2U + k];
                ASSERT_FLOAT_EQ(got_dense[r * width + 3U * k + ch], compact[r * (c + 2U) + ch] * y);
            }
        }
    }
}

TEST_F(AdamKernels, PrecisionRoundTripMatchesTheHostAndCountsRowsBelow4096) {
    const std::uint32_t c = 4;
    const std::uint32_t width = 12;
    const std::uint32_t rows = 4100;
    std::vector<float> grad = randomValues(rows * width, 20, -3.0F, 3.0F);
    for (std::uint32_t j = 3; j < width; ++j) {
        grad[5U * width + j] = 0.0F;  // an all-zero row: scale 1 in mode 3
    }
    grad[7U * width + 4U] = 0.0F;
    grad[4099U * width + 6U] = std::numeric_limits<float>::infinity();  // beyond the counted rows
    for (const std::uint32_t mode : {1U, 2U, 3U}) {
        SCOPED_TRACE(mode);
        auto d_grad = upload(grad);
        auto diagnostics = upload(std::vector<std::uint32_t>{10, 20, 30, 0});
        vk::roundTripShGradientPrecision(d_grad, diagnostics, rows, c, mode, true);
        const std::vector<float> got = download(d_grad, grad.size());
        const std::vector<std::uint32_t> counters = download(diagnostics, 4);
        std::uint32_t non_zero = 0;
        for (std::uint32_t r = 0; r < rows; ++r) {
            float s = 0.0F;
            for (std::uint32_t j = 3; j < width; ++j) {
                s = std::max(s, std::abs(grad[r * width + j]));
            }
            s = s == 0.0F ? 1.0F : s;
            for (std::uint32_t j = 0; j < width; ++j) {
                const float g = grad[r * width + j];
                float expected = g;
                if (j >= 3U) {
                    if (mode == 1U) {
                        expected = halfBitsToFloat(floatToHalfBits(g));
                    } else if (mode == 2U) {
                        const std::uint32_t u = std::bit_cast<std::uint32_t>(g);
                        expected = bfloat16BitsToFloat(static_cast<std::uint16_t>((u + 0x7FFFU + ((u >> 16) & 1U)) >> 16));
                    } else {
                        expected = halfBitsToFloat(floatToHalfBits(g / s)) * s;
                    }
                    if (r < 4096U && g != 0.0F) {
                        ++non_zero;
                    }
                }
                if (std::isinf(expected) || std::isnan(expected)) {
                    continue;
                }
                ASSERT_EQ(got[r * width + j], expected) << r << " " << j;
            }
        }
        EXPECT_EQ(counters[0], 10U + 4096U * (width - 3U));
        EXPECT_EQ(counters[1], 20U + non_zero);
        EXPECT_EQ(counters[2], 30U + non_zero);
        EXPECT_EQ(counters[3], 1U);  // the infinity of row 4099 still flags
    }
    // Zeroing of the directional gradients keeps the DC values.
    auto d_grad = upload(grad);
    vk::zeroShRestGradients(d_grad, rows, c);
    const std::vector<float> zeroed = download(d_grad, grad.size());
    for (std::size_t i = 0; i < grad.size(); ++i) {
        ASSERT_EQ(zeroed[i], i % width < 3U ? grad[i] : 0.0F) << i;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk_test
