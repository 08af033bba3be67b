#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_run_setup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "algorithms/gaussian_splatting/gaussian_splat_initialization_policy.h"
#include "algorithms/gaussian_splatting/io/brush_initial_splats.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pyramid_policy.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_scene_validation.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_continuations.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_tile_policy.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_run_log.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

using base::image::Image;
using base::image::PixelFormat;

using RunLog = GaussianSplatRunLog;

const char* sensitivityScoreMethodName(std::uint32_t method) {
    switch (method) {
        case 0:
            return "turbo_scalar";
        case 1:
            return "pup_spatial_fisher_xyz_log_scale";
        default:
            return "invalid";
    }
}

bool knownPupPolicy(PupLogDetPolicy policy) { return std::strcmp(pupLogDetPolicyName(policy), "invalid") != 0; }

std::vector<GaussianSplatSensitivityRound> effectiveRounds(const GaussianSplatSensitivityPruningConfig& pruning) {
    if (!pruning.enabled) {
        return {};
    }
    return pruning.rounds.empty() ? std::vector<GaussianSplatSensitivityRound>{pruning.default_round} : pruning.rounds;
}

const char* backendName(base::gpu::GpuExecutionApi api) { return base::gpu::gpuExecutionApiName(api); }

void logVramPolicy(const RunLog& log, const GaussianSplatTrainingConfig& config,
                   const GaussianSplatTrainingTileConfig& tiles) {
    if (!log.enabled()) {
        return;
    }
    const GaussianSplatVramModeLayout layout = gaussianSplatVramModeLayout(config.vram_mode);
    const bool compressed = layout.packed_directional_sh;
    std::ostringstream line;
    line << "3DGS VRAM policy stage=start mode=" << gaussianSplatVramModeName(config.vram_mode)
         << " compressed=" << compressed << " fp32_arithmetic=1 directional_sh_storage=" << (compressed ? "fp16" : "fp32")
         << " directional_sh_m1_storage=" << (compressed ? "bf16" : "fp32")
         << " dc_storage=fp32 all_adam_moments=" << (layout.all_bf16_moments ? "bf16" : "mixed_fp32_bf16")
         << " tiled_training=" << (tiles.tile_width != 0U || tiles.tile_height != 0U)
         << " tile_width=" << tiles.tile_width << " tile_height=" << tiles.tile_height
         << " tile_schedule=all_tiles_then_one_adam tile_objective_coverage=complete_once tile_ssim_halo="
         << kGaussianSplatTrainingTileHalo;
    log.write(line);
}

void checkPruningSettings(const GaussianSplatTrainingDataset& dataset, const GaussianSplatTrainingConfig& config,
                          std::uint32_t maximum_splats) {
    const GaussianSplatSensitivityPruningConfig& pruning = config.sensitivity_pruning;
    const GaussianSplatPeriodicPupConfig& periodic = config.periodic_pup;
    const bool valid_exact_prune_method = pruning.pretraining_score_method <= 2U;
    const bool valid_sensitivity_method = pruning.score_method <= 1U;
    const std::vector<GaussianSplatSensitivityRound> rounds = effectiveRounds(pruning);
    bool valid_sensitivity_rounds = !rounds.empty();
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const GaussianSplatSensitivityRound& round = rounds[i];
        valid_sensitivity_rounds = valid_sensitivity_rounds && std::isfinite(round.fraction) && round.fraction > 0.0F &&
                                   round.fraction < 1.0F &&
                                   std::uint64_t{round.phase} + 1U < config.phases.size() &&
                                   (i == 0 || rounds[i - 1].phase < round.phase);
    }
    const bool needs_pup_policy =
        (dataset.initial_splats != nullptr && dataset.initial_splats->splatCount() > maximum_splats) ||
        (pruning.enabled && pruning.score_method == 1U) ||
        (pruning.pretraining_target_splats > 0U && pruning.pretraining_score_method == 2U);
    const bool valid_pup_policy = pruning.pup_patch_size >= 1U && pruning.pup_patch_size <= 16U &&
                                  pruning.pup_camera_scale >= 1U && pruning.pup_camera_scale <= 4U &&
                                  knownPupPolicy(pruning.pup_log_det_policy) &&
                                  std::isfinite(pruning.pup_relative_floor) && pruning.pup_relative_floor > 0.0F &&
                                  std::isfinite(pruning.pup_absolute_floor) && pruning.pup_absolute_floor > 0.0F;
    const auto placement = static_cast<std::uint32_t>(periodic.placement);
    const bool valid_periodic_pup =
        placement <= 5U && std::isfinite(periodic.retained_fraction_per_event) &&
        periodic.retained_fraction_per_event > 0.0F && periodic.retained_fraction_per_event < 1.0F &&
        periodic.event_stride != 0U && periodic.patch_size >= 1U && periodic.patch_size <= 16U &&
        knownPupPolicy(periodic.log_det_policy) &&
        (placement == 0U || gaussianSplatVramModeLayout(config.vram_mode).bounded_gradient_chunks);
    RASSERT(valid_exact_prune_method && valid_periodic_pup &&
                (!config.sensitivity_pruning.enabled || (valid_sensitivity_rounds && valid_sensitivity_method)) &&
                (!needs_pup_policy || valid_pup_policy),
            "Sensitivity methods must be valid; post-phase rounds must be strictly ordered and each requires a later "
            "fine-tune phase",
            valid_exact_prune_method, valid_periodic_pup, valid_sensitivity_rounds, valid_sensitivity_method,
            needs_pup_policy, valid_pup_policy, pruning.pretraining_score_method, pruning.score_method, rounds.size(),
            placement, periodic.retained_fraction_per_event, periodic.event_stride, periodic.patch_size,
            pruning.pup_patch_size, pruning.pup_camera_scale);
}

