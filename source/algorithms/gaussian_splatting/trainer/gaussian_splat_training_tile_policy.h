#pragma once

// The cut of a training raster into tiles. Each tile owns the loss and
// gradient of its core pixels and renders a window 10 pixels wider on every
// side that is not a raster border: twice the SSIM window radius of 5, so
// the SSIM backward pass over the core sees the same neighbourhood as an
// untiled render. The cores partition the raster, so a photo's objective is
// covered exactly once.

#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

inline constexpr std::uint32_t kGaussianSplatTrainingTileHalo = 10;
// 2 x halo + 1: a core keeps at least one pixel.
inline constexpr std::uint32_t kGaussianSplatMinimumTrainingTileExtent = 21;
inline constexpr std::uint32_t kGaussianSplatDefaultTrainingTileExtent = 2048;

// Half-open ranges of one axis.
struct GaussianSplatTrainingTileAxisRange {
    std::uint32_t core_begin = 0;
    std::uint32_t core_end = 0;
    std::uint32_t render_begin = 0;
    std::uint32_t render_end = 0;

    friend bool operator==(const GaussianSplatTrainingTileAxisRange&,
                           const GaussianSplatTrainingTileAxisRange&) = default;
};

// Active-raster pixels; the render window is the core plus halo, clipped.
struct GaussianSplatTrainingTile {
    std::uint32_t core_begin_x = 0;
    std::uint32_t core_begin_y = 0;
    std::uint32_t core_end_x = 0;
    std::uint32_t core_end_y = 0;
    std::uint32_t render_begin_x = 0;
    std::uint32_t render_begin_y = 0;
    std::uint32_t render_end_x = 0;
    std::uint32_t render_end_y = 0;

    friend bool operator==(const GaussianSplatTrainingTile&, const GaussianSplatTrainingTile&) = default;
};

// Mode 0 never tiles; the other modes use the request, or 2048 x 2048 for
// an empty one. The result is always valid.
GaussianSplatTrainingTileConfig resolveGaussianSplatTrainingTileConfig(GaussianSplatVramMode mode,
                                                                       const GaussianSplatTrainingTileConfig& requested);

// Ranges of one axis in increasing order; a maximum of 0 means no limit.
std::vector<GaussianSplatTrainingTileAxisRange> makeAxisPlan(std::uint32_t full_extent,
                                                             std::uint32_t maximum_render_extent);

// Row-major tiles: index = row x columns + column. Disabled: one tile.
std::vector<GaussianSplatTrainingTile> makeGaussianSplatTrainingTilePlan(std::uint32_t full_width,
                                                                         std::uint32_t full_height,
                                                                         const GaussianSplatTrainingTileConfig& config);

// (largest render width, largest render height) of that plan: the raster a
// training loop and the tile scratch must hold.
std::pair<std::uint32_t, std::uint32_t> maximumGaussianSplatTrainingTileRasterExtent(
    std::uint32_t full_width, std::uint32_t full_height, const GaussianSplatTrainingTileConfig& config);

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
