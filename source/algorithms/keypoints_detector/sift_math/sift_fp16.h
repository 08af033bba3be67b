#pragma once

// Conversion of descriptor values to IEEE 754 binary16, done bit by bit so
// that the device and the host give the same words.

#include <cstdint>
#include <cstring>

#include "algorithms/keypoints_detector/sift_math/sift_host_device.h"

namespace kestrivan::algorithms::keypoints_detector::sift_math {

KESTRIVAN_SIFT_HD std::uint32_t floatBits(float value) {
    std::uint32_t bits = 0;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Round to nearest, ties to even, with subnormal results and overflow to
// infinity as binary16 defines them; NaN stays NaN (quiet).
KESTRIVAN_SIFT_HD std::uint16_t floatToHalfBits(float value) {
    const std::uint32_t bits = floatBits(value);
    const std::uint32_t sign = (bits >> 16) & 0x8000U;
    const std::uint32_t exponent = (bits >> 23) & 0xFFU;
    std::uint32_t mantissa = bits & 0x7FFFFFU;
    if (exponent == 0xFFU) {
        return static_cast<std::uint16_t>(sign | 0x7C00U | (mantissa != 0U ? 0x200U : 0U));
    }
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 31) {
        return static_cast<std::uint16_t>(sign | 0x7C00U);
    }
    if (e <= 0) {
        // Subnormal or zero: shift the full significand right, rounding the
        // dropped bits to nearest even.
        if (e < -10) {
            return static_cast<std::uint16_t>(sign);
        }
        mantissa |= 0x800000U;
        const int shift = 14 - e;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1U << shift) - 1U);
        const std::uint32_t midpoint = 1U << (shift - 1);
        if (rest > midpoint || (rest == midpoint && (half & 1U) != 0U)) {
            ++half;
        }
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFU;
    if (rest > 0x1000U || (rest == 0x1000U && (half & 1U) != 0U)) {
        ++half; // a carry into the exponent gives the next binade or infinity
    }
    return static_cast<std::uint16_t>(sign | half);
}

// The packed descriptor word: NaN becomes 0 and the infinities the largest
// finite halves (+-65504) before the conversion; finite values convert as
// they are.
KESTRIVAN_SIFT_HD std::uint16_t descriptorValueToHalf(float value) {
    if (value != value) {
        return 0;
    }
    if (value == INFINITY) {
        return 0x7BFFU;
    }
    if (value == -INFINITY) {
        return 0xFBFFU;
    }
    return floatToHalfBits(value);
}

// The Vulkan back end packs its descriptors on the host with a cheaper rule:
// NaN gives +0, values beyond +-65504 (infinities included) the largest
// finite halves, results below the smallest normal half (2^-14) a signed
// zero, and rounding adds 0xFFF before truncating the 13 dropped bits, so a
// dropped part of exactly one half rounds toward zero.
KESTRIVAN_SIFT_HD std::uint16_t descriptorValueToHalfFlushed(float value) {
    if (value != value) {
        return 0;
    }
    if (value > 65504.0F) {
        return 0x7BFFU;
    }
    if (value < -65504.0F) {
        return 0xFBFFU;
    }
    const std::uint32_t bits = floatBits(value);
    const std::uint32_t sign = (bits >> 16) & 0x8000U;
    const std::uint32_t exponent = (bits >> 23) & 0xFFU;
    const std::uint32_t mantissa = bits & 0x7FFFFFU;
    if (exponent <= 112U) {
        return static_cast<std::uint16_t>(sign);
    }
    const std::uint32_t q = (mantissa + 0xFFFU) >> 13;
    if (q == 0x400U) {
        return static_cast<std::uint16_t>(sign | ((exponent - 111U) << 10));
    }
    return static_cast<std::uint16_t>(sign | ((exponent - 112U) << 10) | q);
}

}  // namespace kestrivan::algorithms::keypoints_detector::sift_math
