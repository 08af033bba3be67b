#pragma once

// Per-splat maths of the tile mapping: every visible splat writes exactly its
// share m of intersection entries (tile id, compact index) at its prefix-sum
// base, real tiles first in rectangle order (x fastest), then filler entries
// whose tile id is the tile count, which sorts after every real tile.

#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_host_device.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_projection_math.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

// cumulative_counts: inclusive prefix sums of the tile counts in depth order.
KESTRIVAN_SPLAT_HD void mapSplatToTiles(const RenderUniforms& un, const float* record,
                                        const std::uint32_t* cumulative_counts, std::uint32_t k,
                                        std::uint32_t* tile_ids, std::uint32_t* compact_ids) {
    const float conic_a = record[2];
    const float conic_b = record[3];
    const float conic_c = record[4];
    const float level = logf(255.0F * record[5]);
    float ex = 0.0F;
    float ey = 0.0F;
    conicExtents(conic_a, conic_b, conic_c, level, ex, ey);
    const GridEllipse g = mapToRenderedGrid(un, record[0], record[1], ex, ey, conic_a, conic_b, conic_c);
    const std::uint32_t tiles_x = un.data[slot::kTilesX];
    const std::uint32_t tiles_y = un.data[slot::kTilesY];
    const TileRect rect = tileRectangle(g.u, g.v, g.ex, g.ey, tiles_x, tiles_y);
    const std::uint32_t filler = tiles_x * tiles_y;

    const std::uint32_t base = k == 0U ? 0U : cumulative_counts[k - 1U];
    const std::uint32_t share = cumulative_counts[k] - base;
    const bool empty = rect.x0 >= rect.x1 || rect.y0 >= rect.y1;
    std::uint32_t limit = share;
    if (un.data[slot::kForceOpaqueOrTrustOrOutputMode] == 0U && !empty) {
        const std::uint32_t recount = countTileHits(g, level, rect);
        limit = recount < share ? recount : share;
    }
    std::uint32_t written = 0;
    if (!empty && limit > 0U) {
        for (std::uint32_t ty = rect.y0; ty < rect.y1 && written < limit; ++ty) {
            for (std::uint32_t tx = rect.x0; tx < rect.x1 && written < limit; ++tx) {
                if (tileIntersectsEllipse(g.u, g.v, g.conic_a, g.conic_b, g.conic_c, level, tx, ty)) {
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

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
