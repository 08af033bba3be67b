#version 450
#extension GL_GOOGLE_include_directive : require

// Tile/splat intersection pairs: visible splat k (depth order) fills exactly
// its reserved slots [sum[k - 1], sum[k]) with (tile id, k) for the tiles it
// touches, x fastest, then filler pairs whose tile id is the tile count,
// which sorts after every real tile. Uniform words: 24 sample step, 25 sample
// offset x, 26, 27 tiles of the rendered grid, 28 sample offset y, 30 visible
// count, 31 non-zero: trust the reserved counts instead of recounting.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_uniforms.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Projected { float projected[]; };
layout(std430, set = 0, binding = 1) readonly buffer Sums { uint cumulative_counts[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Keys { uint tile_ids[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Values { uint compact_ids[]; };

// No camera word is read on this path.
uint cam[1];

#include "splat_vk_projection.glsl"

void main() {
    const uint k = linearInvocation();
    if (k >= un.w[30]) {
        return;
    }
    const uint base9 = k * 9u;
    const float a = projected[base9 + 2u];
    const float b = projected[base9 + 3u];
    const float c = projected[base9 + 4u];
    const float level = log(255.0 * projected[base9 + 5u]);
    const vec2 e = conicExtents(a, b, c, level);
    const GridEllipse g =
        mapToRenderedGrid(un.w[24], un.w[25], un.w[28], projected[base9], projected[base9 + 1u], e, a, b, c);
    const uint tiles_x = un.w[26];
    const uint tiles_y = un.w[27];
    const uvec4 rect = tileRectangle(g.u, g.v, g.ex, g.ey, tiles_x, tiles_y);
    const uint filler = tiles_x * tiles_y;

    const uint base = k == 0u ? 0u : cumulative_counts[k - 1u];
    const uint share = cumulative_counts[k] - base;
    const bool empty = rect.x >= rect.y || rect.z >= rect.w;
    uint limit = share;
    if (un.w[31] == 0u && !empty) {
        limit = min(countTileHits(g, level, rect), share);
    }
    uint written = 0u;
    if (!empty && limit > 0u) {
        for (uint ty = rect.z; ty < rect.w && written < limit; ++ty) {
            for (uint tx = rect.x; tx < rect.y && written < limit; ++tx) {
                if (tileIntersectsEllipse(g.u, g.v, g.a, g.b, g.c, level, tx, ty)) {
                    tile_ids[base + written] = ty * tiles_x + tx;
                    compact_ids[base + written] = k;
                    ++written;
                }
            }
        }
    }
    for (; written < share; ++written) {
        tile_ids[base + written] = filler;
        compact_ids[base + written] = k;
    }
}
