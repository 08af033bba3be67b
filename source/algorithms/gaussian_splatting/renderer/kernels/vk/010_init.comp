#version 450
#extension GL_GOOGLE_include_directive : require

// Per-render reset: counters to 0 (also for a count of 0), per-splat tile
// counts and radii to 0, and with the identity flag (sort-all renders) the
// identity id list and the 1e30 depth that sorts after every real depth.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) writeonly buffer Ids { uint ids[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Depths { float depths[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Visible { uint visible_count[]; };
layout(std430, set = 0, binding = 3) writeonly buffer TileCounts { uint tile_counts[]; };
// Word 0 the running intersection total, word 1 set when it wrapped.
layout(std430, set = 0, binding = 4) writeonly buffer Total { uint total_tiles[]; };
layout(std430, set = 0, binding = 5) writeonly buffer Radii { float radii[]; };

layout(push_constant) uniform Params {
    uint count;
    uint identity;
} p;

void main() {
    const uint i = linearInvocation();
    if (i == 0u) {
        visible_count[0] = 0u;
        total_tiles[0] = 0u;
        total_tiles[1] = 0u;
    }
    if (i >= p.count) {
        return;
    }
    tile_counts[i] = 0u;
    radii[i] = 0.0;
    if (p.identity != 0u) {
        ids[i] = i;
        depths[i] = 1e30;
    }
}
