#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_vulkan.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_render_contract.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

bool finiteAtLeast(float value, float minimum) {
    return std::isfinite(value) && value >= minimum;
}

bool finiteWithin(float value, float minimum, float maximum) {
    return std::isfinite(value) && value >= minimum && value <= maximum;
}

void printConfigurationLines(const GaussianSplatOptimizerConfig& config, const GaussianSplatDensificationConfig& dense,
                             const VulkanPhotoBrightnessExecution& execution) {
    std::printf(
        "[PHOTO-BRIGHTNESS-EXECUTION] backend=vulkan enabled=%d updates=%d frozen_affine_fused_into_loss=%d "
        "parameter_gradient_reduction=%d parameter_gradient_d2h=%d gmsd_fallback_separate=%d\n",
        execution.enabled ? 1 : 0, execution.updates ? 1 : 0, execution.frozen_affine_fused_into_loss ? 1 : 0,
        execution.parameter_gradient_reduction ? 1 : 0, execution.parameter_gradient_d2h ? 1 : 0,
        execution.gmsd_fallback_separate ? 1 : 0);
    std::printf(
        "[SOLID-3DGS-CONFIG] backend=vulkan version=%u seed=%llu densification_stat=per_pixel_gradient_magnitude "
        "threshold=%.7g max_splats=%u growth_fraction=%.4g max_new_per_refine=%u split_world_extent_fraction=%.4g "
        "needle_diagnostics_interval=%u needle_split_enabled=%d needle_split_start=%u needle_split_interval=%u "
        "needle_split_final_margin=%u needle_ratio_threshold=%.7g needle_min_refine_gradient=%.7g "
        "needle_min_projected_alpha_proxy=%.7g needle_min_normalized_screen_radius=%.7g "
        "needle_split_geometry=exact_principal_axis_second_moment needle_recovery_mode=corrective_only_when_enabled "
        "needle_shrink_enabled=%d needle_shrink_start=%u needle_shrink_warmup=%u needle_shrink_max_weight=%.7g "
        "needle_shrink_ratio_threshold=%.7g needle_shrink_gradient=longest_only_median_stop_gradient "
        "needle_shrink_scope=all_live_splats normalization=complete_live_scene prune=%s prune_threshold=%.7g "
        "prune_start_refine=%u single_view_interval=%u single_view_final_margin=%u single_view_growth_only=%d "
        "single_view_max_support=%u d50_enabled=%d d50_opacity=0.5 d50_tolerance=%.7g "
        "d50_six_sigma_scale_norm_multiplier=%.7g long_axis_frustum_enabled=%d long_axis_endpoint_sigma=1 "
        "d50_radius_metric=six_times_world_axis_l2_sigma child_momentum_damping=%.4g "
        "opacity_correction=composition_preserving_clamped_1_255 depth_concentration=%d depth_start=%u "
        "depth_warmup=%u depth_max_weight=%.7g depth_target_ratio=%.7g\n",
        dense.solid_policy_version, static_cast<unsigned long long>(config.seed),
        static_cast<double>(dense.abs_threshold), dense.max_splats, static_cast<double>(dense.growth_fraction),
        dense.max_new_per_refine, static_cast<double>(dense.split_at_world_extent_fraction),
        dense.needle_diagnostics_interval, dense.needle_split_enabled ? 1 : 0, dense.needle_split_start,
        dense.needle_split_interval, dense.needle_split_final_margin,
        static_cast<double>(dense.needle_split_ratio_threshold),
        static_cast<double>(dense.needle_split_min_refine_gradient),
        static_cast<double>(dense.needle_split_min_projected_alpha),
        static_cast<double>(dense.needle_split_min_screen_radius), config.needle_shrink_enabled ? 1 : 0,
        config.needle_shrink_start, config.needle_shrink_warmup, static_cast<double>(config.needle_shrink_max_weight),
        static_cast<double>(config.needle_shrink_ratio_threshold),
        dense.pruning_score_method == GaussianSplatPruningScoreMethod::IntegratedProjectedAlpha
            ? "integrated_projected_alpha"
            : "legacy_opacity",
        static_cast<double>(dense.integrated_alpha_prune_threshold), dense.prune_start_refine,
        dense.periodic_support_interval, dense.periodic_support_final_margin,
        dense.periodic_support_growth_only ? 1 : 0, dense.single_view_prune_max_support_views,
        dense.d50_single_view_prune_enabled ? 1 : 0, static_cast<double>(dense.single_view_prune_depth_tolerance),
        static_cast<double>(dense.single_view_prune_depth_radius_multiplier),
        dense.long_axis_frustum_prune_enabled ? 1 : 0, static_cast<double>(dense.child_momentum_inheritance_damping),
        dense.depth_concentration_enabled ? 1 : 0, dense.depth_concentration_start, dense.depth_concentration_warmup,
        static_cast<double>(dense.depth_concentration_max_weight),
        static_cast<double>(dense.target_depth_standard_deviation_ratio));
    std::printf(
        "[TURBO-GS-CONFIG] backend=vulkan seed=%llu dilated_rendering=%d dilation=%u appearance_densification=%d "
        "appearance_score=pre_sh_view_rgb_l2 appearance_threshold_ratio=%.7g appearance_probability=%.7g "
        "appearance_event_scope=one_per_refine_window position_or_appearance=1\n",
        static_cast<unsigned long long>(config.seed), dense.dilated_rendering_enabled ? 1 : 0,
        dense.dilated_rendering_factor, dense.appearance_densification_enabled ? 1 : 0,
        static_cast<double>(dense.appearance_threshold_ratio),
        static_cast<double>(dense.appearance_activation_probability));
}

}  // namespace

