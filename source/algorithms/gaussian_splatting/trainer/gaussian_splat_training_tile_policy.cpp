#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_tile_policy.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

GaussianSplatTrainingTileConfig resolveGaussianSplatTrainingTileConfig(GaussianSplatVramMode mode,
                                                                       const GaussianSplatTrainingTileConfig& requested) {
    RASSERT(isValidGaussianSplatVramMode(mode), static_cast<unsigned>(mode));
    if (mode == GaussianSplatVramMode::LegacyBaseline) {
        return {};
    }
    if (!gaussianSplatTrainingTilingEnabled(requested)) {
        return {kGaussianSplatDefaultTrainingTileExtent, kGaussianSplatDefaultTrainingTileExtent};
    }
    RASSERT(isValidGaussianSplatTrainingTileConfig(requested), requested.tile_width, requested.tile_height);
    return requested;
}

std::vector<GaussianSplatTrainingTileAxisRange> makeAxisPlan(std::uint32_t full_extent,
                                                             std::uint32_t maximum_render_extent) {
    RASSERT(full_extent > 0U, full_extent, maximum_render_extent);
    if (maximum_render_extent == 0U || full_extent <= maximum_render_extent) {
        return {{0U, full_extent, 0U, full_extent}};
    }
    RASSERT(maximum_render_extent >= kGaussianSplatMinimumTrainingTileExtent, full_extent, maximum_render_extent);
    const std::uint32_t core_budget = maximum_render_extent - 2U * kGaussianSplatTrainingTileHalo;
    const std::uint32_t divisions = (full_extent + core_budget - 1U) / core_budget;
    RASSERT(divisions > 1U, full_extent, maximum_render_extent, divisions);
    std::vector<GaussianSplatTrainingTileAxisRange> ranges;
    ranges.reserve(divisions);
    for (std::uint32_t i = 0; i < divisions; ++i) {
        // Even split: core widths differ by at most one pixel.
        const auto core_begin = static_cast<std::uint32_t>(std::uint64_t{i} * full_extent / divisions);
        const auto core_end = static_cast<std::uint32_t>((std::uint64_t{i} + 1U) * full_extent / divisions);
        const std::uint32_t render_begin =
            core_begin < kGaussianSplatTrainingTileHalo ? 0U : core_begin - kGaussianSplatTrainingTileHalo;
        const std::uint32_t render_end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{core_end} + kGaussianSplatTrainingTileHalo, full_extent));
        RASSERT(core_begin < core_end && render_begin <= core_begin && core_end <= render_end &&
                    render_end - render_begin <= maximum_render_extent,
                i, core_begin, core_end, render_begin, render_end, maximum_render_extent);
        ranges.push_back({core_begin, core_end, render_begin, render_end});
    }
    return ranges;
}

namespace {

struct AxisPlans {
    std::vector<GaussianSplatTrainingTileAxisRange> x_axis;
    std::vector<GaussianSplatTrainingTileAxisRange> y_axis;
};

AxisPlans makeAxisPlans(std::uint32_t full_width, std::uint32_t full_height,
                        const GaussianSplatTrainingTileConfig& config) {
    RASSERT(full_width > 0U && full_height > 0U && isValidGaussianSplatTrainingTileConfig(config), full_width,
            full_height, config.tile_width, config.tile_height);
    AxisPlans plans{makeAxisPlan(full_width, config.tile_width), makeAxisPlan(full_height, config.tile_height)};
    const auto& x_axis = plans.x_axis;
    const auto& y_axis = plans.y_axis;
    RASSERT(!x_axis.empty() && !y_axis.empty() && x_axis.size() <= std::numeric_limits<std::size_t>::max() / y_axis.size(),
            x_axis.size(), y_axis.size());
    return plans;
}

} // namespace

std::vector<GaussianSplatTrainingTile> makeGaussianSplatTrainingTilePlan(std::uint32_t full_width,
                                                                         std::uint32_t full_height,
                                                                         const GaussianSplatTrainingTileConfig& config) {
    const AxisPlans plans = makeAxisPlans(full_width, full_height, config);
    std::vector<GaussianSplatTrainingTile> tiles;
    tiles.reserve(plans.x_axis.size() * plans.y_axis.size());
    for (const GaussianSplatTrainingTileAxisRange& row : plans.y_axis) {
        for (const GaussianSplatTrainingTileAxisRange& column : plans.x_axis) {
            tiles.push_back({column.core_begin, row.core_begin, column.core_end, row.core_end, column.render_begin,
                             row.render_begin, column.render_end, row.render_end});
        }
    }
    return tiles;
}

std::pair<std::uint32_t, std::uint32_t> maximumGaussianSplatTrainingTileRasterExtent(
    std::uint32_t full_width, std::uint32_t full_height, const GaussianSplatTrainingTileConfig& config) {
    const AxisPlans plans = makeAxisPlans(full_width, full_height, config);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    for (const GaussianSplatTrainingTileAxisRange& column : plans.x_axis) {
        width = std::max(width, column.render_end - column.render_begin);
    }
    for (const GaussianSplatTrainingTileAxisRange& row : plans.y_axis) {
        height = std::max(height, row.render_end - row.render_begin);
    }
    return {width, height};
}

