#version 450
#extension GL_GOOGLE_include_directive : require

// out[3i + c] = in[4i + c] for the three colours of pixel i.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Rgba { float rgba[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Rgb { float rgb[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

void main() {
    const uint i = linearInvocation();
    if (i >= p.count) {
        return;
    }
    rgb[3u * i] = rgba[4u * i];
    rgb[3u * i + 1u] = rgba[4u * i + 1u];
    rgb[3u * i + 2u] = rgba[4u * i + 2u];
}
