#pragma once

// Per-splat maths of the projected records: the spherical-harmonics colour
// of a view direction (degree 0 to 3, plain or packed directional layout)
// and the 9-float record of one visible splat.
//
// Coefficient layout of one splat: coefficient-major with the channels
// interleaved (coefficient j of channel c at 3j + c). The packed directional
// layout keeps coefficients 0 as three floats and stores the remaining
// 3(n - 1) values of the same order as IEEE halves, two per word, the even
// value in the low 16 bits.

#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_host_device.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_projection_math.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

inline constexpr std::uint32_t kProjectedRecordLanes = 9;
inline constexpr float kShBand0 = 0.2820948F;
inline constexpr float kColourBound = 100.0F;

// Words per splat of the packed directional layout for n coefficients per
// channel: 3 + ceil(3 (n - 1) / 2).
KESTRIVAN_SPLAT_HD std::uint32_t packedDirectionalShLanes(std::uint32_t coefficients_per_channel) {
    return 3U + (3U * (coefficients_per_channel - 1U) + 1U) / 2U;
}

// IEEE 754 half to single, subnormals, infinities and NaN included.
KESTRIVAN_SPLAT_HD float halfBitsToFloat(std::uint32_t half) {
    const std::uint32_t sign = (half & 0x8000U) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1FU;
    std::uint32_t mantissa = half & 0x3FFU;
    if (exponent == 0U) {
        if (mantissa == 0U) {
            return floatFromBits(sign);
        }
        // Subnormal: m * 2^-24.
        const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8F;
        return sign != 0U ? -magnitude : magnitude;
    }
    if (exponent == 31U) {
        return floatFromBits(sign | 0x7F800000U | (mantissa << 13));
    }
    return floatFromBits(sign | ((exponent + 112U) << 23) | (mantissa << 13));
}

// Coefficient j (0..15) of channel c of one splat's row.
KESTRIVAN_SPLAT_HD float shCoefficient(const float* row, bool packed, std::uint32_t j, std::uint32_t c) {
    if (!packed || j == 0U) {
        return row[3U * j + c];
    }
    const std::uint32_t m = 3U * (j - 1U) + c;
    const std::uint32_t word = bitsFromFloat(row[3U + m / 2U]);
    return halfBitsToFloat((m & 1U) == 0U ? (word & 0xFFFFU) : (word >> 16));
}

// Colour of channel c before the +0.5 offset, for the unit direction (x, y, z).
KESTRIVAN_SPLAT_HD float shColourChannel(const float* row, bool packed, std::uint32_t degree, std::uint32_t c, float x,
                                         float y, float z) {
    float value = kShBand0 * shCoefficient(row, packed, 0, c);
    if (degree >= 1U) {
        value += 0.4886025F * (-y * shCoefficient(row, packed, 1, c) + z * shCoefficient(row, packed, 2, c) -
                               x * shCoefficient(row, packed, 3, c));
    }
    if (degree >= 2U) {
        const float c1 = x * x - y * y;
        const float s1 = 2.0F * x * y;
        value += 0.5462742F * s1 * shCoefficient(row, packed, 4, c) -
                 1.0925484F * y * z * shCoefficient(row, packed, 5, c) +
                 (0.9461747F * z * z - 0.3153916F) * shCoefficient(row, packed, 6, c) -
                 1.0925484F * x * z * shCoefficient(row, packed, 7, c) +
                 0.5462742F * c1 * shCoefficient(row, packed, 8, c);
        if (degree >= 3U) {
            const float c2 = x * c1 - y * s1;
            const float s2 = x * s1 + y * c1;
            const float p = -2.285229F * z * z + 0.4570458F;
            value += -0.5900436F * s2 * shCoefficient(row, packed, 9, c) +
                     1.4453057F * z * s1 * shCoefficient(row, packed, 10, c) +
                     y * p * shCoefficient(row, packed, 11, c) +
                     z * (1.8658817F * z * z - 1.119529F) * shCoefficient(row, packed, 12, c) +
                     x * p * shCoefficient(row, packed, 13, c) +
                     1.4453057F * z * c1 * shCoefficient(row, packed, 14, c) -
                     0.5900436F * c2 * shCoefficient(row, packed, 15, c);
        }
    }
    return value;
}

// Offset by 0.5, a non-finite value becomes 0, then bounded to +-100.
// Negative colours stay: the rasteriser clamps them at 0 when blending.
KESTRIVAN_SPLAT_HD float finishColour(float value) {
    const float shifted = value + 0.5F;
    if (!isFiniteFloat(shifted)) {
        return 0.0F;
    }
    return clampFloat(shifted, -kColourBound, kColourBound);
}

// Record k of projectVisibleDegree3: mean2d x y, conic A B C, alpha, r g b.
// False (record untouched) when the camera projection fails, which cannot
// happen for a splat projectForward kept with the same camera slots.
KESTRIVAN_SPLAT_HD bool projectVisibleRecord(const RenderUniforms& un, const float* transform, const float* sh_row,
                                             float raw_opacity, float* record) {
    float p[3];
    worldToCamera(un, transform, p);
    const CameraProjection proj = projectCameraPoint(un, p[0], p[1], p[2]);
    if (!proj.valid) {
        return false;
    }
    const Covariance2D cov = screenCovariance(un, transform, proj.j);
    const float a = cov.a + kLowPassDilation;
    const float c = cov.c + kLowPassDilation;
    const float det = a * c - cov.b * cov.b;
    float conic_a = 0.0F;
    float conic_b = 0.0F;
    float conic_c = 0.0F;
    if (det > 0.0F) {
        conic_a = c / det;
        conic_b = -cov.b / det;
        conic_c = a / det;
    }
    const float alpha = applyForceOpaque(un, sigmoid(raw_opacity));

    const float dir_x = transform[0] - uniformFloat(un, slot::kCameraCentre);
    const float dir_y = transform[1] - uniformFloat(un, slot::kCameraCentre + 1);
    const float dir_z = transform[2] - uniformFloat(un, slot::kCameraCentre + 2);
    const float inv_len = 1.0F / sqrtf(dir_x * dir_x + dir_y * dir_y + dir_z * dir_z);
    const std::uint32_t sh_word = un.data[slot::kSortAllOrShOrBackgroundG];
    const std::uint32_t degree = sh_word & 0xFFU;
    const bool packed = ((sh_word >> 8) & 1U) != 0U;

    record[0] = proj.u;
    record[1] = proj.v;
    record[2] = conic_a;
    record[3] = conic_b;
    record[4] = conic_c;
    record[5] = alpha;
    for (std::uint32_t ch = 0; ch < 3U; ++ch) {
        record[6U + ch] = finishColour(
            shColourChannel(sh_row, packed, degree, ch, dir_x * inv_len, dir_y * inv_len, dir_z * inv_len));
    }
    return true;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