void logActiveConfiguration(const RunLog& log, base::gpu::GpuExecutionApi api, const GaussianSplatTrainingDataset& dataset,
                            const GaussianSplatTrainingConfig& config, const GaussianSplatTrainingRunSetup& setup,
                            std::uint32_t detach_unsupported) {
    if (!log.enabled()) {
        return;
    }
    const std::uint32_t degree = setup.scene.sh_degree;
    const std::uint32_t coefficients = (degree + 1U) * (degree + 1U);
    {
        std::ostringstream line;
        line << "3DGS spherical harmonics active_config degree=" << degree << " coefficients_per_splat=" << coefficients
             << " rgb_scalars_per_splat=" << 3U * coefficients << " compact_storage=1 conversion=canonical_prefix"
             << " backend=" << backendName(api) << " seed=" << config.seed;
        log.write(line);
    }
    const GaussianSplatOptimizerConfig& o = config.optimizer;
    {
        std::ostringstream line;
        line << "3DGS photo brightness active_config enabled=" << o.photo_brightness_compensation_enabled
             << " model=" << kPhotoBrightnessModelName << " updates_enabled=" << o.photo_brightness_updates_enabled
             << " frozen_state_applied="
             << (o.photo_brightness_compensation_enabled && !o.photo_brightness_updates_enabled)
             << " canonical_render_applies_compensation=0 multiplier_lr=" << o.photo_brightness_multiplier_lr
             << " offset_lr=" << o.photo_brightness_offset_lr << " multiplier_prior=" << o.photo_brightness_multiplier_prior
             << " offset_prior=" << o.photo_brightness_offset_prior
             << " max_abs_log_multiplier=" << o.photo_brightness_max_abs_log_multiplier
             << " max_abs_offset=" << o.photo_brightness_max_abs_offset
             << " joint_start_iteration=" << o.photo_brightness_joint_start_iteration
             << " offset_gate=none_joint_multiplier_offset prior_in_reported_objective="
             << o.photo_brightness_compensation_enabled << " continuation_source="
             << (config.photo_brightness_continuation != nullptr ? "opaque_exact_state" : "identity")
             << " continuation_iteration=" << setup.photo_brightness_iteration_base
             << " alternatives=disabled_identity_path,full_rgb_affine_not_selected backend=" << backendName(api)
             << " view_count=" << setup.views.size()
             << " target_source=" << (setup.streamed_targets ? "caller_bounded_stream" : "eager_resident");
        log.write(line);
    }
    {
        std::ostringstream line;
        line << "3DGS optimizer experiments active_config adam_epsilon=" << o.adam_epsilon
             << " adam_eps8=" << (o.adam_epsilon == 1e-8F)
             << " photo_brightness_adam_epsilon=" << o.photo_brightness_adam_epsilon
             << " proj_w_detach=" << o.projected_mean_depth_gradient_detach_enabled
             << " proj_w_detach_scope=direct_v_mean2d_camera_z_only"
             << " proj_w_detach_supported_cameras=pinhole,kestrivan_frame"
             << " proj_w_detach_unsupported_count=" << detach_unsupported
             << " covariance_depth_paths=retained jacobian_hessian_depth_paths=retained backend=" << backendName(api);
        log.write(line);
    }
    {
        const GaussianSplatSensitivityPruningConfig& pruning = config.sensitivity_pruning;
        const std::vector<GaussianSplatSensitivityRound> rounds = effectiveRounds(pruning);
        std::ostringstream rounds_text;
        for (std::size_t i = 0; i < rounds.size(); ++i) {
            rounds_text << (i == 0 ? "" : ",") << rounds[i].phase << ':' << rounds[i].fraction;
        }
        std::ostringstream line;
        line << "3DGS sensitivity pruning active_config any_enabled="
             << ((dataset.initial_splats != nullptr && dataset.initial_splats->splatCount() > setup.maximum_splats) ||
                 pruning.pretraining_target_splats > 0U)
             << " post_phase_enabled=0 post_phase_requested=" << pruning.enabled
             << " post_phase_skip_reason=after_last_scheduled_growth score_method="
             << sensitivityScoreMethodName(pruning.score_method)
             << " rounds=" << (rounds.empty() ? std::string("none") : rounds_text.str())
             << " round_count=" << rounds.size() << " pretraining_target_splats=" << pruning.pretraining_target_splats
             << " pretraining_score_method=" << pretrainingScoreMethodName(pruning.pretraining_score_method)
             << " pup_patch_size=" << pruning.pup_patch_size << " pup_camera_scale=" << pruning.pup_camera_scale
             << " pup_log_det_policy=" << pupLogDetPolicyName(pruning.pup_log_det_policy)
             << " pup_relative_floor=" << pruning.pup_relative_floor
             << " pup_absolute_floor=" << pruning.pup_absolute_floor
             << " residual_independent=1 ranking=ascending_then_stable_row phase_count=" << config.phases.size()
             << " seed=" << config.seed << " backend=" << backendName(api)
             << " alternatives=disabled,turbo_scalar,pup_spatial_fisher,pretraining_opacity";
        log.write(line);
    }
    {
        const Opti3dgsFrequencyCurriculumConfig& c = config.frequency_curriculum;
        const bool reduces = static_cast<std::uint32_t>(c.pixel_reduction_mode) == 2U;
        std::ostringstream line;
        line << "3DGS Opti3DGS active_config enabled=" << c.enabled
             << " method=rgb_target_spatial_box_mean rendered_image_filtered=0 alpha_mask_filtered=0"
             << " pixel_reduction_mode=" << opti3dgsPixelReductionModeName(c.pixel_reduction_mode)
             << " resize_variant=" << opti3dgsResizeVariantName(c.resize_variant)
             << " image_dimensions_changed=" << reduces << " camera_intrinsics_scaled_with_raster=" << reduces
             << " schedule_mode=" << opti3dgsScheduleModeName(c.schedule_mode)
             << " schedule_duration=" << setup.curriculum_duration
             << " global_start_iteration=" << config.global_start_iteration
             << " global_end_iteration=" << setup.global_end
             << " boundary_15_to_9=" << setup.curriculum_boundaries.kernel_15_end
             << " boundary_9_to_5=" << setup.curriculum_boundaries.kernel_9_end
             << " boundary_5_to_3=" << setup.curriculum_boundaries.kernel_5_end
             << " blur_end=" << setup.curriculum_boundaries.blur_end << " kernels=15,9,5,3,1"
             << " border=" << opti3dgsBorderModeName(c.border_mode)
             << " public_repository_border=zero target_storage=original_active_reusable_scratch"
             << " target_quantization=rounded_rgb8_existing_loss_abi evaluation_target=original_unfiltered"
             << " turbo_dilated_target_order=blur_then_exact_phase_extract"
             << " full_resolution_final=1 maximum_gpu_buffers_preallocated=1"
             << " adc_thresholds_changed=0 canonical_renderer_changed=0 seed=" << config.seed;
        log.write(line);
    }
}

