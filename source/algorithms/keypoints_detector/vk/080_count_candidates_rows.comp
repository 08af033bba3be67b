#version 450
#extension GL_GOOGLE_include_directive : require

// Counts flagged pixels per row and in total (the caller zeroes both). The
// counts are exact; device-scope relaxed atomics are all that is needed.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Flags { uint flags[]; };
layout(std430, set = 0, binding = 1) buffer RowCounts { int row_counts[]; };
layout(std430, set = 0, binding = 2) buffer Total { int total[]; };

layout(push_constant) uniform Params {
    int width;
    int height;
    int count;
} p;

void main() {
    const uint i = siftLinearInvocation();
    if (p.count <= 0 || i >= uint(p.count) || p.width <= 0) {
        return;
    }
    if (flags[i] != 0u) {
        atomicAdd(row_counts[i / uint(p.width)], 1);
        atomicAdd(total[0], 1);
    }
}
