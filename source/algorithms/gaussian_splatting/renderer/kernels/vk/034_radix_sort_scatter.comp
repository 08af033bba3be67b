#version 450
#extension GL_GOOGLE_include_directive : require

// Radix pass, step 5: block b moves its 1024 pairs in 4 batches of 256 to
// start[digit] + rank, the rank counting the batch's earlier keys of the same
// digit, so equal digits keep their input order (a stable pass). Positions
// past the count hold the filler key 0xFFFFFFFF, which is never written.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer KeysIn { uint keys_in[]; };
layout(std430, set = 0, binding = 1) readonly buffer ValuesIn { uint values_in[]; };
layout(std430, set = 0, binding = 2) readonly buffer Counts { uint counts[]; };
layout(std430, set = 0, binding = 3) writeonly buffer KeysOut { uint keys_out[]; };
layout(std430, set = 0, binding = 4) writeonly buffer ValuesOut { uint values_out[]; };

layout(push_constant) uniform Params {
    uint count;
    uint blocks;
    uint shift;
} p;

const uint kFillerKey = 0xFFFFFFFFu;

shared uint digits[256];
shared uint starts[16];
shared uint batch_counts[16];

void main() {
    const uint b = linearGroup();
    const uint t = gl_LocalInvocationID.x;
    if (b >= p.blocks) {
        return;
    }
    if (t < 16u) {
        starts[t] = counts[t * p.blocks + b];
    }
    for (uint batch = 0u; batch < 4u; ++batch) {
        const uint i = b * 1024u + batch * 256u + t;
        const bool real = i < p.count;
        const uint key = real ? keys_in[i] : kFillerKey;
        const uint value = real ? values_in[i] : 0u;
        const uint digit = (key >> p.shift) & 15u;
        digits[t] = digit;
        if (t < 16u) {
            batch_counts[t] = 0u;
        }
        barrier();
        uint rank = 0u;
        for (uint k = 0u; k < t; ++k) {
            rank += digits[k] == digit ? 1u : 0u;
        }
        if (real && key != kFillerKey) {
            const uint destination = starts[digit] + rank;
            keys_out[destination] = key;
            values_out[destination] = value;
        }
        atomicAdd(batch_counts[digit], 1u);
        barrier();
        if (t < 16u) {
            starts[t] += batch_counts[t];
        }
        barrier();
    }
}