GaussianSplatScene initialScene(const GaussianSplatTrainingDataset& dataset, const GaussianSplatTrainingConfig& config,
                                const GaussianSplatTrainingCallbacks& callbacks, const RunLog& log,
                                std::uint32_t maximum_splats) {
    if (dataset.initial_splats != nullptr) {
        validateTrainingScene(*dataset.initial_splats, "initial_splats");
        return convertSphericalHarmonicsDegree(*dataset.initial_splats, config.initialization.sh_degree);
    }
    RASSERT(dataset.sparse_points.size() >= 3U, dataset.sparse_points.size());
    std::span<const GaussianSplatSparsePoint> points = dataset.sparse_points;
    SparseInitializationSimplificationResult thinned;
    if (config.initialization.sparse_poisson_cap && maximum_splats < points.size()) {
        RASSERT(config.seed <= std::numeric_limits<std::uint32_t>::max(), config.seed);
        const auto start = std::chrono::steady_clock::now();
        thinned = simplifyGaussianSplatSparseInitialization(points, maximum_splats,
                                                            static_cast<std::uint32_t>(config.seed),
                                                            callbacks.is_canceled);
        if (thinned.canceled) {
            std::ostringstream line;
            line << "3DGS initialization simplification stage=canceled output=discarded source=sparse_alignment";
            log.write(line);
            return GaussianSplatScene{};
        }
        if (log.enabled()) {
            const double elapsed_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            std::ostringstream line;
            line << "3DGS initialization simplification stage=complete source=sparse_alignment"
                 << " policy=deterministic_spatial_poisson_existing_rows_v1 input_rows=" << points.size()
                 << " requested_maximum=" << maximum_splats << " output_rows=" << thinned.points.size()
                 << " relative_cap_error="
                 << 1.0 - static_cast<double>(thinned.points.size()) / static_cast<double>(maximum_splats)
                 << " accepted_relative_error=0.05 initial_spacing=" << thinned.initial_spacing
                 << " selected_minimum_distance=" << thinned.selected_minimum_distance
                 << " attempts=" << thinned.attempts
                 << " retained_stable_id_ordered_hash=" << thinned.retained_stable_id_ordered_hash
                 << " seed=" << config.seed << " positions_moved=0 attributes_changed=0 elapsed_ms=" << elapsed_ms;
            log.write(line);
        }
        points = thinned.points;
    }
    GaussianSplatScene scene = io::makeBrushInitialSplats(points);
    multiplyGaussianSplatInitialScales(scene, config.initialization.initial_scale_multiplier);
    return convertSphericalHarmonicsDegree(scene, config.initialization.sh_degree);
}

}  // namespace

