#version 450
#extension GL_GOOGLE_include_directive : require
// Counts the accepted forward rows of every job. A best row outside the
// reverse direction cannot be checked for mutuality: it marks the status
// word instead, and the host refuses the chunk.

#include "027_compact_basic_accept.glsl"

layout(std430, set = 0, binding = 5) buffer CompactCounts { uint compact_counts[]; };
layout(std430, set = 0, binding = 6) buffer CompactMetadata {
    uint status;
    uint total_compact_matches;
};

void main() {
    uint q;
    uint b;
    CompactJob job;
    if (!acceptForwardRow(q, b, job)) {
        return;
    }
    if (b >= job.reverse_count) {
        atomicOr(status, 1u);
        return;
    }
    atomicAdd(compact_counts[gl_GlobalInvocationID.y], 1u);
}
