#pragma once

// The splat trainer's public face: the trainer with its one operation
// train, its factory, and the records a run takes and gives (dataset, run
// configuration, callbacks, progress, result), plus the contract of the
// stream through which training targets reach a run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/gaussian_splat_sparse_point.h"
#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_config.h"
#include "algorithms/gaussian_splatting/trainer/periodic_pup_policy.h"
#include "algorithms/gaussian_splatting/trainer/pup_3dgs_policy.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/image/image.h"

namespace kestrivan::algorithms::gaussian_splatting {

class GaussianSplatPhotoBrightnessContinuation;
class GaussianSplatOptimizerContinuation;

// How a photo's alpha channel is used. Only Masked changes what training
// prepares: it trains against the RGBA target whose alpha carries the mask.
enum class GaussianSplatTrainingAlphaMode : std::uint32_t {
    Ignore = 0,
    Opaque = 1,
    Masked = 2,
};

// One photograph to train on.
struct GaussianSplatTrainingView {
    GaussianSplatCamera camera;
    // Null exactly when targets are streamed; otherwise Rgb8 or Rgba8 at the
    // camera's size.
    std::shared_ptr<const base::image::Image> target_image;
    GaussianSplatTrainingAlphaMode alpha_mode = GaussianSplatTrainingAlphaMode::Ignore;
    bool has_alpha = false;
};

// One streamed target as a target source hands it out.
struct GaussianSplatTrainingTarget {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // width x height x 3 bytes; never null.
    std::shared_ptr<const std::vector<std::uint8_t>> target_rgb;
    GaussianSplatTrainingAlphaMode alpha_mode = GaussianSplatTrainingAlphaMode::Ignore;
    // width x height x 4 bytes; present exactly when alpha_mode is Masked.
    std::shared_ptr<const std::vector<std::uint8_t>> masked_target_rgba;
};

// A stream of training targets. The run hands it the whole request plan
// once; the phase back ends take targets in plan order; the run's owner
// cancels or finishes it after train returns.
class GaussianSplatTrainingTargetSource {
public:
    virtual ~GaussianSplatTrainingTargetSource() = default;
    // One view index per update of every phase, in order. Called once,
    // before the first phase; the source may start producing at once.
    virtual void prepare(const std::uint64_t* view_indices, std::size_t count) = 0;
    // Blocks until the target of the next planned request is ready.
    virtual GaussianSplatTrainingTarget take(std::uint64_t view_index) = 0;
    // Never fails; stops producing and wakes every caller blocked in take.
    virtual void cancel() = 0;
    // Waits for the producers to end after a completed run.
    virtual void finish() = 0;
};

// The run's input; everything is borrowed for the duration of train.
struct GaussianSplatTrainingDataset {
    std::span<const GaussianSplatTrainingView> training_views;
    // Seeds of a fresh scene when initial_splats is absent (at least 3).
    std::span<const GaussianSplatSparsePoint> sparse_points;
    std::shared_ptr<const GaussianSplatScene> initial_splats;
    // Present when targets are streamed instead of carried by the views.
    std::shared_ptr<GaussianSplatTrainingTargetSource> target_source;
};

struct GaussianSplatInitializationConfig {
    std::uint32_t sh_degree = 3;
    // Thin the sparse points to the largest phase maximum when they exceed it.
    bool sparse_poisson_cap = false;
    // Widens the initial scales of a fresh scene (1 to 4).
    float initial_scale_multiplier = 1.0F;
};

struct GaussianSplatSensitivityRound {
    // Strictly between 0 and 1.
    float fraction = 0.5F;
    // Index of the phase after which the round would run.
    std::uint32_t phase = 0;
};

struct GaussianSplatSensitivityPruningConfig {
    // Exact splat count to simplify the initial scene to; 0 = none.
    std::uint32_t pretraining_target_splats = 0;
    // 0 "activated_opacity", 1 "turbo_scalar", 2 "pup_spatial_fisher_xyz_log_scale".
    std::uint32_t pretraining_score_method = 0;
    bool enabled = false;
    // 0 "turbo_scalar", 1 "pup_spatial_fisher_xyz_log_scale".
    std::uint32_t score_method = 0;
    GaussianSplatSensitivityRound default_round;
    std::vector<GaussianSplatSensitivityRound> rounds;
    std::uint32_t pup_patch_size = 1;
    std::uint32_t pup_camera_scale = 1;
    trainer::PupLogDetPolicy pup_log_det_policy = trainer::PupLogDetPolicy::OfficialSvdNoFloor;
    float pup_relative_floor = 1.0e-6F;
    float pup_absolute_floor = 1.0e-12F;
};

struct GaussianSplatPeriodicPupConfig {
    trainer::PeriodicPupPlacement placement = trainer::PeriodicPupPlacement::Off;
    float retained_fraction_per_event = 0.5F;
    std::uint32_t event_stride = 1;
    // Row page of the scoring workspace; 0 = the whole capacity.
    std::uint32_t workspace_page_rows = 0;
    std::uint32_t patch_size = 1;
    trainer::PupLogDetPolicy log_det_policy = trainer::PupLogDetPolicy::OfficialSvdNoFloor;
    bool borrow_gradient_buffers = false;
};

struct GaussianSplatTrainingPhase {
    // Handed back unchanged in every progress report of the phase.
    std::uint32_t phase_tag = 0;
    std::uint32_t total_iterations = 0;
    Eigen::Vector3f background = Eigen::Vector3f::Zero();
    float background_noise = 0.0F;
    float ssim_weight = 0.2F;
    // 0 = no GMSD term.
    float gmsd_weight = 0.0F;
    std::uint32_t gmsd_start_iteration = 0;
    GaussianSplatDensificationConfig densification;
    // In run iterations; 0 = none.
    std::uint32_t checkpoint_every = 0;
    // In local iterations; 0 = automatic.
    std::uint32_t progress_every = 0;
};

struct GaussianSplatTrainingConfig {
    std::uint64_t seed = 0;
    // May hold any number; the run rejects values above 4.
    GaussianSplatVramMode vram_mode = GaussianSplatVramMode::LegacyBaseline;
    GaussianSplatTrainingTileConfig training_tile_config;
    // Forwarded unchanged to every renderer's capacity preparation.
    GaussianSplatSparseVisibility render_capacity_hint;
    std::uint32_t global_start_iteration = 0;
    bool optimizer_detail_switch = false;
    bool final_interior_long_axis_requested = false;
    bool full_frame_object_camera_coverage_requested = false;
    bool peripheral_splat_filter_requested = false;
    GaussianSplatInitializationConfig initialization;
    GaussianSplatOptimizerConfig optimizer;
    trainer::Opti3dgsFrequencyCurriculumConfig frequency_curriculum;
    std::shared_ptr<const GaussianSplatPhotoBrightnessContinuation> photo_brightness_continuation;
    // Imported into the first phase only.
    std::shared_ptr<const GaussianSplatOptimizerContinuation> optimizer_continuation;
    bool export_optimizer_continuation = false;
    GaussianSplatSensitivityPruningConfig sensitivity_pruning;
    GaussianSplatPeriodicPupConfig periodic_pup;
    std::vector<GaussianSplatTrainingPhase> phases;
};

struct GaussianSplatTrainingProgress {
    std::uint32_t phase = 0;
    std::uint32_t phase_tag = 0;
    // Updates completed in this run, all phases counted.
    std::uint32_t iteration = 0;
    std::uint32_t phase_iteration = 0;
    std::uint32_t total_iterations = 0;
    std::uint64_t splat_count = 0;
    std::uint64_t visible_splats = 0;
    float loss = 0.0F;
    float last_loss = 0.0F;
    std::uint32_t reserved = 0;
    std::uint32_t added = 0;
    std::uint32_t pruned = 0;
    // Seconds since the run finished its set-up.
    double elapsed_seconds = 0.0;
};

// All callables are optional; an empty one is never called. Every call
// happens synchronously on the thread that runs train.
struct GaussianSplatTrainingCallbacks {
    std::function<void(const GaussianSplatTrainingProgress&)> progress;
    // One complete line per call, without line feed; lines are built only
    // when this is set.
    std::function<void(const std::string&)> log;
    std::function<void(const GaussianSplatTrainingProgress&, const GaussianSplatScene&)> checkpoint;
    // Never called by the run.
    std::function<void()> reserved;
    std::function<bool()> is_canceled;
};

struct GaussianSplatTrainingResult {
    // Empty when the run was canceled before a scene existed.
    GaussianSplatScene splats;
    GaussianSplatTrainingProgress final_progress;
    std::vector<PhotoBrightnessValue> photo_brightness_values;
    std::shared_ptr<const GaussianSplatPhotoBrightnessContinuation> photo_brightness_continuation;
    std::shared_ptr<const GaussianSplatOptimizerContinuation> optimizer_continuation;
};

class GaussianSplatTrainer {
public:
    virtual ~GaussianSplatTrainer() = default;
    // Runs on the caller's thread until the run finishes or is canceled; a
    // canceled run returns what it has, every failure throws.
    virtual GaussianSplatTrainingResult train(const GaussianSplatTrainingDataset& dataset,
                                              const GaussianSplatTrainingConfig& config,
                                              const GaussianSplatTrainingCallbacks& callbacks) = 0;
};

// CUDA on device 0.
std::unique_ptr<GaussianSplatTrainer> createGaussianSplatTrainer();
// The given back end, CUDA device 0.
std::unique_ptr<GaussianSplatTrainer> createGaussianSplatTrainer(base::gpu::GpuExecutionApi api);
// CUDA on the preferred device (>= 0).
std::unique_ptr<GaussianSplatTrainer> createGaussianSplatTrainer(int preferred_cuda_device);

} // namespace kestrivan::algorithms::gaussian_splatting