std::vector<std::uint8_t> imageToRgb(const Image& image) {
    RASSERT(!image.empty() && image.width() > 0U && image.height() > 0U, image.width(), image.height());
    RASSERT(image.format() == PixelFormat::Rgb8 || image.format() == PixelFormat::Rgba8,
            static_cast<int>(image.format()));
    const std::size_t pixels = image.width() * image.height();
    std::vector<std::uint8_t> rgb(pixels * 3U);
    if (image.format() == PixelFormat::Rgb8) {
        for (std::size_t y = 0; y < image.height(); ++y) {
            std::memcpy(rgb.data() + y * image.width() * 3U, image.data() + y * image.rowBytes(), image.width() * 3U);
        }
        return rgb;
    }
    for (std::size_t y = 0; y < image.height(); ++y) {
        const std::uint8_t* row = image.data() + y * image.rowBytes();
        for (std::size_t x = 0; x < image.width(); ++x) {
            std::copy_n(row + x * 4U, 3U, rgb.data() + (y * image.width() + x) * 3U);
        }
    }
    return rgb;
}

std::vector<std::uint8_t> imageToMaskedRgba(const Image& image) {
    RASSERT(!image.empty() && image.format() == PixelFormat::Rgba8, image.width(), image.height(),
            static_cast<int>(image.format()));
    std::vector<std::uint8_t> rgba(image.width() * image.height() * 4U);
    for (std::size_t y = 0; y < image.height(); ++y) {
        std::memcpy(rgba.data() + y * image.width() * 4U, image.data() + y * image.rowBytes(), image.width() * 4U);
    }
    return rgba;
}

GaussianSplatTrainingResult emptyGaussianSplatTrainingResult() { return GaussianSplatTrainingResult{}; }