GaussianSplatActiveTrainingRaster makeGaussianSplatActiveTrainingRaster(std::uint32_t source_width,
                                                                        std::uint32_t source_height,
                                                                        const TurboGsDilatedPhase* phase) {
    GaussianSplatActiveTrainingRaster result{source_width, source_height, source_width, source_height, 1U, 0U, 0U};
    if (phase != nullptr) {
        result = {phase->render_width, phase->render_height, source_width,    source_height,
                  phase->dilation,     phase->offset_x,      phase->offset_y};
    }
    RASSERT(result.active_width > 0U && result.active_height > 0U && result.source_projection_reference_width > 0U &&
                result.source_projection_reference_height > 0U && result.dilation >= 1U &&
                result.phase_offset_x < result.dilation && result.phase_offset_y < result.dilation &&
                (phase == nullptr ||
                 (phase->reference_width == source_width && phase->reference_height == source_height)),
            result.active_width, result.active_height, source_width, source_height, result.dilation,
            result.phase_offset_x, result.phase_offset_y, phase != nullptr ? phase->reference_width : 0U,
            phase != nullptr ? phase->reference_height : 0U);
    return result;
}

GaussianSplatCamera makeGaussianSplatTiledProjectionCamera(const GaussianSplatCamera& camera,
                                                           const GaussianSplatTrainingTile& tile,
                                                           std::uint32_t dilation) {
    const std::uint64_t d = dilation;
    const std::uint64_t source_begin_x = d * tile.render_begin_x;
    const std::uint64_t source_begin_y = d * tile.render_begin_y;
    // Unsigned differences: a reversed window wraps to a huge size and fails.
    const std::uint64_t source_width = d * (std::uint64_t{tile.render_end_x} - tile.render_begin_x);
    const std::uint64_t source_height = d * (std::uint64_t{tile.render_end_y} - tile.render_begin_y);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    RASSERT(dilation >= 1U && source_begin_x <= std::numeric_limits<std::uint32_t>::max() && source_begin_y <= kMax &&
                tile.render_end_x >= tile.render_begin_x && tile.render_end_y >= tile.render_begin_y &&
                source_width <= kMax && source_height <= kMax,
            dilation, source_begin_x, source_begin_y, source_width, source_height);
    GaussianSplatCamera result = camera;
    result.image_width = source_width;
    result.image_height = source_height;
    result.cx = camera.cx - static_cast<double>(source_begin_x);
    result.cy = camera.cy - static_cast<double>(source_begin_y);
    result.consumed_image_radius_pixels = 0.0;
    return result;
}

void GaussianSplatTrainingTileScratch::preallocate(std::uint32_t maximum_width, std::uint32_t maximum_height,
                                                   bool with_masked_target) {
    RASSERT(maximum_width > 0U && maximum_height > 0U &&
                maximum_width <= std::numeric_limits<std::size_t>::max() / maximum_height / 4U,
            maximum_width, maximum_height);
    const std::size_t pixels = static_cast<std::size_t>(maximum_width) * maximum_height;
    target_rgb.resize(pixels * 3U);
    if (with_masked_target) {
        masked_target_rgba.resize(pixels * 4U);
    }
}

