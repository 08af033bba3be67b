#version 450
#extension GL_GOOGLE_include_directive : require

// Radix pass, step 4: group w = d * R + s turns the counts of digit d over
// its 1024 blocks into output starts: exclusive prefix within the
// super-block plus the scanned sum of (d, s).

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Scanned { uint scanned[]; };
layout(std430, set = 0, binding = 1) buffer Counts { uint counts[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

shared uint scan[256];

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
    uint local_values[4];
    uint total = 0u;
    for (uint r = 0u; r < 4u; ++r) {
        const uint b = s * 1024u + t * 4u + r;
        local_values[r] = b < blocks ? counts[digit * blocks + b] : 0u;
        total += local_values[r];
    }
    scan[t] = total;
    barrier();
    for (uint offset = 1u; offset < 256u; offset <<= 1) {
        const uint add = t >= offset ? scan[t - offset] : 0u;
        barrier();
        scan[t] += add;
        barrier();
    }
    uint running = scanned[w] + scan[t] - total;
    for (uint r = 0u; r < 4u; ++r) {
        const uint b = s * 1024u + t * 4u + r;
        if (b < blocks) {
            counts[digit * blocks + b] = running;
        }
        running += local_values[r];
    }
}
