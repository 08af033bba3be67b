#version 450
#extension GL_GOOGLE_include_directive : require

// visibility[i] = 1 when splat i touched a tile of the view, else 0.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer TileCounts { uint tile_counts[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Visibility { float visibility[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

void main() {
    const uint i = linearInvocation();
    if (i < p.count) {
        visibility[i] = tile_counts[i] > 0u ? 1.0 : 0.0;
    }
}
