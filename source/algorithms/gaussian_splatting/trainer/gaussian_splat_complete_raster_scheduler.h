#pragma once

// One training step trains one photo. When the photo's active raster is
// larger than the tile limit, the scheduler cuts the step into tile steps
// so that the photo is trained exactly as if it had been rendered in one
// piece: every active pixel enters the objective once (each tile owns its
// core), the tile gradients add up and the optimiser and the photo's
// brightness are updated once, after the last tile. It also picks the
// Turbo-GS phase and the target a step trains. No GPU work happens here:
// the caller's tile step does it.

#include <cstdint>
#include <functional>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_prepared_training_view.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_step_result.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_tile_policy.h"
#include "algorithms/gaussian_splatting/trainer/turbo_gs_policy.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// The raster one step trains; points into the prepared view, valid while
// the view is not replaced.
struct GaussianSplatSelectedTrainingRaster {
    const GaussianSplatPreparedTrainingView* view = nullptr;
    const std::vector<std::uint8_t>* target_rgb = nullptr;
    const std::vector<std::uint8_t>* masked_target_rgba = nullptr;  // may be null
    TurboGsDilatedPhase phase;
    GaussianSplatActiveTrainingRaster raster;
    // Dilation above 1: only then is the phase handed to the step.
    bool dilated = false;
};

struct GaussianSplatCompleteRasterContext {
    const char* backend_name = nullptr;  // "cuda" or "vulkan"
    std::uint32_t iteration = 0;
    std::uint64_t sweep = 0;
    std::uint64_t view_index = 0;
    float gmsd_weight = 0.0F;
};

// Trains one raster: (camera, RGB target, masked RGBA or null, phase or
// null, tile control or null) -> the step's result.
using GaussianSplatTileStep = std::function<GaussianSplatTrainingStepResult(
    const GaussianSplatCamera&, const std::vector<std::uint8_t>&, const std::vector<std::uint8_t>*,
    const TurboGsDilatedPhase*, const GaussianSplatTiledStepControl*)>;

// The phase of the step and the view's target for it. `active_dilation` is
// the fixed Turbo-GS dilation when dilated rendering is on, else the view's
// curriculum dilation.
GaussianSplatSelectedTrainingRaster selectGaussianSplatTrainingRaster(const GaussianSplatPreparedTrainingView& view,
                                                                      std::uint32_t active_dilation, std::uint64_t seed,
                                                                      std::uint32_t iteration);

// Tile results of one photo as one step: visible is the largest, the
// intersections and the losses add up (the photo's brightness
// regularisation, which only an untiled step counts itself, is added once
// from the last tile), finite and valid only when every tile says so, and
// everything else comes from the last tile, the one that updated.
GaussianSplatTrainingStepResult mergeGaussianSplatTileStepResults(std::vector<GaussianSplatTrainingStepResult> tiles);

class GaussianSplatCompleteRasterScheduler {
public:
    // The maxima are the largest active raster one tile step may receive.
    GaussianSplatCompleteRasterScheduler(const GaussianSplatTrainingTileConfig& tile_limit,
                                         std::uint32_t maximum_active_tile_width,
                                         std::uint32_t maximum_active_tile_height);

    // Tiles run strictly one after another: they share one scratch. An
    // exception of a tile step leaves at once.
    GaussianSplatTrainingStepResult execute(const GaussianSplatSelectedTrainingRaster& selected,
                                            const GaussianSplatCompleteRasterContext& context,
                                            const GaussianSplatTileStep& tile_step);

    const GaussianSplatTrainingTileConfig& tileLimit() const noexcept { return tile_limit_; }

private:
    GaussianSplatTrainingTileConfig tile_limit_;
    GaussianSplatTrainingTileScratch scratch_;
};

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
