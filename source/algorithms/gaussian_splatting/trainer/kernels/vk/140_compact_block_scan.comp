#version 450
#extension GL_GOOGLE_include_directive : require

// Per block of 256 rows: the exclusive prefix of the kept flags (mask byte
// 0) and the block's total. Rows at or past the row count are not kept.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Mask { uint mask_words[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Destination { uint destination[]; };
layout(std430, set = 0, binding = 2) writeonly buffer BlockSums { uint block_sums[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint capacity;
} p;

shared uint scan[256];

void main() {
    const uint r = linearGroup() * 256u + gl_LocalInvocationID.x;
    const uint lane = gl_LocalInvocationID.x;
    uint keep = 0u;
    if (r < p.rows) {
        keep = ((mask_words[r >> 2] >> ((r & 3u) * 8u)) & 0xFFu) == 0u ? 1u : 0u;
    }
    scan[lane] = keep;
    barrier();
    for (uint stride = 1u; stride < 256u; stride <<= 1) {
        const uint add = lane >= stride ? scan[lane - stride] : 0u;
        barrier();
        scan[lane] += add;
        barrier();
    }
    if (r < p.rows) {
        destination[r] = scan[lane] - keep;
    }
    if (lane == 255u) {
        block_sums[linearGroup()] = scan[255];
    }
}
