#version 450
#extension GL_GOOGLE_include_directive : require

// One level of block sums: element j reads the last element of block j - 1
// of the level below (0 for j = 0 or past its end) and each group of 256
// forms the inclusive scan of these values. Adding element j / 256 back to
// element i of the level below (052) completes the sums, level by level.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Below { uint below[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Output { uint outputs[]; };

layout(push_constant) uniform Params {
    uint below_count;
    uint count;
} p;

shared uint sums[256];

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint j = linearGroup() * 256u + t;
    uint value = 0u;
    if (j > 0u && j < p.count) {
        const uint at = j * 256u - 1u;
        value = at < p.below_count ? below[at] : 0u;
    }
    sums[t] = value;
    barrier();
    for (uint offset = 1u; offset < 256u; offset <<= 1) {
        const uint add = t >= offset ? sums[t - offset] : 0u;
        barrier();
        sums[t] += add;
        barrier();
    }
    if (j < p.count) {
        outputs[j] = sums[t];
    }
}
