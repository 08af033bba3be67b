#pragma once

// The configuration records of the training loops, copied per phase by the
// trainer. Only the fields the trainer itself reads or writes are here; the
// loops own the meaning of every field and add their own.

#include <cstdint>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"

namespace kestrivan::algorithms::gaussian_splatting {

// Version of the solid 3DGS refinement policy the loops implement.
inline constexpr std::uint32_t kSolid3dgsPolicyVersion = 1;

enum class ShGradientPrecisionProbe : std::uint32_t {
    Off = 0,
    Fp16 = 1,
    Bf16 = 2,
    ScaledFp16 = 3,
};

enum class GaussianSplatPruningScoreMethod : std::uint32_t {
    Opacity = 0,
    IntegratedProjectedAlpha = 1,
};

struct GaussianSplatOptimizerConfig {
    // Bounded current-row capacity policy of growth.
    bool bounded_legacy_refine_capacity = false;
    // Staged SH band activation; forced off after the first phase.
    bool sh_band_schedule_enabled = false;
    std::uint32_t sh_degree1_update = 0;
    std::uint32_t sh_degree2_update = 0;
    std::uint32_t sh_degree3_update = 0;
    // Final scale of an SH band's learning rate at the end of its schedule.
    double sh_band_final_lr_ratio = 1.0;
    // Learning rates: position and log-scale decay exponentially from their
    // initial to their final value over a phase; the others are constant.
    // The position rate is further scaled by the scene's median extent.
    double position_lr_initial = 1.6e-4;
    double position_lr_final = 1.6e-6;
    double scale_lr_initial = 5.0e-3;
    double scale_lr_final = 5.0e-3;
    double rotation_lr = 1.0e-3;
    double opacity_lr = 5.0e-2;
    double sh_lr = 2.5e-3;
    // Directional SH coefficients learn at sh_lr divided by this.
    float sh_rest_lr_divisor = 20.0F;
    // 1: rates times sqrt(batch_size), betas to the power batch_size.
    std::uint32_t batch_lr_scaling = 0;
    std::uint32_t batch_size = 1;
    // Renders sort visible splats by depth with index tie-breaks.
    bool deterministic_visible_order = false;
    float adam_beta1 = 0.9F;
    float adam_beta2 = 0.999F;
    float adam_epsilon = 1.0e-15F;
    bool projected_mean_depth_gradient_detach_enabled = false;
    // Overwritten with the run's seed in every per-phase copy.
    std::uint64_t seed = 0;
    // Shuffled photo sweeps; off trains photo i mod n at update i.
    bool shuffle_views = true;
    // May hold any number from settings; users reject values above 2.
    GaussianSplatPhotoOrderPolicy photo_order_policy = GaussianSplatPhotoOrderPolicy::ShuffledCompleteSweeps;
    // Overwritten with the run's optimizer_detail_switch per phase.
    bool detail_switch = false;
    // Per-photo brightness: multiplier (stored as its log) and offset shared
    // by R, G and B, learnt by Adam with priors towards the identity.
    bool photo_brightness_compensation_enabled = true;
    bool photo_brightness_updates_enabled = true;
    float photo_brightness_multiplier_lr = 0.01F;
    float photo_brightness_offset_lr = 0.001F;
    float photo_brightness_adam_epsilon = 1.0e-15F;
    float photo_brightness_multiplier_prior = 1.0F;
    float photo_brightness_offset_prior = 10.0F;
    // ln 4: the multiplier stays within 0.25 to 4.
    float photo_brightness_max_abs_log_multiplier = 1.3862944F;
    // In colour units, 1 = full scale.
    float photo_brightness_max_abs_offset = 0.25F;
    std::uint32_t photo_brightness_joint_start_iteration = 0;
    // Per-pixel GMSD loss buffers of the training loops.
    bool gmsd_loss_buffers_enabled = false;
    // Round trip of the SH gradients through a narrower format, to measure
    // what that format would lose; Off leaves them alone.
    ShGradientPrecisionProbe sh_gradient_precision_probe = ShGradientPrecisionProbe::Off;
    // SH gradients kept as the colour gradient and the basis values per row.
    bool factorized_sh_gradients = false;
    // Rows per gradient chunk; 0 = the loop's own choice.
    std::uint32_t gradient_chunk_rows = 0;
    // The SH rows are updated on every n-th step; 0 and 1 = every step.
    std::uint32_t sh_update_every = 1;
    // Regulariser that shrinks the longest axis of needle-shaped splats.
    bool needle_shrink_enabled = false;
    std::uint32_t needle_shrink_start = 0;
    std::uint32_t needle_shrink_warmup = 0;
    float needle_shrink_max_weight = 0.0F;
    // Longest over middle scale above which a splat counts as a needle; at least 1.
    float needle_shrink_ratio_threshold = 10.0F;
};

struct GaussianSplatDensificationConfig {
    bool dilated_rendering_enabled = false;
    std::uint32_t dilated_rendering_factor = 1;
    // Appearance densification: a refinement window may select splats by
    // their colour gradient instead of their position gradient.
    bool appearance_densification_enabled = false;
    float appearance_threshold_ratio = 0.01F;
    float appearance_activation_probability = 0.0F;
    // 0 = the legacy policy without the single-view filter.
    std::uint32_t solid_policy_version = kSolid3dgsPolicyVersion;
    // The phase's splat maximum; at least 3.
    std::uint32_t max_splats = 0;
    // Written by the run: physical row capacity of the phase; 0 = max_splats.
    std::uint32_t resident_splat_capacity = 0;
    // Written by the run for phases with periodic PUP events.
    bool periodic_pup_active = false;
    std::uint32_t periodic_pup_page_rows = 0;
    bool periodic_pup_borrowed_buffers = false;
    std::uint32_t periodic_pup_grid_width = 0;
    std::uint32_t periodic_pup_grid_height = 0;
    std::uint32_t refine_every = 0;
    // Densification gradient threshold of growth.
    float abs_threshold = 0.0002F;
    float growth_fraction = 0.0F;
    std::uint32_t max_new_per_refine = 0;
    // Local iteration from which growth stops; 0 = no growth.
    std::uint32_t growth_stop_iteration = 0;
    // Splits a splat whose scale exceeds this fraction of the scene extent.
    float split_at_world_extent_fraction = 0.0F;
    std::uint32_t needle_diagnostics_interval = 0;
    bool needle_split_enabled = false;
    std::uint32_t needle_split_start = 0;
    std::uint32_t needle_split_interval = 0;
    std::uint32_t needle_split_final_margin = 0;
    // Longest over second scale above which a splat counts as a needle; above 1.
    float needle_split_ratio_threshold = 10.0F;
    float needle_split_min_refine_gradient = 0.0F;
    float needle_split_min_projected_alpha = 0.0F;
    float needle_split_min_screen_radius = 0.0F;
    GaussianSplatPruningScoreMethod pruning_score_method = GaussianSplatPruningScoreMethod::Opacity;
    float integrated_alpha_prune_threshold = 0.0F;
    // The first refinement that prunes.
    std::uint32_t prune_start_refine = 0;
    std::uint32_t periodic_support_interval = 0;
    std::uint32_t periodic_support_final_margin = 0;
    bool periodic_support_growth_only = false;
    bool d50_single_view_prune_enabled = false;
    bool long_axis_frustum_prune_enabled = false;
    // Splats seen by at most this many views are single-view candidates; only 1 is supported.
    std::uint32_t single_view_prune_max_support_views = 1;
    float single_view_prune_depth_tolerance = 1.0F;
    float single_view_prune_depth_radius_multiplier = 0.0F;
    // Factor on the Adam moments a split or cloned child inherits.
    float child_momentum_inheritance_damping = 1.0F;
    // Pull of the splats' depth extent towards the target ratio.
    bool depth_concentration_enabled = false;
    std::uint32_t depth_concentration_start = 0;
    std::uint32_t depth_concentration_warmup = 0;
    float depth_concentration_max_weight = 0.0F;
    float target_depth_standard_deviation_ratio = 0.0F;
};

} // namespace kestrivan::algorithms::gaussian_splatting
