#version 450
#extension GL_GOOGLE_include_directive : require

// Radix pass, step 3: one group turns the 16 R reduced sums (digit-major)
// into their exclusive prefix sum in place, 256 entries per round with the
// running total carried between rounds.

layout(local_size_x = 256) in;

layout(std430, set = 0, binding = 0) buffer Reduced { uint reduced[]; };

layout(push_constant) uniform Params {
    uint entries;
} p;

shared uint scan[256];
shared uint carry;

void main() {
    const uint t = gl_LocalInvocationID.x;
    if (t == 0u) {
        carry = 0u;
    }
    barrier();
    const uint rounds = (p.entries + 255u) / 256u;
    for (uint round = 0u; round < rounds; ++round) {
        const uint i = round * 256u + t;
        const uint value = i < p.entries ? reduced[i] : 0u;
        scan[t] = value;
        barrier();
        for (uint offset = 1u; offset < 256u; offset <<= 1) {
            const uint add = t >= offset ? scan[t - offset] : 0u;
            barrier();
            scan[t] += add;
            barrier();
        }
        if (i < p.entries) {
            reduced[i] = carry + scan[t] - value;
        }
        barrier();
        if (t == 255u) {
            carry += scan[255];
        }
        barrier();
    }
}
