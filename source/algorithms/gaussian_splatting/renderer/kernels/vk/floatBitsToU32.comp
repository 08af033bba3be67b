#version 450
#extension GL_GOOGLE_include_directive : require

// Depth bits as unsigned sort keys: non-negative floats order like their bits.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Input { float values[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Output { uint keys[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

void main() {
    const uint i = linearInvocation();
    if (i < p.count) {
        keys[i] = floatBitsToUint(values[i]);
    }
}
