#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"

#include <bit>
#include <cstring>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

namespace {

std::uint32_t bitsOf(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

float floatOf(std::uint32_t bits) {
    return std::bit_cast<float>(bits);
}

std::uint16_t encode(float value, PackedShWordFormat format) {
    return format == PackedShWordFormat::Fp16 ? floatToHalfBits(value) : floatToBfloat16Bits(value);
}

float decode(std::uint16_t bits, PackedShWordFormat format) {
    return format == PackedShWordFormat::Fp16 ? halfBitsToFloat(bits) : bfloat16BitsToFloat(bits);
}

}  // namespace

std::uint16_t floatToHalfBits(float value) {
    const std::uint32_t u = bitsOf(value);
    const auto sign = static_cast<std::uint16_t>((u >> 16) & 0x8000U);
    const std::uint32_t exponent = (u >> 23) & 0xFFU;
    const std::uint32_t fraction = u & 0x7FFFFFU;
    if (exponent == 255U) {
        return static_cast<std::uint16_t>(sign | (fraction != 0U ? 0x7E00U : 0x7C00U));
    }
    if (exponent > 142U) {
        return static_cast<std::uint16_t>(sign | 0x7C00U);
    }
    if (exponent >= 113U) {
        // Normal half: the carry of a rounded-up fraction may reach the
        // exponent and, from 65520 on, infinity.
        std::uint32_t half = ((exponent - 112U) << 10) | (fraction >> 13);
        const std::uint32_t dropped = fraction & 0x1FFFU;
        if (dropped > 0x1000U || (dropped == 0x1000U && (half & 1U) != 0U)) {
            ++half;
        }
        return static_cast<std::uint16_t>(sign | half);
    }
    if (exponent >= 102U) {
        const std::uint32_t mantissa = 0x800000U | fraction;
        const std::uint32_t shift = 126U - exponent;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t dropped = mantissa & ((1U << shift) - 1U);
        const std::uint32_t halfway = 1U << (shift - 1U);
        if (dropped > halfway || (dropped == halfway && (half & 1U) != 0U)) {
            ++half;  // a carry into bit 10 is the smallest normal half
        }
        return static_cast<std::uint16_t>(sign | half);
    }
    return sign;
}

float halfBitsToFloat(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000U) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1FU;
    std::uint32_t fraction = bits & 0x3FFU;
    if (exponent == 31U) {
        return floatOf(sign | 0x7F800000U | (fraction << 13));
    }
    if (exponent != 0U) {
        return floatOf(sign | ((exponent + 112U) << 23) | (fraction << 13));
    }
    if (fraction == 0U) {
        return floatOf(sign);
    }
    std::uint32_t shifts = 0;
    while ((fraction & 0x200U) == 0U) {
        fraction <<= 1;
        ++shifts;
    }
    // The leading bit (bit 9) becomes implicit; the other nine move to bits 14..22.
    return floatOf(sign | ((112U - shifts) << 23) | ((fraction & 0x1FFU) << 14));
}

std::uint16_t floatToBfloat16Bits(float value) {
    const std::uint32_t u = bitsOf(value);
    if ((u & 0x7F800000U) == 0x7F800000U && (u & 0x7FFFFFU) != 0U) {
        return 0x7FC0U;
    }
    return static_cast<std::uint16_t>((static_cast<std::uint64_t>(u) + 0x7FFFU + ((u >> 16) & 1U)) >> 16);
}

float bfloat16BitsToFloat(std::uint16_t bits) {
    return floatOf(static_cast<std::uint32_t>(bits) << 16);
}

std::vector<float> packDirectionalShRowsIntoFloatWords(const std::vector<float>& full, std::uint64_t rows,
                                                       std::uint32_t coefficients, PackedShWordFormat format) {
    const std::uint64_t full_lanes = 3ULL * coefficients;
    RASSERT(coefficients > 0u && full.size() == rows * full_lanes, full.size(), rows, coefficients, full_lanes);
    const std::uint64_t packed_lanes = gaussianSplatPackedDirectionalShStorageLanes(coefficients);
    const std::uint64_t directional = full_lanes - 3U;
    std::vector<float> packed(static_cast<std::size_t>(rows * packed_lanes));
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* in = full.data() + r * full_lanes;
        float* out = packed.data() + r * packed_lanes;
        std::memcpy(out, in, 3U * sizeof(float));
        for (std::uint64_t j = 0; j < directional; j += 2U) {
            std::uint32_t word = encode(in[3U + j], format);
            if (j + 1U < directional) {
                word |= static_cast<std::uint32_t>(encode(in[4U + j], format)) << 16;
            }
            out[3U + j / 2U] = floatOf(word);
        }
    }
    return packed;
}

std::vector<float> unpackDirectionalShRowsFromFloatWords(const std::vector<float>& packed, std::uint64_t rows,
                                                         std::uint32_t coefficients, PackedShWordFormat format) {
    const std::uint64_t packed_lanes = gaussianSplatPackedDirectionalShStorageLanes(coefficients);
    RASSERT(coefficients > 0u && packed.size() == rows * packed_lanes, packed.size(), rows, coefficients,
            packed_lanes);
    const std::uint64_t full_lanes = 3ULL * coefficients;
    const std::uint64_t directional = full_lanes - 3U;
    std::vector<float> full(static_cast<std::size_t>(rows * full_lanes));
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* in = packed.data() + r * packed_lanes;
        float* out = full.data() + r * full_lanes;
        std::memcpy(out, in, 3U * sizeof(float));
        for (std::uint64_t j = 0; j < directional; ++j) {
            const std::uint32_t word = bitsOf(in[3U + j / 2U]);
            const auto half = static_cast<std::uint16_t>((j % 2U == 0U) ? (word & 0xFFFFU) : (word >> 16));
            out[3U + j] = decode(half, format);
        }
    }
    return full;
}

}  // namespace kestrivan::algorithms::gaussian_splatting
