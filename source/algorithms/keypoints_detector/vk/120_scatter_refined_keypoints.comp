#version 450
#extension GL_GOOGLE_include_directive : require

// Copies every valid refined record (the filter of the row count) to a slot
// claimed from its row's cursor, prefilled with the exclusive row offsets.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Refined { float refined[]; };
layout(std430, set = 0, binding = 1) buffer RowCursors { int row_cursors[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Compact { float compact[]; };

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
            const uint slot = uint(atomicAdd(row_cursors[row], 1));
            for (uint f = 0u; f < 6u; ++f) {
                compact[6u * slot + f] = refined[6u * i + f];
            }
        }
    }
}
