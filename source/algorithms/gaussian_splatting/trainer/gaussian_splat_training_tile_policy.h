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

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/trainer/turbo_gs_policy.h"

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

// What one step renders: the source raster, or the render raster of a
// Turbo-GS phase of it.
struct GaussianSplatActiveTrainingRaster {
    std::uint32_t active_width = 0;
    std::uint32_t active_height = 0;
    std::uint32_t source_projection_reference_width = 0;
    std::uint32_t source_projection_reference_height = 0;
    std::uint32_t dilation = 1;
    std::uint32_t phase_offset_x = 0;
    std::uint32_t phase_offset_y = 0;
};

// Host buffers reused by every tile of one scheduler: sized once for the
// largest tile, so materialising a tile never allocates.
struct GaussianSplatTrainingTileScratch {
    std::vector<std::uint8_t> target_rgb;
    std::vector<std::uint8_t> masked_target_rgba;  // empty without a masked target

    void preallocate(std::uint32_t maximum_width, std::uint32_t maximum_height, bool with_masked_target);
};

// Valid until the next materialisation into the same scratch.
struct GaussianSplatMaterializedTrainingTile {
    GaussianSplatCamera camera;
    const std::vector<std::uint8_t>* target_rgb = nullptr;
    const std::vector<std::uint8_t>* masked_target_rgba = nullptr;  // null without a masked target
};

// What a training step needs to train one tile: the pixels it owns (the
// core), where its render sits in the active raster and its crop in the
// source, and the normalisation that makes the per-tile losses of a photo
// add up to the photo's mean loss. Only the last tile updates.
struct GaussianSplatTiledStepControl {
    std::uint32_t tile_index = 0;
    std::uint32_t tile_count = 0;
    std::uint64_t loss_normalization_pixel_count = 0;
    std::uint32_t active_raster_width = 0;
    std::uint32_t active_raster_height = 0;
    std::uint32_t active_render_begin_x = 0;
    std::uint32_t active_render_begin_y = 0;
    std::uint32_t active_core_begin_x = 0;
    std::uint32_t active_core_begin_y = 0;
    std::uint32_t active_core_end_x = 0;
    std::uint32_t active_core_end_y = 0;
    std::uint32_t source_projection_reference_width = 0;
    std::uint32_t source_projection_reference_height = 0;
    std::uint32_t source_projection_crop_begin_x = 0;
    std::uint32_t source_projection_crop_begin_y = 0;

    bool last() const noexcept { return tile_index + 1U == tile_count; }
};

// `phase` may be null (an undilated step).
GaussianSplatActiveTrainingRaster makeGaussianSplatActiveTrainingRaster(std::uint32_t source_width,
                                                                        std::uint32_t source_height,
                                                                        const TurboGsDilatedPhase* phase);

// The camera whose image is exactly the source pixels of the tile's render
// window scaled by the dilation.
GaussianSplatCamera makeGaussianSplatTiledProjectionCamera(const GaussianSplatCamera& camera,
                                                           const GaussianSplatTrainingTile& tile, std::uint32_t dilation);

// Copies the tile's render window (core and halo) of the active target into
// the scratch. `active_masked_target_rgba` and `phase` may be null.
GaussianSplatMaterializedTrainingTile materializeGaussianSplatTrainingTile(
    const GaussianSplatCamera& source_camera, const std::vector<std::uint8_t>& active_target_rgb,
    const std::vector<std::uint8_t>* active_masked_target_rgba, const TurboGsDilatedPhase* phase,
    const GaussianSplatTrainingTile& tile, GaussianSplatTrainingTileScratch& scratch);

GaussianSplatTiledStepControl makeGaussianSplatTiledStepControl(const GaussianSplatActiveTrainingRaster& raster,
                                                                const GaussianSplatTrainingTile& tile,
                                                                std::uint32_t tile_index, std::uint32_t tile_count);

// The photo's phase restated for the tile camera: the same dilation and
// offsets, the tile camera as reference and the tile's render extent.
TurboGsDilatedPhase makeGaussianSplatTiledPhase(const TurboGsDilatedPhase& phase, const GaussianSplatTrainingTile& tile,
                                                const GaussianSplatCamera& tile_camera);

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
