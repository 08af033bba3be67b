#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_phases.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pretraining_simplification.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_scene_validation.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_continuations.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_tile_policy.h"
#include "algorithms/gaussian_splatting/trainer/opti3dgs_frequency_curriculum.h"
#include "algorithms/gaussian_splatting/trainer/periodic_pup_policy.h"
#include "algorithms/gaussian_splatting/trainer/photo_brightness_compensation.h"
#include "base/gpu/libgpu/allocation_tracking.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_run_log.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using RunLog = GaussianSplatRunLog;

// Float values of one Adam state: 23 per row (transforms 2 x 10, opacity
// 2 x 1, the second SH moment 1) plus the first SH moment's 3 per
// coefficient.
std::uint64_t adamFloatValues(std::uint64_t rows, std::uint64_t coefficients) {
    return rows * (3U * coefficients + 23U);
}

bool reachableCapacityRequested() {
    const char* reachable_capacity_value = std::getenv("KESTRIVAN_SINGLE_GPU_REACHABLE_CAPACITY");
    RASSERT(reachable_capacity_value == nullptr || std::string(reachable_capacity_value) == "0" ||
                std::string(reachable_capacity_value) == "1",
            reachable_capacity_value);
    return reachable_capacity_value != nullptr && std::string(reachable_capacity_value) == "1";
}

std::uint32_t backendAllocationKind(base::gpu::GpuExecutionApi api) {
    return api == base::gpu::GpuExecutionApi::Vulkan ? 3U : 2U;
}

void logAllocationCheckpoint(const RunLog& log, base::gpu::GpuExecutionApi api, const char* stage,
                             std::uint32_t phase, const std::string& tail) {
    if (!log.enabled()) {
        return;
    }
    const gpu::profiling::DeviceBufferAllocationSnapshot snapshot =
        gpu::profiling::currentDeviceBufferAllocationSnapshot(static_cast<std::int32_t>(backendAllocationKind(api)));
    std::ostringstream line;
    line << "3DGS device allocation checkpoint stage=" << stage << " phase=" << phase
         << " tracker_available=" << snapshot.available << " current_bytes=" << snapshot.current_bytes
         << " peak_bytes=" << snapshot.peak_bytes << " physical_allocations=" << snapshot.physical_allocations << tail;
    log.write(line);
}

// The run's state across phases.
struct RunState {
    GaussianSplatTrainingRunSetup setup;
    GaussianSplatFetchedOptimizerState held_adam;
    std::uint32_t phase_start = 0;
    GaussianSplatTrainingProgress progress;
};

GaussianSplatTrainingResult finishRun(RunState& run, const GaussianSplatTrainingConfig& config) {
    run.progress.splat_count = run.setup.scene.splatCount();
    run.progress.elapsed_seconds = std::chrono::duration<double>(Clock::now() - run.setup.run_clock).count();
    return buildTrainingContinuations(run.setup.photo_states, run.setup.optimizer_config, std::move(run.held_adam),
                                      config, run.setup.photo_brightness_iteration_base, std::move(run.setup.scene),
                                      run.progress);
}

// Cancellation inside a phase: the back end holds the newest scene, photo
// states and Adam moments; an Adam state held from an earlier phase's end
// no longer matches the rows and is replaced.
GaussianSplatTrainingResult cancelInsidePhase(RunState& run, TrainingPhaseBackend& backend,
                                              const GaussianSplatTrainingConfig& config) {
    run.setup.scene = backend.scene();
    if (run.setup.optimizer_config.photo_brightness_compensation_enabled) {
        run.setup.photo_states = backend.photoBrightnessStates();
    }
    if (config.export_optimizer_continuation) {
        run.held_adam = GaussianSplatFetchedOptimizerState{backend.optimizerState(), std::nullopt};
    }
    return finishRun(run, config);
}

}  // namespace

std::uint32_t gaussianSplatLastGrowthIteration(std::uint32_t total_iterations,
                                               const GaussianSplatDensificationConfig& densification) {
    const std::uint32_t every = densification.refine_every;
    const std::uint32_t stop = densification.growth_stop_iteration;
    if (total_iterations <= 1U || every == 0U || stop == 0U) {
        return 0;
    }
    // 95 % of the phase without overflow.
    const std::uint32_t ninety_five = (total_iterations % 100U) * 95U / 100U + (total_iterations / 100U) * 95U;
    const std::uint32_t last = std::min({total_iterations - 1U, stop - 1U, ninety_five});
    return every * (last / every);
}

std::uint32_t gaussianSplatPhysicalSplatCapacity(std::uint64_t rows,
                                                 const GaussianSplatDensificationConfig& densification,
                                                 std::uint32_t total_iterations, std::uint32_t last_growth,
                                                 bool bounded) {
    const std::uint64_t maximum = densification.max_splats;
    const std::uint64_t every = densification.refine_every;
    const std::uint64_t appended = densification.max_new_per_refine;
    if (bounded) {
        const std::uint32_t first_iteration = 0;
        RASSERT(rows > 0U && rows <= maximum && first_iteration <= total_iterations, rows, maximum, total_iterations);
        if (total_iterations > 0U && every > 0U && last_growth >= every) {
            return static_cast<std::uint32_t>(appended > 0U && rows + appended <= maximum ? rows + appended : maximum);
        }
        return static_cast<std::uint32_t>(rows);
    }
    if (rows >= maximum || every == 0U || total_iterations == 0U) {
        return static_cast<std::uint32_t>(std::min(rows, maximum));
    }
    std::uint64_t horizon = total_iterations;
    if (!densification.needle_split_enabled && densification.growth_stop_iteration < total_iterations) {
        if (densification.growth_stop_iteration == 0U) {
            return static_cast<std::uint32_t>(rows);
        }
        horizon = densification.growth_stop_iteration;
    }
    if (appended == 0U) {
        return static_cast<std::uint32_t>(maximum);
    }
    const std::uint64_t events = (horizon + every - 1U) / every;
    const std::uint64_t needed = (maximum - rows + appended - 1U) / appended;
    return static_cast<std::uint32_t>(events >= needed ? maximum : rows + appended * events);
}

std::uint32_t gaussianSplatBoundedRebuildCapacity(std::uint64_t rows,
                                                  const GaussianSplatDensificationConfig& densification,
                                                  std::uint32_t total_iterations, std::uint32_t first_iteration,
                                                  std::uint32_t last_growth) {
    const std::uint64_t maximum = densification.max_splats;
    RASSERT(rows > 0U && rows <= maximum && first_iteration <= total_iterations, rows, maximum, first_iteration,
            total_iterations);
    const std::uint64_t every = densification.refine_every;
    const std::uint64_t appended = densification.max_new_per_refine;
    if (first_iteration < total_iterations && every > 0U) {
        std::uint64_t next_growth = every * ((first_iteration + every - 1U) / every);
        if (next_growth == 0U) {
            next_growth = every;
        }
        if (last_growth > 0U && last_growth >= next_growth) {
            return static_cast<std::uint32_t>(appended > 0U && rows + appended <= maximum ? rows + appended : maximum);
        }
    }
    return static_cast<std::uint32_t>(rows);
}

std::uint32_t gaussianSplatProgressInterval(std::uint32_t progress_every, std::uint32_t total_iterations) {
    if (progress_every != 0U) {
        return progress_every;
    }
    return total_iterations < 1000U ? 1U : total_iterations / 500U;
}

GaussianSplatTrainingResult runGaussianSplatTrainingPhases(GaussianSplatTrainingRunSetup setup,
                                                           base::gpu::GpuExecutionApi gpu_api, int cuda_device,
                                                           const GaussianSplatTrainingDataset& dataset,
                                                           const GaussianSplatTrainingConfig& config,
                                                           const GaussianSplatTrainingCallbacks& callbacks,
                                                           const TrainingPhaseBackendFactory& factory) {
    RASSERT(static_cast<bool>(factory));
    const RunLog log(callbacks);
    RunState run{std::move(setup), {}, 0, {}};
    run.progress.total_iterations = run.setup.total_iterations;
    GaussianSplatPretrainingSimplification simplified = simplifyGaussianSplatSceneBeforeTraining(
        std::move(run.setup.scene), run.setup.views, run.setup.width, run.setup.height, run.setup.maximum_splats,
        gpu_api, cuda_device, config, callbacks);
    run.setup.scene = std::move(simplified.scene);
    if (simplified.canceled) {
        // The unsimplified scene and the brightness states carried in; no
        // Adam state exists yet.
        return finishRun(run, config);
    }
    const GaussianSplatTrainingTileConfig tiles =
        resolveGaussianSplatTrainingTileConfig(config.vram_mode, config.training_tile_config);
    const GaussianSplatVramModeLayout layout = gaussianSplatVramModeLayout(config.vram_mode);
    const std::uint64_t width = run.setup.width;
    const std::uint64_t height = run.setup.height;
    const std::uint64_t reference_pixels = width * height;
    const std::size_t view_count = run.setup.views.size();
    std::vector<GaussianSplatSensitivityRound> rounds;
    if (config.sensitivity_pruning.enabled) {
        rounds = config.sensitivity_pruning.rounds.empty()
                     ? std::vector<GaussianSplatSensitivityRound>{config.sensitivity_pruning.default_round}
                     : config.sensitivity_pruning.rounds;
    }

    for (std::uint32_t j = 0; j < config.phases.size(); ++j) {
        const GaussianSplatTrainingPhase& phase = config.phases[j];
        GaussianSplatScene& scene = run.setup.scene;
        RASSERT(scene.splatCount() <= phase.densification.max_splats, scene.splatCount(),
                phase.densification.max_splats, j);

        // ---- opening ----
        GaussianSplatOptimizerConfig phase_optimizer = run.setup.optimizer_config;
        if (j > 0U) {
            phase_optimizer.sh_band_schedule_enabled = false;
        }
        GaussianSplatDensificationConfig phase_densification = phase.densification;
        const std::uint32_t total = phase.total_iterations;
        const std::uint32_t last_growth = gaussianSplatLastGrowthIteration(total, phase.densification);
        if (log.enabled()) {
            std::ostringstream line;
            line << "3DGS automatic pruning schedule phase=" << j
                 << " policy=through_last_scheduled_growth_inclusive total_iterations=" << total
                 << " refine_every=" << phase.densification.refine_every
                 << " growth_stop=" << phase.densification.growth_stop_iteration << " last_growth=" << last_growth
                 << " no_growth_no_pruning=1 late_pup=omitted";
            log.write(line);
        }
        const bool explicit_capacity = reachableCapacityRequested();
        if (layout.bounded_gradient_chunks || explicit_capacity) {
            RASSERT(scene.splatCount() <= std::numeric_limits<std::uint32_t>::max(), scene.splatCount());
            const std::uint32_t capacity =
                gaussianSplatPhysicalSplatCapacity(scene.splatCount(), phase_densification, total, last_growth,
                                                   phase_optimizer.bounded_legacy_refine_capacity);
            phase_densification.resident_splat_capacity = capacity;
            if (log.enabled()) {
                std::ostringstream line;
                line << "3DGS resident capacity stage=preallocate phase=" << j
                     << " initial_rows=" << scene.splatCount() << " physical_capacity=" << capacity
                     << " logical_capacity=" << phase_densification.max_splats << " total_iterations=" << total
                     << " refine_every=" << phase_densification.refine_every
                     << " growth_stop_iteration=" << phase_densification.growth_stop_iteration
                     << " max_event_append=" << phase_densification.max_new_per_refine
                     << " needle_enabled=" << phase_densification.needle_split_enabled
                     << " all_live_params_gpu=1 all_moments_gpu=1 camera_local_eviction=0 policy_source="
                     << (layout.bounded_gradient_chunks ? "vram_compression" : "explicit_env");
                log.write(line);
            }
        }
        const PeriodicPupPlan pup_plan =
            makePeriodicPupPlan(total, phase_densification.refine_every, phase_densification.growth_stop_iteration,
                                config.periodic_pup.placement, config.periodic_pup.event_stride);
        const bool pup_events = !pup_plan.events.empty();
        // Scoring a periodic event needs the PUP Fisher launches, which this
        // build's loops do not offer: refuse before any work.
        RASSERT(!pup_events, "periodic PUP events need PUP scoring, which this build does not provide", j,
                pup_plan.events.size());
        phase_densification.periodic_pup_active = pup_events;
        phase_densification.periodic_pup_page_rows = config.periodic_pup.workspace_page_rows;
        phase_densification.periodic_pup_grid_width = 0;
        phase_densification.periodic_pup_grid_height = 0;
        phase_densification.periodic_pup_borrowed_buffers =
            config.periodic_pup.borrow_gradient_buffers && phase_optimizer.sh_band_schedule_enabled &&
            total <= phase_optimizer.sh_degree1_update && total <= phase_optimizer.sh_degree2_update &&
            total <= phase_optimizer.sh_degree3_update;

        TrainingPhaseBackendRequest request;
        request.api = gpu_api;
        request.width = width;
        request.height = height;
        request.optimizer = phase_optimizer;
        request.densification = phase_densification;
        request.curriculum = config.frequency_curriculum;
        request.cuda_device = cuda_device;
        request.render_capacity_hint = config.render_capacity_hint;
        request.vram_mode = config.vram_mode;
        request.tile_config = tiles;
        std::unique_ptr<TrainingPhaseBackend> backend = factory(request);
        RASSERT(backend != nullptr, j);
        backend->setScene(scene);

        if (j == 0U && config.optimizer_continuation) {
            const Clock::time_point import_start = Clock::now();
            const GaussianSplatOptimizerContinuation& continuation = *config.optimizer_continuation;
            const std::uint64_t rows = continuation.rowCount();
            const std::uint64_t coefficients = continuation.coefficientCount();
            const std::uint64_t nextAdamTime = continuation.nextAdamTime();
            const std::uint64_t floatValues = adamFloatValues(rows, coefficients);
            RASSERT(rows > 0U && coefficients > 0U && nextAdamTime > 0U &&
                        floatValues <= std::numeric_limits<std::uint64_t>::max() / sizeof(float),
                    rows, coefficients, nextAdamTime);
            bool device_swap = false;
            if (config.vram_mode == GaussianSplatVramMode::LegacyBaseline) {
                std::optional<GaussianSplatOptimizerDeviceState> device = continuation.takeDeviceState(gpu_api);
                if (device) {
                    backend->setOptimizerDeviceState(std::move(*device));
                    device_swap = true;
                }
            }
            if (!device_swap) {
                backend->setOptimizerState(continuation.hostState());
            }
            if (log.enabled()) {
                std::ostringstream line;
                line << "3DGS Adam continuation stage=import phase=" << j << " rows=" << rows
                     << " coefficients=" << coefficients << " next_adam_time=" << nextAdamTime
                     << " moments=preserved_exact reset=0 transport="
                     << (device_swap ? "legacy_device_handle_swap" : "host_staged_upload")
                     << " tensor_payload_bytes=" << floatValues * 4U
                     << " host_payload_bytes=" << (device_swap ? 0U : floatValues * 4U)
                     << " elapsed_ms=" << millisecondsSince(import_start);
                log.write(line);
            }
        }

        const std::uint32_t phase_global_start = run.phase_start + config.global_start_iteration;
        std::uint32_t active_kernel =
            opti3dgsKernelForIteration(config.frequency_curriculum, phase_global_start, run.setup.curriculum_duration);
        Opti3dgsPixelPlan active_plan = opti3dgsPixelPlan(config.frequency_curriculum, active_kernel);
        const Clock::time_point views_start = Clock::now();
        backend->setViews(run.setup.views, std::move(run.setup.photo_states),
                          run.phase_start + run.setup.photo_brightness_iteration_base, active_kernel,
                          config.frequency_curriculum, dataset.target_source);
        run.setup.photo_states.clear();
        if (log.enabled()) {
            std::ostringstream plan_line;
            plan_line << "3DGS periodic PUP stage=plan placement="
                      << periodicPupPlacementName(config.periodic_pup.placement)
                      << " growth_events=" << pup_plan.growth_event_count << " last_scheduled_growth=" << last_growth
                      << " late_event_policy=omit pup_events=" << pup_plan.events.size()
                      << " retained_fraction_per_event=" << config.periodic_pup.retained_fraction_per_event
                      << " event_stride=" << config.periodic_pup.event_stride
                      << " maximum_splats=" << phase_densification.max_splats
                      << " growth_fraction=" << phase_densification.growth_fraction
                      << " max_new_per_growth=" << phase_densification.max_new_per_refine
                      << " buffers_preallocated=" << pup_events
                      << " baseline=" << (config.periodic_pup.placement == PeriodicPupPlacement::Off);
            log.write(plan_line);
            std::ostringstream tail;
            tail << " resident_splat_capacity=" << phase_densification.resident_splat_capacity
                 << " raster_width=" << width << " raster_height=" << height;
            logAllocationCheckpoint(log, gpu_api, "preloop", j, tail.str());
            std::ostringstream line;
            line << "3DGS Opti3DGS stage=phase_target_prepared phase=" << j
                 << " global_iteration=" << phase_global_start << " kernel=" << active_kernel
                 << " views=" << view_count << " reference_pixels_per_view=" << reference_pixels
                 << " dilation=" << active_plan.dilation << " resize_percent=" << unsigned{active_plan.resize_percent}
                 << " active_width="
                 << opti3dgsScaledExtent(static_cast<std::uint32_t>(width), active_plan.resize_percent)
                 << " active_height="
                 << opti3dgsScaledExtent(static_cast<std::uint32_t>(height), active_plan.resize_percent)
                 << " rgb_only=1 alpha_preserved=1 curriculum_target_allocations_in_gpu_loop=0"
                 << " elapsed_ms=" << millisecondsSince(views_start);
            log.write(line);
        }

        const std::uint64_t initial_rows = scene.splatCount();
        std::uint64_t current_splat_count = initial_rows;
        std::uint64_t total_added = 0;
        std::uint64_t total_pruned = 0;
        const std::uint32_t progress_interval = gaussianSplatProgressInterval(phase.progress_every, total);

        // ---- updates ----
        for (std::uint32_t i = 0; i < total; ++i) {
            const std::uint32_t g = phase_global_start + i;
            const std::uint32_t selected_target_kernel =
                opti3dgsKernelForIteration(config.frequency_curriculum, g, run.setup.curriculum_duration);
            if (selected_target_kernel != active_kernel) {
                const std::uint32_t active_target_kernel = active_kernel;
                RASSERT(selected_target_kernel < active_target_kernel, selected_target_kernel, active_target_kernel, j,
                        i);
                const Clock::time_point transition_start = Clock::now();
                const Opti3dgsPixelPlan selected_plan =
                    opti3dgsPixelPlan(config.frequency_curriculum, selected_target_kernel);
                backend->setOpti3dgsKernel(selected_target_kernel);
                if (log.enabled()) {
                    std::ostringstream line;
                    line << "3DGS Opti3DGS stage=target_transition phase=" << j << " local_iteration=" << i
                         << " global_iteration=" << g << " previous_kernel=" << active_kernel
                         << " selected_kernel=" << selected_target_kernel << " views=" << view_count
                         << " reference_pixels_per_view=" << reference_pixels
                         << " previous_dilation=" << active_plan.dilation
                         << " selected_dilation=" << selected_plan.dilation
                         << " previous_resize_percent=" << unsigned{active_plan.resize_percent}
                         << " selected_resize_percent=" << unsigned{selected_plan.resize_percent}
                         << " selected_width="
                         << opti3dgsScaledExtent(static_cast<std::uint32_t>(width), selected_plan.resize_percent)
                         << " selected_height="
                         << opti3dgsScaledExtent(static_cast<std::uint32_t>(height), selected_plan.resize_percent)
                         << " rgb_only=1 alpha_preserved=1 fallback=0 approximation=rgb8_target_abi elapsed_ms="
                         << millisecondsSince(transition_start);
                    log.write(line);
                }
                active_kernel = selected_target_kernel;
                active_plan = selected_plan;
            }
            if (callbacks.is_canceled && callbacks.is_canceled()) {
                return cancelInsidePhase(run, *backend, config);
            }

            const bool gmsd = phase.gmsd_weight > 0.0F && i >= phase.gmsd_start_iteration;
            const float l1_weight = gmsd ? 0.5F : 1.0F - phase.ssim_weight;
            const float ssim_weight = gmsd ? 1.0F / 3.0F : phase.ssim_weight;
            const float gmsd_weight = gmsd ? phase.gmsd_weight : 0.0F;
            const GaussianSplatTrainingStepResult step =
                backend->step(i, total, l1_weight, ssim_weight, gmsd_weight, phase.background, phase.background_noise);
            RASSERT(step.finite, j, i, step.loss);
            if (last_growth == 0U || i > last_growth) {
                RASSERT(step.pruned_count == 0U && step.added_count == 0U &&
                            backend->splatCount() == current_splat_count,
                        j, i, step.pruned_count, step.added_count, current_splat_count);
                const std::uint32_t first_tail = last_growth == 0U ? 0U : last_growth + 1U;
                if (i == first_tail && log.enabled()) {
                    std::ostringstream line;
                    line << "3DGS fixed population tail phase=" << j << " first_local_iteration=" << i
                         << " updates=" << total - i << " splats=" << current_splat_count
                         << " every_update_checked=1";
                    log.write(line);
                }
            }
            run.progress.phase = j;
            run.progress.phase_tag = phase.phase_tag;
            run.progress.iteration = run.phase_start + i + 1U;
            run.progress.phase_iteration = i + 1U;
            RASSERT(step.pruned_count <= current_splat_count, step.pruned_count, current_splat_count, j, i);
            total_pruned += step.pruned_count;
            total_added += step.added_count;
            current_splat_count = current_splat_count + step.added_count - step.pruned_count;

            if (step.photo_brightness.update_applied && log.enabled() &&
                (run.setup.trace_every_update || step.photo_brightness.update_count == 1U ||
                 step.photo_brightness.update_count % 25U == 0U)) {
                const std::uint64_t view_id = step.view_index.value_or(std::numeric_limits<std::uint64_t>::max());
                const std::vector<GaussianSplatPreparedTrainingView>& views = run.setup.views;
                RASSERT(view_id < views.size(), "step.view_id < views.size()", view_id, views.size(), j, i);
                const PhotoBrightnessUpdateResult& update = step.photo_brightness;
                std::ostringstream line;
                line << "3DGS photo brightness stage=update phase=" << j << " iteration=" << i + 1U
                     << " image_id=" << views[view_id].camera.image_id << " view_index=" << view_id
                     << " update_count=" << update.update_count << " multiplier=" << update.multiplier
                     << " offset=" << update.offset << " multiplier_at_limit=" << update.multiplier_at_limit
                     << " offset_update_applied=" << update.offset_update_applied
                     << " offset_update_count=" << update.offset_update_count
                     << " regularization_loss=" << update.regularization_loss
                     << " grad_log_multiplier=" << update.gradient.log_multiplier
                     << " grad_offset=" << update.gradient.offset << " finite=1";
                log.write(line);
            }
            if (phase_optimizer.bounded_legacy_refine_capacity && step.refined && i + 1U < total) {
                // Rebuild the loop at the rows the rest of the phase can
                // reach, through the host, the old loop gone before the new
                // one allocates.
                const Clock::time_point rebuild_start = Clock::now();
                RASSERT(backend->splatCount() == current_splat_count && current_splat_count > 0U &&
                            current_splat_count <= std::numeric_limits<std::uint32_t>::max(),
                        backend->splatCount(), current_splat_count, j, i);
                const GaussianSplatScene live = backend->scene();
                const GaussianSplatOptimizerState adam = backend->optimizerState();
                std::vector<PhotoBrightnessState> states = backend->photoBrightnessStates();
                const std::optional<GaussianSplatStableIdentityState> identities = backend->stableIdentityState();
                backend.reset();
                const std::uint32_t capacity = gaussianSplatBoundedRebuildCapacity(
                    current_splat_count, phase_densification, total, i + 1U, last_growth);
                phase_densification.resident_splat_capacity = capacity;
                request.densification = phase_densification;
                backend = factory(request);
                RASSERT(backend != nullptr, j, i);
                backend->setScene(live);
                if (identities) {
                    backend->setStableIdentityState(*identities);
                }
                backend->setOptimizerState(adam);
                backend->setViews(run.setup.views, std::move(states),
                                  run.phase_start + run.setup.photo_brightness_iteration_base, active_kernel,
                                  config.frequency_curriculum, dataset.target_source);
                if (log.enabled()) {
                    std::ostringstream line;
                    line << "3DGS bounded current-row capacity stage=segment_rebuild phase=" << j
                         << " completed_iteration=" << i << " live_rows=" << current_splat_count
                         << " next_capacity=" << capacity << " logical_capacity=" << phase_densification.max_splats
                         << " transport=exact_host_staged source_destroyed_before_destination_allocation=1"
                         << " parameters=preserved moments=preserved adam_time=preserved"
                         << " refine_stats=reset_after_completed_refine elapsed_ms="
                         << millisecondsSince(rebuild_start);
                    log.write(line);
                }
            }

            run.progress.splat_count = current_splat_count;
            run.progress.visible_splats = step.num_visible;
            if (step.loss_available) {
                run.progress.loss = step.loss;
                run.progress.last_loss = step.loss;
            }
            run.progress.reserved = 0;
            run.progress.added = step.added_count;
            run.progress.pruned = step.pruned_count;
            run.progress.elapsed_seconds =
                std::chrono::duration<double>(Clock::now() - run.setup.run_clock).count();
            if (callbacks.progress && (i == 0U || i + 1U == total || (i + 1U) % progress_interval == 0U)) {
                callbacks.progress(run.progress);
            }
            if (callbacks.checkpoint && phase.checkpoint_every > 0U &&
                run.progress.iteration % phase.checkpoint_every == 0U && i + 1U < total) {
                const GaussianSplatScene checkpoint_scene = backend->scene();
                validateTrainingScene(checkpoint_scene, "checkpoint");
                callbacks.checkpoint(run.progress, checkpoint_scene);
            }
        }

        // ---- phase end ----
        run.phase_start += total;
        if (log.enabled()) {
            std::ostringstream tail;
            tail << " final_splats=" << current_splat_count;
            logAllocationCheckpoint(log, gpu_api, "postloop", j, tail.str());
        }
        scene = backend->scene();
        validateTrainingScene(scene, "phase_output");
        if (phase_optimizer.photo_brightness_compensation_enabled) {
            run.setup.photo_states = backend->photoBrightnessStates();
        }
        if (config.export_optimizer_continuation) {
            const Clock::time_point export_start = Clock::now();
            const bool device = config.vram_mode == GaussianSplatVramMode::LegacyBaseline;
            std::uint64_t exportedRows = 0;
            std::uint64_t exportedCoefficients = 0;
            std::uint64_t exportedNextAdamTime = 0;
            if (device) {
                GaussianSplatOptimizerDeviceState state = backend->optimizerDeviceState();
                exportedRows = state.row_count;
                exportedCoefficients = state.coefficient_count;
                exportedNextAdamTime = state.next_adam_time;
                run.held_adam = GaussianSplatFetchedOptimizerState{std::nullopt, std::move(state)};
            } else {
                GaussianSplatOptimizerState state = backend->optimizerState();
                exportedRows = state.row_count;
                exportedCoefficients = state.coefficient_count;
                exportedNextAdamTime = state.next_adam_time;
                run.held_adam = GaussianSplatFetchedOptimizerState{std::move(state), std::nullopt};
            }
            const std::uint64_t floatValues = adamFloatValues(exportedRows, exportedCoefficients);
            RASSERT(exportedRows > 0U && exportedCoefficients > 0U && exportedNextAdamTime > 0U &&
                        floatValues <= std::numeric_limits<std::uint64_t>::max() / sizeof(float),
                    exportedRows, exportedCoefficients, exportedNextAdamTime);
            if (log.enabled()) {
                std::ostringstream line;
                line << "3DGS Adam continuation stage=export phase=" << j << " rows=" << exportedRows
                     << " coefficients=" << exportedCoefficients << " next_adam_time=" << exportedNextAdamTime
                     << " moments=preserved_exact transport="
                     << (device ? "legacy_device_handle_retained_overlap" : "host_staged_no_device_overlap")
                     << " tensor_payload_bytes=" << floatValues * 4U
                     << " host_payload_bytes=" << (device ? 0U : floatValues * 4U)
                     << " elapsed_ms=" << millisecondsSince(export_start);
                log.write(line);
            }
        }
        RASSERT(scene.splatCount() == current_splat_count, scene.splatCount(), current_splat_count, j);
        if (log.enabled() && std::any_of(rounds.begin(), rounds.end(),
                                         [j](const GaussianSplatSensitivityRound& r) { return r.phase == j; })) {
            std::ostringstream line;
            line << "3DGS sensitivity pruning skipped=1 reason=after_last_scheduled_growth";
            log.write(line);
        }
        if (callbacks.checkpoint && phase.checkpoint_every > 0U && run.phase_start < run.setup.total_iterations &&
            run.phase_start % phase.checkpoint_every == 0U) {
            run.progress.iteration = run.phase_start;
            run.progress.phase_iteration = total;
            run.progress.splat_count = scene.splatCount();
            callbacks.checkpoint(run.progress, scene);
        }
        if (log.enabled()) {
            const GaussianSplatDensificationConfig& d = phase.densification;
            std::ostringstream line;
            line << "3DGS phase density summary local_phase=" << j << " initial=" << initial_rows
                 << " added=" << total_added << " pruned=" << total_pruned << " final=" << scene.splatCount()
                 << " refine_every=" << d.refine_every << " growth_stop_iteration=" << d.growth_stop_iteration
                 << " pruning_policy="
                 << (d.pruning_score_method == GaussianSplatPruningScoreMethod::IntegratedProjectedAlpha
                         ? "integrated_projected_alpha"
                         : "opacity")
                 << " periodic_support_interval=" << d.periodic_support_interval
                 << " periodic_support_final_margin=" << d.periodic_support_final_margin
                 << " periodic_support_growth_only=" << d.periodic_support_growth_only
                 << " d50_enabled=" << d.d50_single_view_prune_enabled
                 << " long_axis_frustum_enabled=" << d.long_axis_frustum_prune_enabled
                 << " final_interior_long_axis_enabled=0 final_interior_long_axis_requested="
                 << config.final_interior_long_axis_requested << " final_interior_margin_short_side_fraction=0.05"
                 << " full_frame_object_camera_coverage_enabled=0 full_frame_object_camera_coverage_requested="
                 << config.full_frame_object_camera_coverage_requested << " minimum_camera_coverage_fraction=0.8"
                 << " peripheral_splat_filter_enabled=0 peripheral_splat_filter_requested="
                 << config.peripheral_splat_filter_requested
                 << " peripheral_d50_opacity=0.5 peripheral_depth_tolerance=1.1"
                 << " peripheral_threshold=max_2_ceil_half_median";
            log.write(line);
        }
        backend.reset();
    }

    // ---- run end ----
    if (log.enabled()) {
        if (run.setup.optimizer_config.photo_brightness_compensation_enabled) {
            for (const PhotoBrightnessValue& value : photoBrightnessValues(run.setup.photo_states)) {
                std::ostringstream line;
                line << "3DGS photo brightness stage=final image_id=" << value.image_id
                     << " multiplier=" << value.multiplier << " offset=" << value.offset
                     << " update_count=" << value.update_count << " offset_update_count=" << value.offset_update_count
                     << " multiplier_clamp_count=" << value.multiplier_clamp_count
                     << " offset_clamp_count=" << value.offset_clamp_count
                     << " canonical_render_applies_compensation=0";
                log.write(line);
            }
        }
        std::ostringstream line;
        line << "3DGS final pruning skipped=1 reason=after_last_scheduled_growth interior_requested="
             << config.final_interior_long_axis_requested
             << " camera_coverage_requested=" << config.full_frame_object_camera_coverage_requested
             << " peripheral_requested=" << config.peripheral_splat_filter_requested
             << " removed=0 splats=" << run.setup.scene.splatCount();
        log.write(line);
    }
    return finishRun(run, config);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
