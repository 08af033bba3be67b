#pragma once

// What one training run hands to the next: the Adam state of every splat
// parameter (on the host, or kept on the device so it crosses runs without a
// copy) and the brightness state of every photo, plus the finishing step
// that assembles a run's result from them. Both continuations are shared as
// pointers to const; only the optimizer continuation's cache and hand-over
// change behind that interface, under its mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_config.h"
#include "algorithms/gaussian_splatting/trainer/photo_brightness_compensation.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting {

// Splat transform lanes: mean (3), rotation quaternion (4), log-scale (3).
inline constexpr std::uint32_t kTransformLanes = 10;

// Host Adam state: row_count x (3 x coefficient_count + 23) floats.
struct GaussianSplatOptimizerState {
    std::uint32_t row_count = 0;
    std::uint32_t coefficient_count = 0;  // (degree + 1)^2 per colour channel
    std::uint32_t next_adam_time = 0;     // > 0
    std::vector<float> m1_transforms;     // 10 per row
    std::vector<float> m2_transforms;     // 10 per row
    std::vector<float> m1_sh;             // coefficient_count x 3 per row
    std::vector<float> m2_sh;             // one per row
    std::vector<float> m1_opacity;
    std::vector<float> m2_opacity;
};

// The same moments left on the device; copies share the allocations.
struct GaussianSplatOptimizerDeviceState {
    base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Vulkan;
    GaussianSplatVramMode vram_mode = GaussianSplatVramMode::LegacyBaseline;
    std::uint32_t row_count = 0;
    std::uint32_t coefficient_count = 0;
    std::uint32_t next_adam_time = 0;
    gpu::shared_device_buffer_typed<float> m1_transforms;
    gpu::shared_device_buffer_typed<float> m2_transforms;
    gpu::shared_device_buffer_typed<float> m1_sh;
    gpu::shared_device_buffer_typed<float> m2_sh;
    gpu::shared_device_buffer_typed<float> m1_opacity;
    gpu::shared_device_buffer_typed<float> m2_opacity;
};

class GaussianSplatOptimizerContinuation {
public:
    // Exported on the device (no host copy yet).
    GaussianSplatOptimizerContinuation(GaussianSplatOptimizerDeviceState device_state,
                                       const GaussianSplatOptimizerConfig& optimizer_config,
                                       GaussianSplatVramMode vram_mode);
    // Exported to the host; the vectors are moved in.
    GaussianSplatOptimizerContinuation(GaussianSplatOptimizerState&& host_state,
                                       const GaussianSplatOptimizerConfig& optimizer_config,
                                       GaussianSplatVramMode vram_mode);

    std::uint32_t rowCount() const noexcept { return row_count_; }
    std::uint32_t coefficientCount() const noexcept { return coefficient_count_; }
    std::uint32_t nextAdamTime() const noexcept { return next_adam_time_; }
    GaussianSplatVramMode vramMode() const noexcept { return vram_mode_; }
    const GaussianSplatOptimizerConfig& optimizerConfig() const noexcept { return optimizer_config_; }

    // The host state, downloaded once from a baseline-mode device state and
    // cached. Without a cached copy, a missing device state or a compressed
    // mode is a runtime check failure.
    GaussianSplatOptimizerState hostState() const;

    // Same memory mode and the same Adam constants and depth-gradient
    // detach; learning rates and schedules may differ.
    bool compatibleWith(const GaussianSplatOptimizerConfig& config, GaussianSplatVramMode vram_mode) const;

    // Hands the device state over to an importer on `api`: returns it and
    // forgets it when it is present, owned by `api` and of this memory
    // mode; nothing otherwise (the importer then takes hostState).
    std::optional<GaussianSplatOptimizerDeviceState> takeDeviceState(base::gpu::GpuExecutionApi api) const;

private:
    std::uint32_t row_count_ = 0;
    std::uint32_t coefficient_count_ = 0;
    std::uint32_t next_adam_time_ = 0;
    mutable std::mutex mutex_;
    mutable std::optional<GaussianSplatOptimizerDeviceState> device_state_;
    mutable std::optional<GaussianSplatOptimizerState> host_state_;
    GaussianSplatOptimizerConfig optimizer_config_;
    GaussianSplatVramMode vram_mode_ = GaussianSplatVramMode::LegacyBaseline;
};

class GaussianSplatPhotoBrightnessContinuation {
public:
    GaussianSplatPhotoBrightnessContinuation(std::vector<trainer::PhotoBrightnessState> states_in,
                                             const GaussianSplatOptimizerConfig& optimizer_config,
                                             std::uint32_t iteration_base_in);

    // Compensation on, and the same brightness learning rates, priors,
    // limits, joint start, Adam betas and brightness epsilon.
    bool compatibleWith(const GaussianSplatOptimizerConfig& config) const;
    const GaussianSplatOptimizerConfig& optimizerConfig() const noexcept { return optimizer_config_; }

    std::vector<trainer::PhotoBrightnessState> states;  // one per photo, view order
    std::uint32_t iteration_base = 0;  // brightness updates counted so far

private:
    GaussianSplatOptimizerConfig optimizer_config_;
};

// Same photos and bit-for-bit the same brightness values and counters (as
// floats: a NaN differs even from itself, +0 equals -0); the configuration
// and iteration base are not compared. False when either is null.
bool gaussianSplatPhotoBrightnessExactStateEqual(
    const std::shared_ptr<const GaussianSplatPhotoBrightnessContinuation>& a,
    const std::shared_ptr<const GaussianSplatPhotoBrightnessContinuation>& b);

// At most one of the two fetched Adam states is present.
struct GaussianSplatFetchedOptimizerState {
    std::optional<GaussianSplatOptimizerState> host;
    std::optional<GaussianSplatOptimizerDeviceState> device;
};

// A run's result: the trained scene and final progress, the brightness
// values and continuation (none without states), and the optimizer
// continuation when the run exports one and the fetched state has rows.
GaussianSplatTrainingResult buildTrainingContinuations(std::span<const trainer::PhotoBrightnessState> brightness_states,
                                                       const GaussianSplatOptimizerConfig& optimizer_config,
                                                       GaussianSplatFetchedOptimizerState fetched,
                                                       const GaussianSplatTrainingConfig& config,
                                                       std::uint32_t brightness_iteration_base,
                                                       GaussianSplatScene&& splats,
                                                       const GaussianSplatTrainingProgress& final_progress);

}  // namespace kestrivan::algorithms::gaussian_splatting
