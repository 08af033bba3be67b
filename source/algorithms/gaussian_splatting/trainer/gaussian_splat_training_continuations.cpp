#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_continuations.h"

#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

GaussianSplatOptimizerContinuation::GaussianSplatOptimizerContinuation(
    GaussianSplatOptimizerDeviceState device_state, const GaussianSplatOptimizerConfig& optimizer_config,
    GaussianSplatVramMode vram_mode)
    : row_count_(device_state.row_count),
      coefficient_count_(device_state.coefficient_count),
      next_adam_time_(device_state.next_adam_time),
      device_state_(std::move(device_state)),
      optimizer_config_(optimizer_config),
      vram_mode_(vram_mode) {}

GaussianSplatOptimizerContinuation::GaussianSplatOptimizerContinuation(
    GaussianSplatOptimizerState&& host_state, const GaussianSplatOptimizerConfig& optimizer_config,
    GaussianSplatVramMode vram_mode)
    : row_count_(host_state.row_count),
      coefficient_count_(host_state.coefficient_count),
      next_adam_time_(host_state.next_adam_time),
      host_state_(std::move(host_state)),
      optimizer_config_(optimizer_config),
      vram_mode_(vram_mode) {}

GaussianSplatOptimizerState GaussianSplatOptimizerContinuation::hostState() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (host_state_) {
        return *host_state_;
    }
    // Compressed modes keep their moments in the loop's own layout; only the
    // baseline layout is the host layout.
    RASSERT(device_state_.has_value() && vram_mode_ == GaussianSplatVramMode::LegacyBaseline,
            device_state_.has_value(), static_cast<std::uint32_t>(vram_mode_));
    const GaussianSplatOptimizerDeviceState& device = *device_state_;
    GaussianSplatOptimizerState host;
    host.row_count = row_count_;
    host.coefficient_count = coefficient_count_;
    host.next_adam_time = next_adam_time_;
    const std::size_t rows = row_count_;
    const auto download = [](const gpu::shared_device_buffer_typed<float>& buffer, std::vector<float>& out,
                             std::size_t count) {
        out.resize(count);
        if (count > 0) {
            buffer.readN(out.data(), count);
        }
    };
    download(device.m1_transforms, host.m1_transforms, rows * kTransformLanes);
    download(device.m2_transforms, host.m2_transforms, rows * kTransformLanes);
    download(device.m1_sh, host.m1_sh, rows * coefficient_count_ * 3U);
    download(device.m2_sh, host.m2_sh, rows);
    download(device.m1_opacity, host.m1_opacity, rows);
    download(device.m2_opacity, host.m2_opacity, rows);
    host_state_ = std::move(host);
    return *host_state_;
}

bool GaussianSplatOptimizerContinuation::compatibleWith(const GaussianSplatOptimizerConfig& config,
                                                        GaussianSplatVramMode vram_mode) const {
    // Float == : a NaN never matches.
    return vram_mode_ == vram_mode && optimizer_config_.adam_beta1 == config.adam_beta1 &&
           optimizer_config_.adam_beta2 == config.adam_beta2 &&
           optimizer_config_.adam_epsilon == config.adam_epsilon &&
           optimizer_config_.projected_mean_depth_gradient_detach_enabled ==
               config.projected_mean_depth_gradient_detach_enabled;
}

std::optional<GaussianSplatOptimizerDeviceState> GaussianSplatOptimizerContinuation::takeDeviceState(
    base::gpu::GpuExecutionApi api) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!device_state_ || device_state_->gpu_api != api || device_state_->vram_mode != vram_mode_) {
        return std::nullopt;
    }
    std::optional<GaussianSplatOptimizerDeviceState> taken = std::move(device_state_);
    device_state_.reset();
    return taken;
}

GaussianSplatPhotoBrightnessContinuation::GaussianSplatPhotoBrightnessContinuation(
    std::vector<trainer::PhotoBrightnessState> states_in, const GaussianSplatOptimizerConfig& optimizer_config,
    std::uint32_t iteration_base_in)
    : states(std::move(states_in)), iteration_base(iteration_base_in), optimizer_config_(optimizer_config) {}