VulkanPhotoBrightnessExecution vulkanPhotoBrightnessExecution(const GaussianSplatOptimizerConfig& config) {
    const bool e = config.photo_brightness_compensation_enabled;
    const bool u = config.photo_brightness_updates_enabled;
    const bool g = config.gmsd_loss_buffers_enabled;
    VulkanPhotoBrightnessExecution execution;
    execution.enabled = e;
    execution.updates = u;
    execution.frozen_affine_fused_into_loss = e && !u && !g;
    execution.parameter_gradient_reduction = e && u;
    execution.parameter_gradient_d2h = e && u;
    execution.gmsd_fallback_separate = e && !u && g;
    return execution;
}

std::uint32_t VulkanGaussianSplatTrainingLoop::requiredComputeSharedMemoryBytes() {
    return vk::kImageLossBackwardSharedMemoryBytes;
}

VulkanGaussianSplatTrainingLoop::VulkanGaussianSplatTrainingLoop(
    std::uint64_t width, std::uint64_t height, const GaussianSplatOptimizerConfig& config,
    const GaussianSplatDensificationConfig& dense_config, const GaussianSplatSparseVisibility& sparse_visibility,
    double initial_intersection_reserve_scale, GaussianSplatVramMode vram_mode,
    GaussianSplatTrainingTileConfig training_tile_config)
    : width_(width),
      height_(height),
      config_(config),
      dense_config_(dense_config),
      vram_mode_(vram_mode),
      training_tile_config_(training_tile_config),
      initial_intersection_reserve_scale_(initial_intersection_reserve_scale),
      sparse_visibility_(sparse_visibility) {
    RASSERT(width_ > 0U && height_ > 0U && dense_config_.solid_policy_version <= kSolid3dgsPolicyVersion &&
                static_cast<std::uint32_t>(vram_mode_) <= 4U && std::isfinite(initial_intersection_reserve_scale_) &&
                initial_intersection_reserve_scale_ > 0.0 && initial_intersection_reserve_scale_ <= 1.0 &&
                isValidGaussianSplatTrainingTileConfig(training_tile_config_),
            width_, height_, dense_config_.solid_policy_version, static_cast<std::uint32_t>(vram_mode_),
            training_tile_config_.tile_width, training_tile_config_.tile_height);
    RASSERT(!gaussianSplatUsesAllBfloat16Moments(vram_mode_),
            "all-BF16 Adam refinement is currently CUDA-only and Vulkan fails closed before allocation");
    RASSERT(width_ <= std::numeric_limits<std::size_t>::max() / height_ / 3U, width_, height_);
    dummy_render_rgb_.assign(static_cast<std::size_t>(width_ * height_ * 3U), 0.0F);

    const GaussianSplatDensificationConfig& d = dense_config_;
    RASSERT(finiteWithin(d.growth_fraction, 0.0F, 1.0F) && finiteAtLeast(d.split_at_world_extent_fraction, 0.0F) &&
                finiteAtLeast(d.integrated_alpha_prune_threshold, 0.0F) &&
                d.single_view_prune_max_support_views == 1U &&
                finiteAtLeast(d.single_view_prune_depth_tolerance, 1.0F) &&
                finiteAtLeast(d.single_view_prune_depth_radius_multiplier, 0.0F) &&
                std::isfinite(d.needle_split_ratio_threshold) && d.needle_split_ratio_threshold > 1.0F &&
                finiteAtLeast(d.needle_split_min_refine_gradient, 0.0F) &&
                finiteAtLeast(d.needle_split_min_projected_alpha, 0.0F) &&
                finiteAtLeast(d.needle_split_min_screen_radius, 0.0F) &&
                finiteWithin(d.child_momentum_inheritance_damping, 0.0F, 1.0F),
            d.growth_fraction, d.split_at_world_extent_fraction, d.integrated_alpha_prune_threshold,
            d.single_view_prune_max_support_views, d.single_view_prune_depth_tolerance,
            d.single_view_prune_depth_radius_multiplier, d.needle_split_ratio_threshold,
            d.needle_split_min_refine_gradient, d.needle_split_min_projected_alpha, d.needle_split_min_screen_radius,
            d.child_momentum_inheritance_damping);
    RASSERT(d.dilated_rendering_factor >= 1U && d.dilated_rendering_factor <= 16U &&
                std::isfinite(d.appearance_threshold_ratio) && d.appearance_threshold_ratio > 0.0F &&
                finiteWithin(d.appearance_activation_probability, 0.0F, 1.0F),
            d.dilated_rendering_factor, d.appearance_threshold_ratio, d.appearance_activation_probability);
    RASSERT(finiteAtLeast(config_.needle_shrink_max_weight, 0.0F) &&
                finiteAtLeast(config_.needle_shrink_ratio_threshold, 1.0F),
            config_.needle_shrink_max_weight, config_.needle_shrink_ratio_threshold);
    validatePhotoBrightnessConfig(config_);

    photo_brightness_execution_ = vulkanPhotoBrightnessExecution(config_);
    printConfigurationLines(config_, dense_config_, photo_brightness_execution_);

    renderer_ = std::make_unique<renderer::VulkanGaussianSplatRenderer>();
    {
        // The SSIM programs keep their patches in workgroup memory; a device
        // below that would fail only at the first loss launch.
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
        const gpu::Context& context = *avk2::acquireSharedVulkanContext().context;
        const std::uint32_t available = context.vk()->device().max_compute_shared_memory_size;
        RASSERT(available >= requiredComputeSharedMemoryBytes(),
                "the Vulkan device offers too little compute workgroup memory for the SSIM loss programs",
                available, requiredComputeSharedMemoryBytes());
    }
    TrainingWorkspaceCapabilities capabilities;
    capabilities.per_splat_contributions = false;
    capabilities.d50_center_support = dense_config_.d50_single_view_prune_enabled;
    capabilities.long_axis_endpoint_support = dense_config_.long_axis_frustum_prune_enabled;
    capabilities.backward_combined_workspace = true;
    capabilities.initial_intersection_reserve_scale = initial_intersection_reserve_scale_;
    capabilities.vram_mode = vram_mode_;
    renderer_->setTrainingWorkspaceCapabilities(capabilities);
}

VulkanGaussianSplatTrainingLoop::~VulkanGaussianSplatTrainingLoop() = default;

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
