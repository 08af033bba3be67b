#version 450
#extension GL_GOOGLE_include_directive : require
// Writes the accepted forward rows counted by 027 into their job's slice:
// (forward row, best train row, best distance, mutual), where mutual says
// that the train row's own best is this row. Slots follow the order of the
// atomic adds, so the host sorts each slice by row.

#include "027_compact_basic_accept.glsl"

layout(std430, set = 0, binding = 5) buffer EmitCounts { uint emit_counts[]; };
layout(std430, set = 0, binding = 6) writeonly buffer CompactMatches { uvec4 compact_matches[]; };

void main() {
    uint q;
    uint b;
    CompactJob job;
    if (!acceptForwardRow(q, b, job)) {
        return;
    }
    if (b >= job.reverse_count) {
        return;
    }
    const uint x = gl_GlobalInvocationID.x;
    const uint mutual = best_index[job.reverse_base + b] == x ? 1u : 0u;
    const uint slot = atomicAdd(emit_counts[gl_GlobalInvocationID.y], 1u);
    compact_matches[job.output_begin + slot] = uvec4(x, b, best_distance[q], mutual);
}
