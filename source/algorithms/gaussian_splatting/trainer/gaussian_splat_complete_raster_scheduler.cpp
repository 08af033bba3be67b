#include "algorithms/gaussian_splatting/trainer/gaussian_splat_complete_raster_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

constexpr std::uint32_t kSsimRadius = 5;

}  // namespace

GaussianSplatSelectedTrainingRaster selectGaussianSplatTrainingRaster(const GaussianSplatPreparedTrainingView& view,
                                                                      std::uint32_t active_dilation, std::uint64_t seed,
                                                                      std::uint32_t iteration) {
    GaussianSplatSelectedTrainingRaster result;
    result.view = &view;
    result.phase = turboGsDilatedPhase(static_cast<std::uint32_t>(view.camera.image_width),
                                       static_cast<std::uint32_t>(view.camera.image_height), active_dilation, seed,
                                       iteration);
    result.dilated = active_dilation > 1U;
    const std::uint64_t phase_count = std::uint64_t{active_dilation} * active_dilation;
    const std::uint64_t phase_index = std::uint64_t{result.phase.offset_y} * active_dilation + result.phase.offset_x;
    RASSERT(active_dilation == 1U ||
                (view.dilated_target_rgb.size() == phase_count &&
                 (view.masked_target_rgba.empty() || view.dilated_masked_target_rgba.size() == phase_count) &&
                 phase_index < phase_count),
            active_dilation, view.dilated_target_rgb.size(), view.dilated_masked_target_rgba.size(), phase_index);
    if (active_dilation == 1U) {
        result.target_rgb = view.shared_target_rgb ? view.shared_target_rgb.get() : &view.target_rgb;
    } else {
        result.target_rgb = &view.dilated_target_rgb[phase_index];
    }
    if (view.shared_masked_target_rgba) {
        result.masked_target_rgba = view.shared_masked_target_rgba.get();
    } else if (!view.masked_target_rgba.empty()) {
        result.masked_target_rgba =
            active_dilation == 1U ? &view.masked_target_rgba : &view.dilated_masked_target_rgba[phase_index];
    }
    result.raster = makeGaussianSplatActiveTrainingRaster(static_cast<std::uint32_t>(view.camera.image_width),
                                                          static_cast<std::uint32_t>(view.camera.image_height),
                                                          result.dilated ? &result.phase : nullptr);
    const std::size_t active_pixels =
        static_cast<std::size_t>(result.raster.active_width) * result.raster.active_height;
    RASSERT(result.target_rgb != nullptr && result.target_rgb->size() == active_pixels * 3U &&
                (result.masked_target_rgba == nullptr || result.masked_target_rgba->size() == active_pixels * 4U),
            active_pixels, result.target_rgb == nullptr ? 0U : result.target_rgb->size(),
            result.masked_target_rgba == nullptr ? 0U : result.masked_target_rgba->size());
    return result;
}

GaussianSplatTrainingStepResult mergeGaussianSplatTileStepResults(std::vector<GaussianSplatTrainingStepResult> tiles) {
    RASSERT(!tiles.empty());
    std::uint32_t visible = 0;
    std::uint32_t intersections = 0;
    bool finite = true;
    bool loss_available = true;
    float loss = 0.0F;
    for (const GaussianSplatTrainingStepResult& tile : tiles) {
        visible = std::max(visible, tile.num_visible);
        intersections += tile.num_intersections;
        finite = finite && tile.finite;
        loss_available = loss_available && tile.loss_available;
        loss = loss_available ? loss + tile.loss : 0.0F;
    }
    GaussianSplatTrainingStepResult merged = std::move(tiles.back());
    if (loss_available) {
        loss += merged.photo_brightness.regularization_loss;
    }
    merged.num_visible = visible;
    merged.num_intersections = intersections;
    merged.finite = finite;
    merged.loss_available = loss_available;
    merged.loss = loss;
    return merged;
}

