#version 450
#extension GL_GOOGLE_include_directive : require

// values[i] += sums[i / 256].

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Sums { uint sums[]; };
layout(std430, set = 0, binding = 1) buffer Values { uint values[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

void main() {
    const uint i = linearInvocation();
    if (i < p.count) {
        values[i] += sums[i / 256u];
    }
}
