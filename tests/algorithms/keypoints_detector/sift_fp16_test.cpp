#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "algorithms/keypoints_detector/sift_math/sift_fp16.h"

namespace {

namespace sm = kestrivan::algorithms::keypoints_detector::sift_math;

float fromBits(std::uint32_t bits) {
    float value = 0.0F;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The compiler's own binary16 conversion (round to nearest even) is the reference.
std::uint16_t referenceHalf(float value) {
    const _Float16 half = static_cast<_Float16>(value);
    std::uint16_t bits = 0;
    std::memcpy(&bits, &half, sizeof(bits));
    return bits;
}

TEST(SiftFp16Test, MatchesRoundToNearestEvenOverTheFloatRange) {
    // A stride through all float patterns plus the dense neighbourhood of the
    // half range's boundaries (subnormals, smallest normal, largest finite).
    std::uint64_t mismatches = 0;
    const auto check = [&mismatches](std::uint32_t bits) {
        const float value = fromBits(bits);
        if (std::isnan(value)) {
            return;
        }
        if (sm::floatToHalfBits(value) != referenceHalf(value)) {
            if (++mismatches < 10) {
                ADD_FAILURE() << std::hex << bits;
            }
        }
    };
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFULL; bits += 4099) {
        check(static_cast<std::uint32_t>(bits));
    }
    for (const float centre : {std::ldexp(1.0F, -24), std::ldexp(1.0F, -14), 65504.0F, 65520.0F, 1.0F}) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &centre, sizeof(bits));
        for (std::uint32_t d = 0; d < 20000; ++d) {
            check(bits - 10000 + d);
            check((bits - 10000 + d) | 0x80000000U);
        }
    }
    EXPECT_EQ(mismatches, 0U);
}

TEST(SiftFp16Test, DescriptorValues) {
    const struct {
        float value;
        std::uint16_t half;
    } cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0x0000},
        {std::numeric_limits<float>::infinity(), 0x7BFF},     // the largest finite half
        {-std::numeric_limits<float>::infinity(), 0xFBFF},
        {65504.0F, 0x7BFF},
        {65520.0F, 0x7C00},                                   // finite, rounds to infinity as it is
        {1.0F, 0x3C00},
        {1.0F + std::ldexp(1.0F, -11), 0x3C00},               // tie to even (down)
        {1.0F + 3.0F * std::ldexp(1.0F, -11), 0x3C02},        // tie to even (up)
        {0.2F, 0x3266},
        {std::ldexp(1.0F, -24), 0x0001},                      // smallest subnormal
        {std::ldexp(1.0F, -25), 0x0000},                      // tie to even zero
        {1.5F * std::ldexp(1.0F, -25), 0x0001},
        {-0.0F, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(sm::descriptorValueToHalf(c.value), c.half);
    }
    EXPECT_EQ(sm::floatToHalfBits(std::numeric_limits<float>::quiet_NaN()) & 0x7C00U, 0x7C00U);
    EXPECT_NE(sm::floatToHalfBits(std::numeric_limits<float>::quiet_NaN()) & 0x3FFU, 0U);
}

}  // namespace