GaussianSplatMaterializedTrainingTile materializeGaussianSplatTrainingTile(
    const GaussianSplatCamera& source_camera, const std::vector<std::uint8_t>& active_target_rgb,
    const std::vector<std::uint8_t>* active_masked_target_rgba, const TurboGsDilatedPhase* phase,
    const GaussianSplatTrainingTile& tile, GaussianSplatTrainingTileScratch& scratch) {
    const std::uint64_t width = phase != nullptr ? phase->render_width : source_camera.image_width;
    const std::uint64_t height = phase != nullptr ? phase->render_height : source_camera.image_height;
    const std::uint32_t dilation = phase != nullptr ? phase->dilation : 1U;
    const std::uint64_t render_pixels = (std::uint64_t{tile.render_end_x} - tile.render_begin_x) *
                                        (std::uint64_t{tile.render_end_y} - tile.render_begin_y);
    RASSERT(width > 0U && height > 0U && dilation >= 1U && tile.core_begin_x < tile.core_end_x &&
                tile.core_begin_y < tile.core_end_y && tile.render_begin_x <= tile.core_begin_x &&
                tile.render_begin_y <= tile.core_begin_y && tile.core_end_x <= tile.render_end_x &&
                tile.core_end_y <= tile.render_end_y && tile.render_end_x <= width && tile.render_end_y <= height &&
                active_target_rgb.size() == width * height * 3U &&
                (active_masked_target_rgba == nullptr || active_masked_target_rgba->size() == width * height * 4U) &&
                scratch.target_rgb.capacity() >= render_pixels * 3U &&
                (active_masked_target_rgba == nullptr || scratch.masked_target_rgba.capacity() >= render_pixels * 4U) &&
                (phase == nullptr ||
                 (phase->reference_width == source_camera.image_width &&
                  phase->reference_height == source_camera.image_height && phase->offset_x < dilation &&
                  phase->offset_y < dilation)),
            width, height, dilation, tile.core_begin_x, tile.core_begin_y, tile.core_end_x, tile.core_end_y,
            tile.render_begin_x, tile.render_begin_y, tile.render_end_x, tile.render_end_y, active_target_rgb.size(),
            active_masked_target_rgba != nullptr ? active_masked_target_rgba->size() : 0U,
            scratch.target_rgb.capacity(), scratch.masked_target_rgba.capacity());
    const std::size_t rw = tile.render_end_x - tile.render_begin_x;
    const std::size_t rh = tile.render_end_y - tile.render_begin_y;
    scratch.target_rgb.resize(rw * rh * 3U);
    if (active_masked_target_rgba != nullptr) {
        scratch.masked_target_rgba.resize(rw * rh * 4U);
    } else {
        scratch.masked_target_rgba.clear();
    }
    for (std::size_t r = 0; r < rh; ++r) {
        const std::size_t source_pixel = (tile.render_begin_y + r) * width + tile.render_begin_x;
        std::copy_n(active_target_rgb.data() + source_pixel * 3U, rw * 3U, scratch.target_rgb.data() + r * rw * 3U);
        if (active_masked_target_rgba != nullptr) {
            std::copy_n(active_masked_target_rgba->data() + source_pixel * 4U, rw * 4U,
                        scratch.masked_target_rgba.data() + r * rw * 4U);
        }
    }
    GaussianSplatMaterializedTrainingTile result;
    result.camera = makeGaussianSplatTiledProjectionCamera(source_camera, tile, dilation);
    result.target_rgb = &scratch.target_rgb;
    result.masked_target_rgba = active_masked_target_rgba != nullptr ? &scratch.masked_target_rgba : nullptr;
    return result;
}

GaussianSplatTiledStepControl makeGaussianSplatTiledStepControl(const GaussianSplatActiveTrainingRaster& raster,
                                                                const GaussianSplatTrainingTile& tile,
                                                                std::uint32_t tile_index, std::uint32_t tile_count) {
    const std::uint64_t crop_x = std::uint64_t{raster.dilation} * tile.render_begin_x;
    const std::uint64_t crop_y = std::uint64_t{raster.dilation} * tile.render_begin_y;
    RASSERT(tile_count > 1U && tile_index < tile_count && tile.render_end_x <= raster.active_width &&
                tile.render_end_y <= raster.active_height && crop_x <= std::numeric_limits<std::uint32_t>::max() &&
                crop_y <= std::numeric_limits<std::uint32_t>::max(),
            tile_index, tile_count, tile.render_end_x, tile.render_end_y, raster.active_width, raster.active_height,
            crop_x, crop_y);
    GaussianSplatTiledStepControl control;
    control.tile_index = tile_index;
    control.tile_count = tile_count;
    control.loss_normalization_pixel_count = std::uint64_t{raster.active_width} * raster.active_height;
    control.active_raster_width = raster.active_width;
    control.active_raster_height = raster.active_height;
    control.active_render_begin_x = tile.render_begin_x;
    control.active_render_begin_y = tile.render_begin_y;
    control.active_core_begin_x = tile.core_begin_x;
    control.active_core_begin_y = tile.core_begin_y;
    control.active_core_end_x = tile.core_end_x;
    control.active_core_end_y = tile.core_end_y;
    control.source_projection_reference_width = raster.source_projection_reference_width;
    control.source_projection_reference_height = raster.source_projection_reference_height;
    control.source_projection_crop_begin_x = static_cast<std::uint32_t>(crop_x);
    control.source_projection_crop_begin_y = static_cast<std::uint32_t>(crop_y);
    return control;
}

TurboGsDilatedPhase makeGaussianSplatTiledPhase(const TurboGsDilatedPhase& phase, const GaussianSplatTrainingTile& tile,
                                                const GaussianSplatCamera& tile_camera) {
    TurboGsDilatedPhase result = phase;
    result.reference_width = static_cast<std::uint32_t>(tile_camera.image_width);
    result.reference_height = static_cast<std::uint32_t>(tile_camera.image_height);
    result.render_width = tile.render_end_x - tile.render_begin_x;
    result.render_height = tile.render_end_y - tile.render_begin_y;
    RASSERT(result.dilation >= 1U && result.offset_x < result.dilation && result.offset_y < result.dilation &&
                tile_camera.image_width <= std::numeric_limits<std::uint32_t>::max() &&
                tile_camera.image_height <= std::numeric_limits<std::uint32_t>::max() &&
                result.render_width == turboGsDilatedExtent(result.reference_width, result.offset_x, result.dilation) &&
                result.render_height == turboGsDilatedExtent(result.reference_height, result.offset_y, result.dilation),
            result.dilation, result.offset_x, result.offset_y, result.reference_width, result.reference_height,
            result.render_width, result.render_height);
    return result;
}

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
