#version 450
#extension GL_GOOGLE_include_directive : require

// Tile ranges [begin, end) of the sorted tile ids, 8 consecutive entries per
// invocation: a range starts where the id changes. Ids at or above the tile
// count (fillers) never write; an empty tile keeps its cleared (0, 0).

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Keys { uint keys[]; };
layout(std430, set = 0, binding = 1) buffer Ranges { uint ranges[]; };

layout(push_constant) uniform Params {
    uint count;
    uint tiles;
} p;

void main() {
    const uint first = linearInvocation() * 8u;
    for (uint k = 0u; k < 8u; ++k) {
        const uint i = first + k;
        if (i >= p.count) {
            return;
        }
        const uint id = keys[i];
        if (i == p.count - 1u && id < p.tiles) {
            ranges[2u * id + 1u] = p.count;
        }
        if (i == 0u) {
            if (id < p.tiles) {
                ranges[2u * id] = 0u;
            }
            continue;
        }
        const uint previous = keys[i - 1u];
        if (previous != id) {
            if (previous < p.tiles) {
                ranges[2u * previous + 1u] = i;
            }
            if (id < p.tiles) {
                ranges[2u * id] = i;
            }
        }
    }
}
