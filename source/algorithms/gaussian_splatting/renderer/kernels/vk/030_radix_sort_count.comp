#version 450
#extension GL_GOOGLE_include_directive : require

// Radix pass, step 1: the 16-bin digit histogram of each block of 1024 keys
// (4 keys per invocation), stored digit-major: counts[d * B + b].

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Keys { uint keys[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Counts { uint counts[]; };

layout(push_constant) uniform Params {
    uint count;
    uint blocks;
    uint shift;
} p;

shared uint histogram[16];

void main() {
    const uint b = linearGroup();
    const uint t = gl_LocalInvocationID.x;
    // Uniform per group, so no invocation skips a barrier.
    if (b >= p.blocks) {
        return;
    }
    if (t < 16u) {
        histogram[t] = 0u;
    }
    barrier();
    for (uint r = 0u; r < 4u; ++r) {
        const uint i = b * 1024u + t + 256u * r;
        if (i < p.count) {
            atomicAdd(histogram[(keys[i] >> p.shift) & 15u], 1u);
        }
    }
    barrier();
    if (t < 16u) {
        counts[t * p.blocks + b] = histogram[t];
    }
}
