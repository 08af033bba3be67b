#version 450
#extension GL_GOOGLE_include_directive : require

// Moves the kept rows of one chunk, read from their staging copies, to
// their destinations. A destination never lies above its source, and each
// chunk reads only its own staging copy, so no row is overwritten before
// it is moved. Rows already in place are not rewritten.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Mask { uint mask_words[]; };
layout(std430, set = 0, binding = 1) readonly buffer Destination { uint destination[]; };
layout(std430, set = 0, binding = 2) readonly buffer BlockOffsets { uint block_offsets[]; };
layout(std430, set = 0, binding = 3) buffer Transforms { float transforms[]; };
layout(std430, set = 0, binding = 4) buffer Sh { float sh[]; };
layout(std430, set = 0, binding = 5) buffer Opacities { float opacities[]; };
layout(std430, set = 0, binding = 6) buffer M1T { float m1_transforms[]; };
layout(std430, set = 0, binding = 7) buffer M2T { float m2_transforms[]; };
layout(std430, set = 0, binding = 8) buffer M1S { float m1_sh[]; };
layout(std430, set = 0, binding = 9) buffer M2S { float m2_sh[]; };
layout(std430, set = 0, binding = 10) buffer M1O { float m1_opacity[]; };
layout(std430, set = 0, binding = 11) buffer M2O { float m2_opacity[]; };
layout(std430, set = 0, binding = 12) buffer Gradient { float gradient[]; };
layout(std430, set = 0, binding = 13) buffer Visibility { float visibility[]; };
layout(std430, set = 0, binding = 14) buffer Radius { float radius[]; };
layout(std430, set = 0, binding = 15) readonly buffer STransforms { float s_transforms[]; };
layout(std430, set = 0, binding = 16) readonly buffer SSh { float s_sh[]; };
layout(std430, set = 0, binding = 17) readonly buffer SOpacities { float s_opacities[]; };
layout(std430, set = 0, binding = 18) readonly buffer SM1T { float s_m1_transforms[]; };
layout(std430, set = 0, binding = 19) readonly buffer SM2T { float s_m2_transforms[]; };
layout(std430, set = 0, binding = 20) readonly buffer SM1S { float s_m1_sh[]; };
layout(std430, set = 0, binding = 21) readonly buffer SM2S { float s_m2_sh[]; };
layout(std430, set = 0, binding = 22) readonly buffer SM1O { float s_m1_opacity[]; };
layout(std430, set = 0, binding = 23) readonly buffer SM2O { float s_m2_opacity[]; };
layout(std430, set = 0, binding = 24) readonly buffer SGradient { float s_gradient[]; };
layout(std430, set = 0, binding = 25) readonly buffer SVisibility { float s_visibility[]; };
layout(std430, set = 0, binding = 26) readonly buffer SRadius { float s_radius[]; };

layout(push_constant) uniform Params {
    uint chunk_begin;
    uint chunk_rows;
    uint rows;
    uint sh_lanes;
} p;

void main() {
    const uint j = linearInvocation();
    const uint r = p.chunk_begin + j;
    if (j >= p.chunk_rows || r >= p.rows) {
        return;
    }
    if (((mask_words[r >> 2] >> ((r & 3u) * 8u)) & 0xFFu) != 0u) {
        return;
    }
    const uint d = destination[r] + block_offsets[r >> 8];
    if (d == r) {
        return;
    }
    for (uint k = 0u; k < 10u; ++k) {
        transforms[10u * d + k] = s_transforms[10u * j + k];
        m1_transforms[10u * d + k] = s_m1_transforms[10u * j + k];
        m2_transforms[10u * d + k] = s_m2_transforms[10u * j + k];
    }
    for (uint k = 0u; k < p.sh_lanes; ++k) {
        sh[p.sh_lanes * d + k] = s_sh[p.sh_lanes * j + k];
        m1_sh[p.sh_lanes * d + k] = s_m1_sh[p.sh_lanes * j + k];
    }
    opacities[d] = s_opacities[j];
    m2_sh[d] = s_m2_sh[j];
    m1_opacity[d] = s_m1_opacity[j];
    m2_opacity[d] = s_m2_opacity[j];
    gradient[d] = s_gradient[j];
    visibility[d] = s_visibility[j];
    radius[d] = s_radius[j];
}