GaussianSplatCompleteRasterScheduler::GaussianSplatCompleteRasterScheduler(
    const GaussianSplatTrainingTileConfig& tile_limit, std::uint32_t maximum_active_tile_width,
    std::uint32_t maximum_active_tile_height)
    : tile_limit_(tile_limit) {
    RASSERT(maximum_active_tile_width > 0U && maximum_active_tile_height > 0U, maximum_active_tile_width,
            maximum_active_tile_height);
    if (gaussianSplatTrainingTilingEnabled(tile_limit_)) {
        scratch_.preallocate(maximum_active_tile_width, maximum_active_tile_height, true);
    }
}

GaussianSplatTrainingStepResult GaussianSplatCompleteRasterScheduler::execute(
    const GaussianSplatSelectedTrainingRaster& selected, const GaussianSplatCompleteRasterContext& context,
    const GaussianSplatTileStep& tile_step) {
    RASSERT(selected.view != nullptr && selected.target_rgb != nullptr && context.backend_name != nullptr &&
            static_cast<bool>(tile_step));
    const GaussianSplatActiveTrainingRaster& raster = selected.raster;
    const std::vector<GaussianSplatTrainingTile> tile_plan =
        makeGaussianSplatTrainingTilePlan(raster.active_width, raster.active_height, tile_limit_);
    RASSERT(!tile_plan.empty(), raster.active_width, raster.active_height);
    const TurboGsDilatedPhase* phase = selected.dilated ? &selected.phase : nullptr;
    const GaussianSplatCamera& camera = selected.view->camera;
    if (tile_plan.size() == 1U) {
        return tile_step(camera, *selected.target_rgb, selected.masked_target_rgba, phase, nullptr);
    }
    RASSERT(context.gmsd_weight == 0.0F && tile_plan.size() <= std::numeric_limits<std::uint32_t>::max(),
            context.gmsd_weight, tile_plan.size());
    if (context.view_index == 0U) {
        std::printf(
            "[TILED-COMPLETE-RASTER-TRAINING] backend=%s iter=%u sweep=%llu source=%zux%zu active=%ux%u dilation=%u "
            "phase=%u,%u limit=%ux%u tiles=%zu render_halo=%u ssim_radius=%u objective_coverage=complete_once "
            "gradient_ownership=prediction_core gradient_reduction=sum refine_gradient_reference=source_image "
            "screen_radius_reference=source_image covariance_clamp_reference=source_image adam_updates_per_photo=1 "
            "brightness_updates_per_photo=1\n",
            context.backend_name, context.iteration, static_cast<unsigned long long>(context.sweep),
            static_cast<std::size_t>(camera.image_width), static_cast<std::size_t>(camera.image_height),
            raster.active_width, raster.active_height, raster.dilation, raster.phase_offset_x, raster.phase_offset_y,
            tile_limit_.tile_width, tile_limit_.tile_height, tile_plan.size(), kGaussianSplatTrainingTileHalo,
            kSsimRadius);
        std::fflush(stdout);
    }
    const auto tile_count = static_cast<std::uint32_t>(tile_plan.size());
    std::vector<GaussianSplatTrainingStepResult> results;
    results.reserve(tile_plan.size());
    for (std::uint32_t i = 0; i < tile_count; ++i) {
        const GaussianSplatTrainingTile& tile = tile_plan[i];
        const GaussianSplatMaterializedTrainingTile materialized = materializeGaussianSplatTrainingTile(
            camera, *selected.target_rgb, selected.masked_target_rgba, phase, tile, scratch_);
        RASSERT(materialized.target_rgb != nullptr, i, tile_count);
        const GaussianSplatTiledStepControl control = makeGaussianSplatTiledStepControl(raster, tile, i, tile_count);
        TurboGsDilatedPhase tiled_phase;
        if (phase != nullptr) {
            tiled_phase = makeGaussianSplatTiledPhase(*phase, tile, materialized.camera);
        }
        results.push_back(tile_step(materialized.camera, *materialized.target_rgb, materialized.masked_target_rgba,
                                    phase != nullptr ? &tiled_phase : nullptr, &control));
    }
    return mergeGaussianSplatTileStepResults(std::move(results));
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
