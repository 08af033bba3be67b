#version 450
#extension GL_GOOGLE_include_directive : require

// Writes one candidate record {x, y, flag} per flagged pixel at a slot
// claimed from its row's cursor (prefilled with the exclusive row offsets):
// rows come out in order, the order inside a row follows the scheduling.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Flags { uint flags[]; };
layout(std430, set = 0, binding = 1) buffer RowCursors { int row_cursors[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Candidates { int candidates[]; };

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
    const uint flag = flags[i];
    if (flag == 0u) {
        return;
    }
    const uint y = i / uint(p.width);
    const uint x = i % uint(p.width);
    const int slot = atomicAdd(row_cursors[y], 1);
    candidates[3 * slot + 0] = int(x);
    candidates[3 * slot + 1] = int(y);
    candidates[3 * slot + 2] = int(flag);
}
