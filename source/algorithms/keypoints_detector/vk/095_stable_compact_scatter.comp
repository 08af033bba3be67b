#version 450
#extension GL_GOOGLE_include_directive : require

// Stable compaction, second pass: every kept slot goes to its tile's offset
// plus its rank inside the tile, so kept items keep their source order. Flag
// input gives candidate records {i mod width, i / width, flag}; refined input
// copies the six floats of the record.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Flags { uint flags[]; };
layout(std430, set = 0, binding = 1) readonly buffer Refined { float refined[]; };
layout(std430, set = 0, binding = 2) readonly buffer TileOffsets { int tile_offsets[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Candidates { int candidates[]; };
layout(std430, set = 0, binding = 4) writeonly buffer Compact { float compact[]; };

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
    const bool keep = stableKeep(i);
    const int rank = stableTileScan(keep);
    if (!keep) {
        return;
    }
    const uint d = uint(tile_offsets[tile] + rank - 1);
    if (p.input_kind == kInputFlags) {
        candidates[3u * d + 0u] = int(i % uint(p.width));
        candidates[3u * d + 1u] = int(i / uint(p.width));
        candidates[3u * d + 2u] = int(flags[i]);
    } else {
        for (uint f = 0u; f < kRefinedFields; ++f) {
            compact[kRefinedFields * d + f] = refined[kRefinedFields * i + f];
        }
    }
}
