#version 450
#extension GL_GOOGLE_include_directive : require

// Radix pass, step 2: group w = d * R + s sums the counts of digit d over
// blocks 1024 s .. 1024 s + 1023 (R = ceil(B / 1024) super-blocks).

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Counts { uint counts[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Reduced { uint reduced[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

shared uint sums[256];

void main() {
    const uint blocks = (p.count + 1023u) / 1024u;
    const uint super_blocks = (blocks + 1023u) / 1024u;
    const uint w = linearGroup();
    const uint t = gl_LocalInvocationID.x;
    if (w >= 16u * super_blocks) {
        return;
    }
    const uint digit = w / super_blocks;
    const uint s = w % super_blocks;
    uint sum = 0u;
    for (uint r = 0u; r < 4u; ++r) {
        const uint b = s * 1024u + t * 4u + r;
        if (b < blocks) {
            sum += counts[digit * blocks + b];
        }
    }
    sums[t] = sum;
    barrier();
    for (uint half_size = 128u; half_size > 0u; half_size >>= 1) {
        if (t < half_size) {
            sums[t] += sums[t + half_size];
        }
        barrier();
    }
    if (t == 0u) {
        reduced[w] = sums[0];
    }
}
