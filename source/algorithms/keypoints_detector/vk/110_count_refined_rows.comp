#version 450
#extension GL_GOOGLE_include_directive : require

// Counts valid refined records per input-image row and in total (the caller
// zeroes both). A record counts when valid >= 0.5 and its truncated y is a
// row in [0, rows).

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Refined { float refined[]; };
layout(std430, set = 0, binding = 1) buffer RowCounts { int row_counts[]; };
layout(std430, set = 0, binding = 2) buffer Total { int total[]; };

layout(push_constant) uniform Params {
    int count;
    int rows;
    int unused0;
    int unused1;
} p;

void main() {
    if (p.count <= 0) {
        return;
    }
    const uint step = siftInvocationCount();
    for (uint i = siftLinearInvocation(); i < uint(p.count); i += step) {
        const int row = int(refined[6u * i + 1u]);
        if (refined[6u * i + 5u] >= 0.5 && row >= 0 && row < p.rows) {
            atomicAdd(row_counts[row], 1);
            atomicAdd(total[0], 1);
        }
    }
}
