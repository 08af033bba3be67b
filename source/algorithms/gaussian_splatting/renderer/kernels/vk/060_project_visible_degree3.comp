#version 450
#extension GL_GOOGLE_include_directive : require

// The 9-float record of each visible splat in depth order: mean x y, conic
// a b c, opacity, colour r g b from spherical harmonics up to degree 3 for the
// direction from the camera centre. Uniform words: 29 degree | packed << 8,
// 30 visible count, 31 the negated force-opaque threshold.
//
// Coefficients are coefficient-major with the channels interleaved. The
// packed layout keeps coefficient 0 as three floats and the remaining values
// as IEEE halves, two per word, the earlier value in the low half.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_uniforms.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Transforms { float transforms[]; };
layout(std430, set = 0, binding = 1) readonly buffer Coefficients { float sh[]; };
layout(std430, set = 0, binding = 2) readonly buffer Opacities { float raw_opacities[]; };
layout(std430, set = 0, binding = 3) readonly buffer Ids { uint ids[]; };
layout(std430, set = 0, binding = 4) writeonly buffer Projected { float projected[]; };
layout(std430, set = 0, binding = 5) readonly buffer Camera { uint cam[]; };

#include "splat_vk_projection.glsl"

const float kColourBound = 100.0;

float shCoefficient(uint row, bool packed, uint j, uint c) {
    if (!packed || j == 0u) {
        return sh[row + 3u * j + c];
    }
    const uint m = 3u * (j - 1u) + c;
    const vec2 pair = unpackHalf2x16(floatBitsToUint(sh[row + 3u + m / 2u]));
    return (m & 1u) == 0u ? pair.x : pair.y;
}

float shColourChannel(uint row, bool packed, uint degree, uint c, float x, float y, float z) {
    float value = 0.2820948 * shCoefficient(row, packed, 0u, c);
    if (degree >= 1u) {
        value += 0.4886025 * (-y * shCoefficient(row, packed, 1u, c) + z * shCoefficient(row, packed, 2u, c) -
                              x * shCoefficient(row, packed, 3u, c));
    }
    if (degree >= 2u) {
        const float c1 = x * x - y * y;
        const float s1 = 2.0 * x * y;
        value += 0.5462742 * s1 * shCoefficient(row, packed, 4u, c) -
                 1.0925484 * y * z * shCoefficient(row, packed, 5u, c) +
                 (0.9461747 * z * z - 0.3153916) * shCoefficient(row, packed, 6u, c) -
                 1.0925484 * x * z * shCoefficient(row, packed, 7u, c) +
                 0.5462742 * c1 * shCoefficient(row, packed, 8u, c);
        if (degree >= 3u) {
            const float c2 = x * c1 - y * s1;
            const float s2 = x * s1 + y * c1;
            const float pz = -2.285229 * z * z + 0.4570458;
            value += -0.5900436 * s2 * shCoefficient(row, packed, 9u, c) +
                     1.4453057 * z * s1 * shCoefficient(row, packed, 10u, c) +
                     y * pz * shCoefficient(row, packed, 11u, c) +
                     z * (1.8658817 * z * z - 1.119529) * shCoefficient(row, packed, 12u, c) +
                     x * pz * shCoefficient(row, packed, 13u, c) +
                     1.4453057 * z * c1 * shCoefficient(row, packed, 14u, c) -
                     0.5900436 * c2 * shCoefficient(row, packed, 15u, c);
        }
    }
    return value;
}

// Offset by 0.5; a non-finite value becomes 0, then bounded to +-100.
float finishColour(float value) {
    const float shifted = value + 0.5;
    if (!finiteF(shifted)) {
        return 0.0;
    }
    return clamp(shifted, -kColourBound, kColourBound);
}

void main() {
    const uint k = linearInvocation();
    if (k >= un.w[30]) {
        return;
    }
    const uint g = ids[k];
    const uint base = g * 10u;
    const vec3 mean = vec3(transforms[base], transforms[base + 1u], transforms[base + 2u]);
    const vec4 q = vec4(transforms[base + 3u], transforms[base + 4u], transforms[base + 5u], transforms[base + 6u]);
    const vec3 log_scale = vec3(transforms[base + 7u], transforms[base + 8u], transforms[base + 9u]);

    const CameraProjection proj = projectCameraPoint(worldToCamera(mean));
    if (!proj.valid) {
        return;
    }
    const vec3 cov = screenCovariance(q, log_scale, proj.ju, proj.jv);
    const float a = cov.x + kLowPassDilation;
    const float c = cov.z + kLowPassDilation;
    const float det = a * c - cov.y * cov.y;
    float conic_a = 0.0;
    float conic_b = 0.0;
    float conic_c = 0.0;
    if (det > 0.0) {
        conic_a = c / det;
        conic_b = -cov.y / det;
        conic_c = a / det;
    }
    const float alpha = applyForceOpaque(sigmoid(raw_opacities[g]));

    const vec3 dir = mean - vec3(uf(21u), uf(22u), uf(23u));
    const float inv_len = 1.0 / sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
    const uint sh_word = un.w[29];
    const uint degree = sh_word & 0xFFu;
    const bool packed = ((sh_word >> 8) & 1u) != 0u;
    const uint coefficients = (degree + 1u) * (degree + 1u);
    const uint lanes = packed ? 3u + (3u * (coefficients - 1u) + 1u) / 2u : 3u * coefficients;
    const uint row = g * lanes;

    const uint out_base = k * 9u;
    projected[out_base] = proj.u;
    projected[out_base + 1u] = proj.v;
    projected[out_base + 2u] = conic_a;
    projected[out_base + 3u] = conic_b;
    projected[out_base + 4u] = conic_c;
    projected[out_base + 5u] = alpha;
    for (uint ch = 0u; ch < 3u; ++ch) {
        projected[out_base + 6u + ch] = finishColour(
            shColourChannel(row, packed, degree, ch, dir.x * inv_len, dir.y * inv_len, dir.z * inv_len));
    }
}
