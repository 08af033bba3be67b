#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_colour_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "render_test_uniforms.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

using namespace kernels;

TEST(SplatColourMath, PackedLaneCounts) {
    EXPECT_EQ(packedDirectionalShLanes(1), 3U);
    EXPECT_EQ(packedDirectionalShLanes(4), 8U);
    EXPECT_EQ(packedDirectionalShLanes(9), 15U);
    EXPECT_EQ(packedDirectionalShLanes(16), 26U);
}

TEST(SplatColourMath, HalfDecoding) {
    struct Case {
        std::uint32_t bits;
        float value;
    };
    const Case cases[] = {{0x0000, 0.0F},     {0x3C00, 1.0F},        {0xC000, -2.0F},  {0x3555, 0.333251953125F},
                          {0x7BFF, 65504.0F}, {0x0001, 5.96046448e-8F}, {0x8400, -6.103515625e-5F}};
    for (const Case& c : cases) {
        EXPECT_EQ(halfBitsToFloat(c.bits), c.value) << std::hex << c.bits;
    }
    EXPECT_TRUE(std::isinf(halfBitsToFloat(0x7C00)));
    EXPECT_TRUE(std::isnan(halfBitsToFloat(0x7E00)));
    EXPECT_TRUE(std::signbit(halfBitsToFloat(0x8000)));
}

// Coefficients that halves hold exactly, in the plain and the packed layout.
struct Rows {
    std::vector<float> plain;
    std::vector<float> packed;
};

Rows degreeThreeRows() {
    Rows rows;
    for (std::uint32_t j = 0; j < 16; ++j) {
        for (std::uint32_t c = 0; c < 3; ++c) {
            rows.plain.push_back(0.25F * static_cast<float>(static_cast<int>(j * 3 + c) % 7 - 3));
        }
    }
    rows.packed.assign(rows.plain.begin(), rows.plain.begin() + 3);
    const auto toHalf = [](float v) -> std::uint32_t {
        // Exact for multiples of 0.25 up to 1: sign, exponent and mantissa by hand.
        if (v == 0.0F) {
            return 0U;
        }
        const std::uint32_t sign = v < 0.0F ? 0x8000U : 0U;
        int exponent = 0;
        const float mantissa = std::frexp(std::abs(v), &exponent);  // [0.5, 1)
        const auto half_exponent = static_cast<std::uint32_t>(exponent - 1 + 15);
        const auto half_mantissa = static_cast<std::uint32_t>((mantissa * 2.0F - 1.0F) * 1024.0F);
        return sign | (half_exponent << 10) | half_mantissa;
    };
    for (std::uint32_t m = 0; m < 45; m += 2) {
        std::uint32_t word = toHalf(rows.plain[3 + m]);
        if (m + 1 < 45) {
            word |= toHalf(rows.plain[3 + m + 1]) << 16;
        }
        float as_float;
        std::memcpy(&as_float, &word, 4);
        rows.packed.push_back(as_float);
    }
    return rows;
}

TEST(SplatColourMath, PackedAndPlainLayoutsAgree) {
    const Rows rows = degreeThreeRows();
    ASSERT_EQ(rows.packed.size(), 26U);
    for (std::uint32_t j = 0; j < 16; ++j) {
        for (std::uint32_t c = 0; c < 3; ++c) {
            EXPECT_EQ(shCoefficient(rows.packed.data(), true, j, c), rows.plain[3 * j + c]) << j << " " << c;
        }
    }
    const float x = 0.48F, y = -0.6F, z = 0.64F;
    for (std::uint32_t degree = 0; degree <= 3; ++degree) {
        for (std::uint32_t c = 0; c < 3; ++c) {
            EXPECT_FLOAT_EQ(shColourChannel(rows.packed.data(), true, degree, c, x, y, z),
                            shColourChannel(rows.plain.data(), false, degree, c, x, y, z));
        }
    }
    // Degree 0 reads the same three floats whatever the packed flag says.
    EXPECT_EQ(shColourChannel(rows.plain.data(), true, 0, 2, x, y, z),
              shColourChannel(rows.plain.data(), false, 0, 2, x, y, z));
}

TEST(SplatColourMath, DegreeThreeAlongTheAxis) {
    std::vector<float> row(48, 0.0F);
    for (std::uint32_t j = 0; j < 16; ++j) {
        row[3 * j] = 1.0F + static_cast<float>(j);
    }
    const float expected = 0.2820948F * row[0] + 0.4886025F * row[6] + 0.6307831F * row[18] +
                           0.7463527F * row[36];
    EXPECT_NEAR(shColourChannel(row.data(), false, 3, 0, 0.0F, 0.0F, 1.0F), expected, 1e-5);
}

TEST(SplatColourMath, ColourFinishing) {
    EXPECT_EQ(finishColour(-100.5F), -100.0F);
    EXPECT_EQ(finishColour(99.5F), 100.0F);
    EXPECT_EQ(finishColour(149.5F), 100.0F);
    EXPECT_EQ(finishColour(-0.75F), -0.25F);
    EXPECT_EQ(finishColour(std::numeric_limits<float>::quiet_NaN()), 0.0F);
    EXPECT_EQ(finishColour(std::numeric_limits<float>::infinity()), 0.0F);
}

TEST(SplatColourMath, RecordHoldsPositionConicOpacityAndColour) {
    test::TestCamera c;
    RenderUniforms u = test::makeTestUniforms(c);
    u.data[slot::kSortAllOrShOrBackgroundG] = 0U;
    const float log_scale = std::log(0.05F);
    const float transform[10] = {0.2F, -0.1F, 2.0F, 1.0F, 0.0F, 0.0F, 0.0F, log_scale, log_scale, log_scale};
    const float sh[3] = {1.0F, 0.0F, -1.0F};
    float record[9] = {};
    ASSERT_TRUE(projectVisibleRecord(u, transform, sh, 0.0F, record));
    EXPECT_NEAR(record[0], c.fx * 0.1F + c.cx, 1e-4);
    EXPECT_NEAR(record[1], c.fy * -0.05F + c.cy, 1e-4);
    // Round splat: sigma^2 = (fx s / z)^2 + 0.3 on both axes (the off-axis
    // terms of the clamped Jacobian are small but present).
    const float variance = std::pow(c.fx * 0.05F / 2.0F, 2.0F) + 0.3F;
    EXPECT_NEAR(record[2], 1.0F / variance, 0.01F / variance);
    EXPECT_NEAR(record[4], 1.0F / variance, 0.01F / variance);
    EXPECT_FLOAT_EQ(record[5], 0.5F);
    EXPECT_NEAR(record[6], 0.2820948F + 0.5F, 1e-6);
    EXPECT_NEAR(record[7], 0.5F, 1e-6);
    EXPECT_NEAR(record[8], 0.5F - 0.2820948F, 1e-6);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::renderer
