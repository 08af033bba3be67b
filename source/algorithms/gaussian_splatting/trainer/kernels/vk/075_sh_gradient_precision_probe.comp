#version 450
#extension GL_GOOGLE_include_directive : require

// Round trip of the directional SH gradients of each row (3c floats a row,
// channels 3 .. 3c-1) through a narrower format, in two launches: encode
// (phase 1) writes each value's 16 bits into the low half of its word, decode
// (phase 0) turns them back into floats. Modes: 1 binary16, 2 bfloat16 (no
// NaN rule), 3 binary16 of g / s with the row scale s = max |g| (1 for an
// all-zero row) kept in the free upper halves of the first two directional
// words. Counters: [0] values seen, [1] non-zero before encoding, [2]
// non-zero after decoding (rows below 4096, when collecting); bit 0 of [3]
// flags any non-finite value.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_train_common.glsl"

layout(std430, set = 0, binding = 0) buffer Gradients { uint gradients[]; };
layout(std430, set = 0, binding = 1) buffer Diagnostics { uint diagnostics[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint coefficients;
    uint mode;
    uint collect_diagnostics;
    uint phase;  // 1 encode, 0 decode
} p;

const uint kCollectedRows = 4096u;

// Divides by 4 through the exponent; tiny values become a signed zero.
float quarterByExponent(float value) {
    const uint u = floatBitsToUint(value);
    const uint exponent = (u >> 23) & 0xFFu;
    if (exponent <= 2u) {
        return uintBitsToFloat(u & 0x80000000u);
    }
    return uintBitsToFloat(u - (2u << 23));
}

void main() {
    const uint row = linearInvocation();
    if (row >= p.rows || p.coefficients <= 1u) {
        return;
    }
    const uint width = 3u * p.coefficients;
    const uint base = row * width;
    uint non_zero = 0u;
    uint non_finite = 0u;
    if (p.phase == 1u) {
        float s = 1.0;
        bool quarter = false;
        if (p.mode == 3u) {
            float largest = 0.0;
            for (uint j = 3u; j < width; ++j) {
                largest = max(largest, abs(uintBitsToFloat(gradients[base + j])));
            }
            s = largest == 0.0 ? 1.0 : largest;
            if (s >= uintBitsToFloat(0x7E800000u)) {  // 2^126
                quarter = true;
                s = quarterByExponent(s);
            }
        }
        for (uint j = 3u; j < width; ++j) {
            float g = uintBitsToFloat(gradients[base + j]);
            if (g != 0.0 || isnan(g)) {
                ++non_zero;
            }
            if (isnan(g) || isinf(g)) {
                ++non_finite;
            }
            uint bits;
            if (p.mode == 2u) {
                const uint u = floatBitsToUint(g);
                bits = ((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16) & 0xFFFFu;
            } else if (p.mode == 1u) {
                bits = floatToHalf(g);
            } else {
                if (quarter) {
                    g = quarterByExponent(g);
                }
                bits = floatToHalf(g / s);
            }
            gradients[base + j] = bits;
        }
        if (p.mode == 3u) {
            const uint sb = floatBitsToUint(s);
            gradients[base + 3u] |= (sb & 0xFFFFu) << 16;
            gradients[base + 4u] |= (sb >> 16) << 16;
        }
        if (p.collect_diagnostics != 0u && row < kCollectedRows) {
            atomicAdd(diagnostics[0], width - 3u);
            atomicAdd(diagnostics[1], non_zero);
        }
    } else {
        const float s = uintBitsToFloat((gradients[base + 3u] >> 16) | (gradients[base + 4u] & 0xFFFF0000u));
        for (uint j = 3u; j < width; ++j) {
            const uint bits = gradients[base + j] & 0xFFFFu;
            float g;
            if (p.mode == 2u) {
                g = bf16ToFloat(bits);
            } else if (p.mode == 1u) {
                g = halfToFloat(bits);
            } else {
                g = halfToFloat(bits) * s;
            }
            if (g != 0.0 || isnan(g)) {
                ++non_zero;
            }
            if (isnan(g) || isinf(g)) {
                ++non_finite;
            }
            gradients[base + j] = floatBitsToUint(g);
        }
        if (p.collect_diagnostics != 0u && row < kCollectedRows) {
            atomicAdd(diagnostics[2], non_zero);
        }
    }
    if (non_finite != 0u) {
        atomicOr(diagnostics[3], 1u);
    }
}
