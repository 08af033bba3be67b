#pragma once

// Packed SH rows of the compressed VRAM modes: the three DC values of a row
// stay 32-bit floats (words 0..2); the 3 (c - 1) directional values follow as
// 16-bit halves, two per word (even directional lane in bits 0-15, odd in
// 16-31; an unpaired last half leaves bits 16-31 zero). SH parameters use
// IEEE binary16 halves, the SH first Adam moment bfloat16 halves. Packed
// words travel in float vectors and buffers, reinterpreted bit for bit.

#include <cstdint>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"

namespace kestrivan::algorithms::gaussian_splatting {

enum class PackedShWordFormat : std::uint32_t {
    Fp16 = 0,
    Bf16 = 1,
};

// Round to nearest, ties to even; a NaN becomes 0x7E00 with its sign,
// magnitudes from 65520 on become infinity.
std::uint16_t floatToHalfBits(float value);
float halfBitsToFloat(std::uint16_t bits);
// Round to nearest, ties to even; any NaN becomes 0x7FC0.
std::uint16_t floatToBfloat16Bits(float value);
float bfloat16BitsToFloat(std::uint16_t bits);

// rows x 3c floats -> rows x packed lanes words. Requires c > 0 and the exact size.
std::vector<float> packDirectionalShRowsIntoFloatWords(const std::vector<float>& full, std::uint64_t rows,
                                                       std::uint32_t coefficients, PackedShWordFormat format);
// rows x packed lanes words -> rows x 3c floats. Requires c > 0 and the exact size.
std::vector<float> unpackDirectionalShRowsFromFloatWords(const std::vector<float>& packed, std::uint64_t rows,
                                                         std::uint32_t coefficients, PackedShWordFormat format);

}  // namespace kestrivan::algorithms::gaussian_splatting