GaussianSplatTrainingRunSetup setUpGaussianSplatTrainingRun(base::gpu::GpuExecutionApi gpu_api, int cuda_device,
                                                            const GaussianSplatTrainingDataset& dataset,
                                                            const GaussianSplatTrainingConfig& config,
                                                            const GaussianSplatTrainingCallbacks& callbacks) {
    const auto& gpu_api_ = gpu_api;
    const auto& cuda_device_ = cuda_device;
    RASSERT(gpu_api_ != base::gpu::GpuExecutionApi::Cuda || cuda_device_ >= 0, cuda_device_);
    RASSERT(!dataset.training_views.empty() && !config.phases.empty() && isValidGaussianSplatVramMode(config.vram_mode),
            dataset.training_views.size(), config.phases.size(), static_cast<unsigned>(config.vram_mode));
    const RunLog log(callbacks);
    GaussianSplatTrainingRunSetup setup;
    const GaussianSplatTrainingTileConfig tiles =
        resolveGaussianSplatTrainingTileConfig(config.vram_mode, config.training_tile_config);
    logVramPolicy(log, config, tiles);
    RASSERT(isSupportedSphericalHarmonicsDegree(config.initialization.sh_degree),
            "current GPU trainers support SH degree range 0..3", config.initialization.sh_degree);

    // The reference raster.
    setup.streamed_targets = dataset.target_source != nullptr;
    const bool streamed_targets = setup.streamed_targets;
    const GaussianSplatTrainingView& first = dataset.training_views.front();
    RASSERT((streamed_targets && first.target_image == nullptr) ||
                (first.target_image != nullptr && !first.target_image->empty()),
            streamed_targets, first.target_image != nullptr, first.camera.image_id);
    const std::uint64_t width = first.target_image != nullptr && !streamed_targets ? first.target_image->width()
                                                                                  : first.camera.image_width;
    const std::uint64_t height = first.target_image != nullptr && !streamed_targets ? first.target_image->height()
                                                                                   : first.camera.image_height;
    RASSERT(width > 0U && height > 0U && width <= std::numeric_limits<std::uint32_t>::max() &&
                height <= std::numeric_limits<std::uint32_t>::max(),
            width, height);
    setup.width = static_cast<std::uint32_t>(width);
    setup.height = static_cast<std::uint32_t>(height);

    setup.views.reserve(dataset.training_views.size());
    for (const GaussianSplatTrainingView& view : dataset.training_views) {
        RASSERT(view.camera.image_width == width && view.camera.image_height == height &&
                    ((streamed_targets && view.target_image == nullptr) ||
                     (view.target_image != nullptr && view.target_image->width() == width &&
                      view.target_image->height() == height)),
                view.camera.image_id, view.camera.image_width, view.camera.image_height, width, height,
                view.target_image != nullptr);
        GaussianSplatPreparedTrainingView prepared;
        prepared.camera = view.camera;
        if (!streamed_targets) {
            prepared.target_rgb = imageToRgb(*view.target_image);
            if (view.alpha_mode == GaussianSplatTrainingAlphaMode::Masked) {
                RASSERT(view.has_alpha && view.target_image->format() == base::image::PixelFormat::Rgba8,
                        view.camera.image_id, view.has_alpha, static_cast<int>(view.target_image->format()));
                prepared.masked_target_rgba = imageToMaskedRgba(*view.target_image);
            }
        }
        setup.views.push_back(std::move(prepared));
    }

    std::uint64_t total_iterations_u64 = 0;
    std::vector<std::uint32_t> phase_iterations;
    for (const GaussianSplatTrainingPhase& phase : config.phases) {
        RASSERT(phase.total_iterations > 0U && phase.densification.max_splats >= 3U, phase.phase_tag,
                phase.total_iterations, phase.densification.max_splats);
        total_iterations_u64 += phase.total_iterations;
        setup.maximum_splats = std::max(setup.maximum_splats, phase.densification.max_splats);
        phase_iterations.push_back(phase.total_iterations);
    }
    RASSERT(total_iterations_u64 <= std::numeric_limits<std::uint32_t>::max(), total_iterations_u64);
    setup.total_iterations = static_cast<std::uint32_t>(total_iterations_u64);

    if (streamed_targets) {
        RASSERT(setup.views.size() <= std::numeric_limits<std::uint32_t>::max(), setup.views.size());
        const std::vector<std::uint64_t> plan = gaussianSplatTrainingTargetRequestPlan(
            setup.views.size(), phase_iterations, config.seed, config.optimizer.photo_order_policy,
            config.optimizer.shuffle_views);
        dataset.target_source->prepare(plan.data(), plan.size());
    }

    const std::uint64_t global_end_u64 = std::uint64_t{config.global_start_iteration} + setup.total_iterations;
    RASSERT(global_end_u64 <= std::numeric_limits<std::uint32_t>::max(), global_end_u64,
            config.global_start_iteration, setup.total_iterations);
    setup.global_end = static_cast<std::uint32_t>(global_end_u64);

    const Opti3dgsFrequencyCurriculumConfig& curriculum = config.frequency_curriculum;
    setup.curriculum_duration = curriculum.schedule_duration != 0U ? curriculum.schedule_duration : setup.global_end;
    setup.curriculum_boundaries = curriculum.enabled
                                      ? opti3dgsScheduleBoundaries(curriculum, setup.curriculum_duration)
                                      : Opti3dgsScheduleBoundaries{1000, 4000, 8000, 12000};
    RASSERT(std::string_view(opti3dgsBorderModeName(curriculum.border_mode)) != "invalid" &&
                std::string_view(opti3dgsScheduleModeName(curriculum.schedule_mode)) != "invalid" &&
                std::string_view(opti3dgsPixelReductionModeName(curriculum.pixel_reduction_mode)) != "invalid" &&
                std::string_view(opti3dgsResizeVariantName(curriculum.resize_variant)) != "invalid",
            static_cast<std::uint32_t>(curriculum.border_mode), static_cast<std::uint32_t>(curriculum.schedule_mode),
            static_cast<std::uint32_t>(curriculum.pixel_reduction_mode),
            static_cast<std::uint32_t>(curriculum.resize_variant));

    checkPruningSettings(dataset, config, setup.maximum_splats);

    if (config.photo_brightness_continuation != nullptr) {
        RASSERT(config.photo_brightness_continuation == nullptr ||
                    config.photo_brightness_continuation->compatibleWith( config.optimizer),
                config.optimizer.photo_brightness_compensation_enabled);
        setup.photo_brightness_iteration_base = config.photo_brightness_continuation->iteration_base;
    }
    const std::uint32_t photo_brightness_iteration_base = setup.photo_brightness_iteration_base;
    const std::uint32_t total_iterations = setup.total_iterations;
    RASSERT(static_cast<std::uint64_t>(photo_brightness_iteration_base) + total_iterations <=
                std::numeric_limits<std::uint32_t>::max(),
            photo_brightness_iteration_base, total_iterations);

    std::uint32_t projectionDetachUnsupportedCameras = 0;
    std::string first_unsupported;
    if (config.optimizer.projected_mean_depth_gradient_detach_enabled) {
        for (const GaussianSplatTrainingView& view : dataset.training_views) {
            if (view.camera.camera_model == 2U || view.camera.camera_model == 3U) {
                if (projectionDetachUnsupportedCameras == 0U) {
                    first_unsupported = view.camera.image_id;
                }
                ++projectionDetachUnsupportedCameras;
            }
        }
    }
    RASSERT(!config.optimizer.projected_mean_depth_gradient_detach_enabled || projectionDetachUnsupportedCameras == 0U,
            "PROJ-W-DETACH supports only Pinhole and KestrivanFrame cameras", projectionDetachUnsupportedCameras,
            first_unsupported);

    setup.scene = initialScene(dataset, config, callbacks, log, setup.maximum_splats);
    if (setup.scene.empty() && callbacks.is_canceled && callbacks.is_canceled()) {
        setup.canceled = true;
        return setup;
    }
    const GaussianSplatScene& scene = setup.scene;
    const std::uint32_t maximum_splats = setup.maximum_splats;
    RASSERT(!scene.empty() && (dataset.initial_splats != nullptr || scene.splatCount() <= maximum_splats),
            scene.splatCount(), maximum_splats, dataset.initial_splats != nullptr);

    logActiveConfiguration(log, gpu_api, dataset, config, setup, projectionDetachUnsupportedCameras);

    setup.optimizer_config = config.optimizer;
    setup.optimizer_config.seed = config.seed;
    setup.optimizer_config.detail_switch = config.optimizer_detail_switch;
    if (config.photo_brightness_continuation != nullptr) {
        setup.photo_states = config.photo_brightness_continuation->states;
    }
    setup.run_clock = std::chrono::steady_clock::now();

    if (log.enabled()) {
        const bool staged = config.vram_mode != GaussianSplatVramMode::LegacyBaseline;
        std::ostringstream line;
        line << "3DGS Adam continuation active_config production_transport="
             << (staged ? "host_staged_no_device_overlap" : "legacy_device_handle_retained_overlap")
             << " host_staging=" << staged << " source_device_release_before_destination_allocate=" << staged
             << " host_payload_default=" << staged;
        log.write(line);
    }
    const GaussianSplatOptimizerConfig& optimizer_config = setup.optimizer_config;
    if (config.optimizer_continuation != nullptr) {
        RASSERT(config.optimizer_continuation->compatibleWith( optimizer_config, config.vram_mode),
                static_cast<std::uint32_t>(config.vram_mode),
                static_cast<std::uint32_t>(config.optimizer_continuation->vramMode()));
    }

    const char* trace = std::getenv("KESTRIVAN_TRACE_PHOTO_BRIGHTNESS_EVERY_UPDATE");
    setup.trace_every_update = trace != nullptr && std::string_view(trace) == "1";
    if (log.enabled()) {
        std::ostringstream line;
        line << "3DGS photo brightness trace active_config every_update=" << setup.trace_every_update
             << " env=KESTRIVAN_TRACE_PHOTO_BRIGHTNESS_EVERY_UPDATE";
        log.write(line);
    }
    return setup;
}

std::uint64_t phaseRenderExtent(std::uint64_t reference_extent, const GaussianSplatDensificationConfig& densification,
                                Opti3dgsPixelReductionMode pixel_reduction_mode) {
    if (pixel_reduction_mode != Opti3dgsPixelReductionMode::FullResolution || !densification.dilated_rendering_enabled) {
        return reference_extent;
    }
    RASSERT(densification.dilated_rendering_factor > 1U &&
                reference_extent % densification.dilated_rendering_factor == 0U,
            "Turbo-GS uses one fixed preallocated phase extent; resize/crop training images to a multiple of dilation",
            reference_extent, densification.dilated_rendering_factor);
    return reference_extent / densification.dilated_rendering_factor;
}

PhaseTrainingRasterPlan makePhaseTrainingRasterPlan(std::uint64_t reference_width, std::uint64_t reference_height,
                                                    const GaussianSplatDensificationConfig& densification,
                                                    const Opti3dgsFrequencyCurriculumConfig& curriculum,
                                                    const GaussianSplatTrainingTileConfig& tile_config) {
    const std::uint64_t active_width = phaseRenderExtent(reference_width, densification, curriculum.pixel_reduction_mode);
    const std::uint64_t active_height =
        phaseRenderExtent(reference_height, densification, curriculum.pixel_reduction_mode);
    RASSERT(active_width > 0U && active_height > 0U && active_width <= std::numeric_limits<std::uint32_t>::max() &&
                active_height <= std::numeric_limits<std::uint32_t>::max(),
            active_width, active_height);
    PhaseTrainingRasterPlan plan;
    plan.active_width = static_cast<std::uint32_t>(active_width);
    plan.active_height = static_cast<std::uint32_t>(active_height);
    const std::vector<GaussianSplatTrainingTile> tiles =
        makeGaussianSplatTrainingTilePlan(plan.active_width, plan.active_height, tile_config);
    RASSERT(!tiles.empty(), plan.active_width, plan.active_height);
    for (const GaussianSplatTrainingTile& tile : tiles) {
        plan.max_tile_width = std::max(plan.max_tile_width, tile.render_end_x - tile.render_begin_x);
        plan.max_tile_height = std::max(plan.max_tile_height, tile.render_end_y - tile.render_begin_y);
    }
    plan.tiles = tiles.size() > 1U ? tile_config : GaussianSplatTrainingTileConfig{0, 0};
    const std::uint64_t tile_pixels = std::uint64_t{plan.max_tile_width} * plan.max_tile_height;
    const std::uint64_t full_pixels = active_width * active_height;
    RASSERT(tile_pixels > 0U && tile_pixels <= full_pixels, tile_pixels, full_pixels);
    plan.tile_pixel_fraction = static_cast<double>(tile_pixels) / static_cast<double>(full_pixels);
    return plan;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
