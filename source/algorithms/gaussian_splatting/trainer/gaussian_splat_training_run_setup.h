#pragma once

// The part of a training run that touches no GPU: the dataset and the
// configuration are checked, in-memory targets become prepared views, the
// streamed request plan goes to the target source, the budget and the
// curriculum are fixed, continuations are checked, the initial scene is
// built and the active configuration is logged. Also the raster plan of a
// phase, which the back-end factory needs for every phase.

#include <chrono>
#include <cstdint>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_prepared_training_view.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"
#include "algorithms/gaussian_splatting/trainer/opti3dgs_frequency_curriculum.h"
#include "algorithms/gaussian_splatting/trainer/photo_brightness_compensation.h"
#include "base/gpu/gpu_execution_api.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

struct GaussianSplatTrainingRunSetup {
    // Every view's reference raster.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<GaussianSplatPreparedTrainingView> views;  // dataset order
    bool streamed_targets = false;
    std::uint32_t maximum_splats = 0;
    std::uint32_t total_iterations = 0;
    std::uint32_t global_end = 0;
    std::uint32_t curriculum_duration = 0;
    Opti3dgsScheduleBoundaries curriculum_boundaries;
    std::uint32_t photo_brightness_iteration_base = 0;
    GaussianSplatScene scene;
    std::vector<PhotoBrightnessState> photo_states;
    GaussianSplatOptimizerConfig optimizer_config;
    bool trace_every_update = false;
    std::chrono::steady_clock::time_point run_clock;
    // The sparse-point thinning was canceled: the run returns an empty result.
    bool canceled = false;
};

// Every broken condition is a runtime check failure; nothing touches a GPU.
GaussianSplatTrainingRunSetup setUpGaussianSplatTrainingRun(base::gpu::GpuExecutionApi gpu_api, int cuda_device,
                                                            const GaussianSplatTrainingDataset& dataset,
                                                            const GaussianSplatTrainingConfig& config,
                                                            const GaussianSplatTrainingCallbacks& callbacks);

// The empty result of a run canceled before a scene existed.
GaussianSplatTrainingResult emptyGaussianSplatTrainingResult();

struct PhaseTrainingRasterPlan {
    std::uint32_t active_width = 0;
    std::uint32_t active_height = 0;
    std::uint32_t max_tile_width = 0;
    std::uint32_t max_tile_height = 0;
    GaussianSplatTrainingTileConfig tiles;  // {0, 0} for a single tile
    double tile_pixel_fraction = 1.0;
};

// The extent a phase renders along one axis: reduced by a fixed Turbo-GS
// dilation, which must then divide it, at full resolution only.
std::uint64_t phaseRenderExtent(std::uint64_t reference_extent, const GaussianSplatDensificationConfig& densification,
                                Opti3dgsPixelReductionMode pixel_reduction_mode);

PhaseTrainingRasterPlan makePhaseTrainingRasterPlan(std::uint64_t reference_width, std::uint64_t reference_height,
                                                    const GaussianSplatDensificationConfig& densification,
                                                    const Opti3dgsFrequencyCurriculumConfig& curriculum,
                                                    const GaussianSplatTrainingTileConfig& tile_config);

// Targets as tightly packed RGB8 (alpha dropped) and masked RGBA8.
std::vector<std::uint8_t> imageToRgb(const base::image::Image& image);
std::vector<std::uint8_t> imageToMaskedRgba(const base::image::Image& image);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
