#version 450
#extension GL_GOOGLE_include_directive : require

// Stable compaction, first pass: the number of kept slots of every 256-slot
// tile. The host turns the counts into exclusive tile offsets.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Flags { uint flags[]; };
layout(std430, set = 0, binding = 1) readonly buffer Refined { float refined[]; };
layout(std430, set = 0, binding = 2) writeonly buffer TileCounts { int tile_counts[]; };

// StableCompactParameters.
layout(push_constant) uniform Params {
    int count;
    int width;
    int height;
    int input_kind;
} p;

#include "sift_stable_scan.glsl"

void main() {
    const uint tile = siftLinearGroup();
    // Uniform per group, so no invocation skips a barrier.
    if (p.count <= 0 || tile * kTileSize >= uint(p.count)) {
        return;
    }
    const uint i = tile * kTileSize + gl_LocalInvocationIndex;
    stableTileScan(stableKeep(i));
    if (gl_LocalInvocationIndex == 0u) {
        tile_counts[tile] = scan[kTileSize - 1u];
    }
}
