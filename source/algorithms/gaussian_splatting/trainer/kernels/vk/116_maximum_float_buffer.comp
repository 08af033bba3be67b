#version 450
#extension GL_GOOGLE_include_directive : require

// target[i] = max(target[i], source[i]) for i < count.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) buffer Target { float target_values[]; };
layout(std430, set = 0, binding = 1) readonly buffer Source { float source_values[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

void main() {
    const uint i = linearInvocation();
    if (i < p.count) {
        target_values[i] = max(target_values[i], source_values[i]);
    }
}