bool GaussianSplatPhotoBrightnessContinuation::compatibleWith(const GaussianSplatOptimizerConfig& config) const {
    const GaussianSplatOptimizerConfig& own = optimizer_config_;
    return config.photo_brightness_compensation_enabled &&
           own.photo_brightness_multiplier_lr == config.photo_brightness_multiplier_lr &&
           own.photo_brightness_offset_lr == config.photo_brightness_offset_lr &&
           own.photo_brightness_multiplier_prior == config.photo_brightness_multiplier_prior &&
           own.photo_brightness_offset_prior == config.photo_brightness_offset_prior &&
           own.photo_brightness_max_abs_log_multiplier == config.photo_brightness_max_abs_log_multiplier &&
           own.photo_brightness_max_abs_offset == config.photo_brightness_max_abs_offset &&
           own.photo_brightness_joint_start_iteration == config.photo_brightness_joint_start_iteration &&
           own.adam_beta1 == config.adam_beta1 && own.adam_beta2 == config.adam_beta2 &&
           own.photo_brightness_adam_epsilon == config.photo_brightness_adam_epsilon;
}

bool gaussianSplatPhotoBrightnessExactStateEqual(
    const std::shared_ptr<const GaussianSplatPhotoBrightnessContinuation>& a,
    const std::shared_ptr<const GaussianSplatPhotoBrightnessContinuation>& b) {
    if (!a || !b || a->states.size() != b->states.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a->states.size(); ++i) {
        const trainer::PhotoBrightnessState& x = a->states[i];
        const trainer::PhotoBrightnessState& y = b->states[i];
        if (x.image_id != y.image_id || !(x.log_multiplier == y.log_multiplier) || !(x.offset == y.offset) ||
            !(x.log_multiplier_m1 == y.log_multiplier_m1) || !(x.log_multiplier_m2 == y.log_multiplier_m2) ||
            !(x.offset_m1 == y.offset_m1) || !(x.offset_m2 == y.offset_m2) || x.update_count != y.update_count ||
            x.offset_update_count != y.offset_update_count || x.multiplier_clamp_count != y.multiplier_clamp_count ||
            x.offset_clamp_count != y.offset_clamp_count) {
            return false;
        }
    }
    return true;
}

GaussianSplatTrainingResult buildTrainingContinuations(std::span<const trainer::PhotoBrightnessState> brightness_states,
                                                       const GaussianSplatOptimizerConfig& optimizer_config,
                                                       GaussianSplatFetchedOptimizerState fetched,
                                                       const GaussianSplatTrainingConfig& config,
                                                       std::uint32_t brightness_iteration_base,
                                                       GaussianSplatScene&& splats,
                                                       const GaussianSplatTrainingProgress& final_progress) {
    GaussianSplatTrainingResult result;
    result.splats = std::move(splats);
    result.final_progress = final_progress;
    result.photo_brightness_values = trainer::photoBrightnessValues(brightness_states);
    if (!brightness_states.empty()) {
        result.photo_brightness_continuation = std::make_shared<const GaussianSplatPhotoBrightnessContinuation>(
            std::vector<trainer::PhotoBrightnessState>(brightness_states.begin(), brightness_states.end()),
            optimizer_config, brightness_iteration_base + final_progress.iteration);
    }
    // An Adam state of other rows than the scene (one exported at an earlier
    // phase's end, before pruning or growth changed the rows) cannot continue
    // this scene: the next run's import would refuse it.
    const std::uint64_t rows = result.splats.splatCount();
    if (fetched.device) {
        if (config.export_optimizer_continuation && fetched.device->row_count != 0 &&
            fetched.device->row_count == rows) {
            result.optimizer_continuation = std::make_shared<const GaussianSplatOptimizerContinuation>(
                std::move(*fetched.device), optimizer_config, config.vram_mode);
        }
    } else if (fetched.host) {
        if (config.export_optimizer_continuation && fetched.host->row_count != 0 && fetched.host->row_count == rows) {
            result.optimizer_continuation = std::make_shared<const GaussianSplatOptimizerContinuation>(
                std::move(*fetched.host), optimizer_config, config.vram_mode);
        }
    }
    return result;
}

}  // namespace kestrivan::algorithms::gaussian_splatting
