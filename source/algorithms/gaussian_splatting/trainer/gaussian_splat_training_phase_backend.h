#pragma once

// The one interface through which a training run drives a training loop
// for one phase: scene, views, optimiser state, steps, pruning, borrowed
// scratch and export. Internal to the trainer; the run takes the factory
// as an argument so that its logic can be driven by a stand-in back end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_prepared_training_view.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_continuations.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_config.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_step_result.h"
#include "algorithms/gaussian_splatting/trainer/photo_brightness_compensation.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting {
class GaussianSplatRenderer;
}

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// Splat identities that survive pruning and growth.
struct GaussianSplatStableIdentityState {
    std::vector<std::uint32_t> global_ids;  // one per splat, strictly increasing
    std::uint32_t next_global_id = 0;       // above every id
};

class TrainingPhaseBackend {
public:
    virtual ~TrainingPhaseBackend() = default;

    virtual void setScene(const GaussianSplatScene& scene) = 0;
    // `photo_states` empty for fresh states; `target_source` null when the
    // targets are held in memory.
    virtual void setViews(const std::vector<GaussianSplatPreparedTrainingView>& views,
                          std::vector<PhotoBrightnessState> photo_states, std::uint32_t photo_iteration_base,
                          std::uint32_t initial_kernel, const Opti3dgsFrequencyCurriculumConfig& curriculum,
                          std::shared_ptr<GaussianSplatTrainingTargetSource> target_source) = 0;
    virtual void setOpti3dgsKernel(std::uint32_t kernel) = 0;
    virtual std::vector<PhotoBrightnessState> photoBrightnessStates() = 0;
    virtual void setOptimizerDeviceState(GaussianSplatOptimizerDeviceState state) = 0;
    virtual GaussianSplatOptimizerDeviceState optimizerDeviceState() = 0;
    virtual void setOptimizerState(const GaussianSplatOptimizerState& state) = 0;
    virtual GaussianSplatOptimizerState optimizerState() = 0;
    // `iteration` is local to the phase; the third weight is the GMSD weight.
    virtual GaussianSplatTrainingStepResult step(std::uint32_t iteration, std::uint32_t total_iterations,
                                                 float l1_weight, float ssim_weight, float gmsd_weight,
                                                 const Eigen::Vector3f& background, float background_noise) = 0;
    virtual GaussianSplatScene scene() = 0;
    // Present exactly when the back end keeps identities.
    virtual std::optional<GaussianSplatStableIdentityState> stableIdentityState() = 0;
    virtual void setStableIdentityState(const GaussianSplatStableIdentityState& state) = 0;
    virtual std::uint32_t splatCount() = 0;
    virtual GaussianSplatRenderer* renderer() = 0;
    // The loop's own gradient storage lent as scratch between two steps;
    // empty when asked for 0 floats or more than it holds.
    virtual std::optional<gpu::shared_device_buffer_typed<float>> borrowedShGradientBuffer(std::size_t floats) = 0;
    virtual std::optional<gpu::shared_device_buffer_typed<float>> borrowedTransformGradientBuffer(
        std::size_t floats) = 0;
    // Mask bytes: 0 keep, 1 prune. Returns the kept count.
    virtual std::uint32_t applyExternalPruneMask(const std::uint8_t* mask, std::size_t length) = 0;
};

// Which photo an update of a loop that trains one given view per call
// trains: update i modulo the photo count, or, with sweep ordering, the
// entry of the sweep's deterministic order. The order of a sweep is built
// once, when the sweep is first reached, and announced on standard output
// with a hash comparable across back ends (one-based photo numbers).
class GaussianSplatPhotoSweepCursor {
public:
    struct Selection {
        std::uint64_t view_index = 0;
        std::uint64_t sweep = 0;
    };

    GaussianSplatPhotoSweepCursor(std::uint64_t seed, bool shuffle_views, GaussianSplatPhotoOrderPolicy policy)
        : seed_(seed), shuffle_views_(shuffle_views), policy_(policy) {}

    Selection select(std::size_t view_count, std::uint32_t iteration);
    // New views: the next update builds its sweep's order again.
    void reset();

private:
    std::uint64_t seed_ = 0;
    bool shuffle_views_ = false;
    GaussianSplatPhotoOrderPolicy policy_ = GaussianSplatPhotoOrderPolicy::ShuffledCompleteSweeps;
    std::uint64_t cached_sweep_ = ~std::uint64_t{0};
    std::vector<std::uint32_t> sweep_order_;
};

struct TrainingPhaseBackendRequest {
    base::gpu::GpuExecutionApi api = base::gpu::GpuExecutionApi::Vulkan;
    std::uint64_t width = 0;  // reference raster of the photographs
    std::uint64_t height = 0;
    GaussianSplatOptimizerConfig optimizer;
    GaussianSplatDensificationConfig densification;
    Opti3dgsFrequencyCurriculumConfig curriculum;
    int cuda_device = 0;
    GaussianSplatSparseVisibility render_capacity_hint;
    GaussianSplatVramMode vram_mode = GaussianSplatVramMode::LegacyBaseline;
    GaussianSplatTrainingTileConfig tile_config;  // resolved tile limit
};

using TrainingPhaseBackendFactory =
    std::function<std::unique_ptr<TrainingPhaseBackend>(const TrainingPhaseBackendRequest&)>;

// The back end of the requested API over its training loop, sized by the
// phase raster plan. An API value outside the enumeration is refused.
std::unique_ptr<TrainingPhaseBackend> createTrainingPhaseBackend(const TrainingPhaseBackendRequest& request);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
