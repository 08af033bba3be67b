#version 450
#extension GL_GOOGLE_include_directive : require

// Tiles touched by each projected record on the plain (undilated) grid.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Projected { float projected[]; };
layout(std430, set = 0, binding = 1) writeonly buffer TileCounts { uint tile_counts[]; };

layout(push_constant) uniform Params {
    uint count;
    uint tiles_x;
    uint tiles_y;
} p;

// The helpers below read no uniform word or camera word on this path.
uint cam[1];
struct Unused { uint w[32]; };
Unused un;
float uf(uint i) { return 0.0; }

#include "splat_vk_projection.glsl"

void main() {
    const uint i = linearInvocation();
    if (i >= p.count) {
        return;
    }
    const uint base = i * 9u;
    const float a = projected[base + 2u];
    const float b = projected[base + 3u];
    const float c = projected[base + 4u];
    const float level = log(255.0 * projected[base + 5u]);
    const vec2 e = conicExtents(a, b, c, level);
    const GridEllipse g = mapToRenderedGrid(1u, 0u, 0u, projected[base], projected[base + 1u], e, a, b, c);
    const uvec4 rect = tileRectangle(g.u, g.v, g.ex, g.ey, p.tiles_x, p.tiles_y);
    tile_counts[i] = countTileHits(g, level, rect);
}
