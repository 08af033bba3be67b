// Packed SH rows of the compressed VRAM modes: the half encodings round to
// nearest even with the stated NaN and overflow rules, the row layout puts
// the DC words first and pairs the directional halves, and both conversions
// refuse inputs of the wrong size.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

TEST(PackedShHalves, EncodingsRoundAndSaturateAsStated) {
    struct Case {
        float value;
        std::uint16_t fp16;
    };
    const Case fp16_cases[] = {
        {-0.0F, 0x8000U},
        {1.0F, 0x3C00U},
        {65504.0F, 0x7BFFU},
        {65519.0F, 0x7BFFU},
        {65520.0F, 0x7C00U},
        {1.0e9F, 0x7C00U},
        {-std::numeric_limits<float>::infinity(), 0xFC00U},
        {std::ldexp(1.0F, -24), 0x0001U},
        {std::ldexp(1.0F, -25), 0x0000U},
        {std::ldexp(3.0F, -26), 0x0001U},  // 1.5 x 2^-25 rounds up to the smallest subnormal
        {std::ldexp(1.0F, -14), 0x0400U},  // smallest normal
        {std::ldexp(1023.0F, -24) + std::ldexp(1.0F, -25), 0x0400U},  // tie, odd: carries into the normals
        {1.0F + std::ldexp(1.0F, -11), 0x3C00U},                      // tie, even kept
        {1.0F + std::ldexp(3.0F, -11), 0x3C02U},                      // tie, odd rounds up
        {std::bit_cast<float>(0xFFC00001U), 0xFE00U},                 // NaN keeps its sign
    };
    for (const Case& c : fp16_cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(floatToHalfBits(c.value), c.fp16);
    }
    struct Bf16Case {
        std::uint32_t value_bits;
        std::uint16_t bf16;
    };
    const Bf16Case bf16_cases[] = {
        {bits(std::numeric_limits<float>::max()), 0x7F80U},
        {0x7FC00001U, 0x7FC0U},
        {0xFFC00000U, 0x7FC0U},
        {bits(1.00390625F), 0x3F80U},
        {bits(1.01171875F), 0x3F82U},
        {bits(-std::numeric_limits<float>::infinity()), 0xFF80U},
    };
    for (const Bf16Case& c : bf16_cases) {
        SCOPED_TRACE(c.value_bits);
        EXPECT_EQ(floatToBfloat16Bits(std::bit_cast<float>(c.value_bits)), c.bf16);
    }
    EXPECT_EQ(halfBitsToFloat(0x0001U), std::ldexp(1.0F, -24));
    EXPECT_EQ(halfBitsToFloat(0x03FFU), std::ldexp(1023.0F, -24));
    EXPECT_TRUE(std::isnan(halfBitsToFloat(0x7C01U)));
    EXPECT_EQ(bits(halfBitsToFloat(0x8000U)), 0x80000000U);
    // Every finite half decodes exactly and encodes back to itself.
    for (std::uint32_t h = 0; h < 0x10000U; ++h) {
        if ((h & 0x7C00U) == 0x7C00U) {
            continue;
        }
        ASSERT_EQ(floatToHalfBits(halfBitsToFloat(static_cast<std::uint16_t>(h))), h) << h;
    }
}

TEST(PackedShRows, LayoutAndRoundTripPerCoefficientCount) {
    for (const std::uint32_t c : {1U, 4U, 9U, 16U}) {
        SCOPED_TRACE(c);
        const std::uint64_t rows = 3;
        const std::uint32_t full_lanes = 3U * c;
        const std::uint32_t packed_lanes = gaussianSplatPackedDirectionalShStorageLanes(c);
        std::vector<float> full(rows * full_lanes);
        for (std::size_t i = 0; i < full.size(); ++i) {
            // Values a half holds exactly, so the round trip is exact.
            full[i] = static_cast<float>(static_cast<int>(i % 37) - 18) * 0.125F;
        }
        full[0] = std::numeric_limits<float>::quiet_NaN();  // DC words pass bit for bit
        full[1] = std::numeric_limits<float>::infinity();
        for (const PackedShWordFormat format : {PackedShWordFormat::Fp16, PackedShWordFormat::Bf16}) {
            const std::vector<float> packed = packDirectionalShRowsIntoFloatWords(full, rows, c, format);
            ASSERT_EQ(packed.size(), rows * packed_lanes);
            for (std::uint64_t r = 0; r < rows; ++r) {
                const float* in = full.data() + r * full_lanes;
                const float* out = packed.data() + r * packed_lanes;
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(bits(out[k]), bits(in[k]));
                }
                for (std::uint32_t j = 0; j + 3U < full_lanes; ++j) {
                    const std::uint32_t word = bits(out[3U + j / 2U]);
                    const std::uint32_t half = j % 2U == 0U ? word & 0xFFFFU : word >> 16;
                    const std::uint16_t expected = format == PackedShWordFormat::Fp16
                                                       ? floatToHalfBits(in[3U + j])
                                                       : floatToBfloat16Bits(in[3U + j]);
                    EXPECT_EQ(half, expected) << "row " << r << " lane " << j;
                }
                if ((3U * (c - 1U)) % 2U == 1U) {
                    EXPECT_EQ(bits(out[packed_lanes - 1U]) >> 16, 0U);
                }
            }
            const std::vector<float> back = unpackDirectionalShRowsFromFloatWords(packed, rows, c, format);
            ASSERT_EQ(back.size(), full.size());
            for (std::size_t i = 0; i < full.size(); ++i) {
                EXPECT_EQ(bits(back[i]), bits(full[i])) << i;
            }
        }
    }
    EXPECT_TRUE(packDirectionalShRowsIntoFloatWords({}, 0, 4, PackedShWordFormat::Fp16).empty());
    EXPECT_TRUE(unpackDirectionalShRowsFromFloatWords({}, 0, 4, PackedShWordFormat::Bf16).empty());
}

TEST(PackedShRows, WrongSizesAndZeroCoefficientsAreRefused) {
    using test_support::failedCondition;
    const char* pack_condition = "coefficients > 0u && full.size() == rows * full_lanes";
    const char* unpack_condition = "coefficients > 0u && packed.size() == rows * packed_lanes";
    EXPECT_EQ(failedCondition([] { packDirectionalShRowsIntoFloatWords(std::vector<float>(12), 1, 0, {}); }),
              pack_condition);
    EXPECT_EQ(failedCondition([] { packDirectionalShRowsIntoFloatWords(std::vector<float>(11), 1, 4, {}); }),
              pack_condition);
    EXPECT_EQ(failedCondition([] { unpackDirectionalShRowsFromFloatWords(std::vector<float>(3), 1, 0, {}); }),
              unpack_condition);
    EXPECT_EQ(failedCondition([] { unpackDirectionalShRowsFromFloatWords(std::vector<float>(9), 1, 4, {}); }),
              unpack_condition);
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting
