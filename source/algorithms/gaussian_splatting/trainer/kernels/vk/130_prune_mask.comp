#version 450
#extension GL_GOOGLE_include_directive : require

// mask[r] = 1 when row r is to be removed: too transparent (by opacity, or
// by its integrated projected alpha), a scale below 1e-10 or above the
// world bound, a position farther than the bound from the centre on any
// axis, or any non-finite value the row carries.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Transforms { float transforms[]; };
layout(std430, set = 0, binding = 1) readonly buffer Opacities { float logits[]; };
layout(std430, set = 0, binding = 2) readonly buffer Sh { uint sh_words[]; };
layout(std430, set = 0, binding = 3) readonly buffer Centre { float centre[]; };
layout(std430, set = 0, binding = 4) readonly buffer Visibility { float visibility[]; };
layout(std430, set = 0, binding = 5) readonly buffer Radius { float radius[]; };
layout(std430, set = 0, binding = 6) buffer Mask { uint mask_words[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint coefficients;
    float world_bound;
    uint rows_again;
    uint integrated_alpha;
    float integrated_threshold;
    uint packed_sh;
} p;

bool finiteValue(float v) {
    return !isnan(v) && !isinf(v);
}

void writeMask(uint r, uint value) {
    // Bytes share words: set or clear this row's byte atomically.
    const uint shift = (r & 3u) * 8u;
    atomicAnd(mask_words[r >> 2], ~(0xFFu << shift));
    atomicOr(mask_words[r >> 2], value << shift);
}

void main() {
    const uint r = linearInvocation();
    if (r >= p.rows) {
        return;
    }
    bool prune = false;
    const float logit = logits[r];
    const float sigma = 1.0 / (1.0 + exp(-logit));
    if (p.integrated_alpha != 0u) {
        const float vis = visibility[r];
        const float rad = radius[r];
        prune = prune || !finiteValue(vis) || !finiteValue(rad);
        const float score = sigma * max(vis, 0.0) * 3.1415927410125732 * max(rad, 0.0) * max(rad, 0.0);
        prune = prune || score < p.integrated_threshold;
    } else {
        prune = prune || sigma < 1.0 / 255.0;
    }
    prune = prune || !finiteValue(logit);
    for (uint k = 0u; k < 10u; ++k) {
        prune = prune || !finiteValue(transforms[10u * r + k]);
    }
    for (uint k = 0u; k < 3u; ++k) {
        const float s = exp(transforms[10u * r + 7u + k]);
        prune = prune || s < 1e-10 || s > p.world_bound;
        prune = prune || abs(transforms[10u * r + k] - centre[k]) > p.world_bound;
    }
    if (p.packed_sh != 0u) {
        const uint lanes = 3u + ((3u * (p.coefficients - 1u) + 1u) >> 1);
        for (uint k = 0u; k < lanes; ++k) {
            const uint w = sh_words[lanes * r + k];
            if (k < 3u) {
                prune = prune || !finiteValue(uintBitsToFloat(w));
            } else {
                prune = prune || (w & 0x7C00u) == 0x7C00u || ((w >> 16) & 0x7C00u) == 0x7C00u;
            }
        }
    } else {
        for (uint k = 0u; k < 3u * p.coefficients; ++k) {
            prune = prune || !finiteValue(uintBitsToFloat(sh_words[3u * p.coefficients * r + k]));
        }
    }
    writeMask(r, prune ? 1u : 0u);
}
