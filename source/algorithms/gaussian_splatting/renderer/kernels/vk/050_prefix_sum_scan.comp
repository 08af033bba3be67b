#version 450
#extension GL_GOOGLE_include_directive : require

// Inclusive prefix sum of each block of 256 inputs (items past the count read
// as 0): the first level of the hierarchical scan.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Input { uint inputs[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Output { uint outputs[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

shared uint sums[256];

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint i = linearGroup() * 256u + t;
    sums[t] = i < p.count ? inputs[i] : 0u;
    barrier();
    for (uint offset = 1u; offset < 256u; offset <<= 1) {
        const uint add = t >= offset ? sums[t - offset] : 0u;
        barrier();
        sums[t] += add;
        barrier();
    }
    if (i < p.count) {
        outputs[i] = sums[t];
    }
}
