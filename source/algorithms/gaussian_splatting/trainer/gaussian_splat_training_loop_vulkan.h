#pragma once

// The Vulkan training loop of one training phase: it keeps the whole
// trainable scene resident on the device (the renderer owns the transform
// and opacity rows it renders from, the loop the SH rows the renderer
// borrows, the Adam moments, the per-pixel loss and gradient images of one
// view, the refinement statistics and the gradient chunks) and runs each
// iteration as a chain of compute programs on the process-wide shared
// Vulkan context.
//
// Used by one thread at a time (the trainer's). Operations that launch work
// hold the shared Vulkan context mutex for their whole duration; the
// renderer operations they call lock it again (it is recursive). The
// constructor takes no lock and allocates nothing on the device itself.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_prepared_training_view.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_compaction_workspace.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_continuations.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_config.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_step_result.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_tile_policy.h"
#include "algorithms/gaussian_splatting/trainer/sh_gradient_precision_probe_workspace.h"
#include "algorithms/gaussian_splatting/trainer/turbo_gs_policy.h"
#include "algorithms/gaussian_splatting/trainer/photo_brightness_compensation.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
class VulkanGaussianSplatRenderer;
}

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// How the per-photo brightness correction runs on this loop, derived from
// the configuration once: E = compensation, U = updates, G = GMSD buffers.
struct VulkanPhotoBrightnessExecution {
    bool enabled = false;  // E
    bool updates = false;  // U, as configured
    // E and not U and not G: the frozen affine is applied inside the loss.
    bool frozen_affine_fused_into_loss = false;
    // E and U: the two parameter gradients are reduced and read back.
    bool parameter_gradient_reduction = false;
    bool parameter_gradient_d2h = false;
    // E and not U and G: the corrected image is made in a pass of its own
    // because the GMSD term needs it.
    bool gmsd_fallback_separate = false;
};

VulkanPhotoBrightnessExecution vulkanPhotoBrightnessExecution(const GaussianSplatOptimizerConfig& config);

// Rows of one gradient chunk: with bounded chunks and a request below the
// capacity, the request rounded down to the row alignment (a request below
// one alignment is refused); otherwise the whole capacity.
// Positions and scales beyond this bound are pruned at a refine: 100 times
// the largest half extent, lifted when the scene has no spread.
float refineWorldBound(const std::array<double, 3>& half_extent);

std::uint32_t gaussianSplatGradientChunkRows(std::uint32_t capacity, std::uint32_t requested_rows,
                                             std::uint32_t row_alignment, bool bounded);

class VulkanGaussianSplatTrainingLoop {
public:
    using FloatBufferHandle = gpu::shared_device_buffer_typed<float>;

    // Checks every input (a RuntimeAssertError names the refused one; nothing
    // stays allocated), prints the photo-brightness, solid-3DGS and Turbo-GS
    // configuration lines and binds a renderer to the shared Vulkan context.
    // The modes that keep every Adam moment in bfloat16 are refused.
    VulkanGaussianSplatTrainingLoop(std::uint64_t width, std::uint64_t height, const GaussianSplatOptimizerConfig& config,
                                    const GaussianSplatDensificationConfig& dense_config,
                                    const GaussianSplatSparseVisibility& sparse_visibility,
                                    double initial_intersection_reserve_scale, GaussianSplatVramMode vram_mode,
                                    GaussianSplatTrainingTileConfig training_tile_config);
    ~VulkanGaussianSplatTrainingLoop();

    VulkanGaussianSplatTrainingLoop(const VulkanGaussianSplatTrainingLoop&) = delete;
    VulkanGaussianSplatTrainingLoop& operator=(const VulkanGaussianSplatTrainingLoop&) = delete;

    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }
    std::uint32_t splatCount() const { return num_splats_; }
    GaussianSplatVramMode vramMode() const { return vram_mode_; }
    const GaussianSplatOptimizerConfig& config() const { return config_; }
    const GaussianSplatDensificationConfig& densificationConfig() const { return dense_config_; }
    const GaussianSplatTrainingTileConfig& trainingTileConfig() const { return training_tile_config_; }
    double initialIntersectionReserveScale() const { return initial_intersection_reserve_scale_; }
    const VulkanPhotoBrightnessExecution& photoBrightnessExecution() const { return photo_brightness_execution_; }
    // The host image the support scans render into: width x height x 3.
    const std::vector<float>& dummyRenderRgb() const { return dummy_render_rgb_; }
    renderer::VulkanGaussianSplatRenderer& renderer() { return *renderer_; }
    std::uint32_t nextAdamTime() const { return next_adam_time_; }
    float cachedMedianScale() const { return cached_median_scale_; }

    // ---- scene and views ----

    // Sizes the phase's device memory for the resident row capacity, uploads
    // the SH rows, hands the scene to the renderer and zeroes the moments
    // (Adam time 1). Holds the shared context mutex.
    void setScene(const GaussianSplatScene& scene);
    // Photo-brightness states: empty for fresh ones (compensation on) or a
    // continuation checked against the views' ids.
    void setViews(std::vector<GaussianSplatPreparedTrainingView> views,
                  std::vector<PhotoBrightnessState> photo_brightness_states, std::uint32_t photo_iteration_offset);
    // The same photos in the same order, prepared anew.
    void replacePreparedViews(std::vector<GaussianSplatPreparedTrainingView> views);
    // Mean of the first active_width x active_height x 3 loss values over
    // 3 x normalization_pixel_count.
    float computeMeanLossFromDevice(std::uint32_t active_width, std::uint32_t active_height,
                                    std::uint64_t normalization_pixel_count);
    const std::vector<GaussianSplatPreparedTrainingView>& views() const { return views_; }
    const std::vector<PhotoBrightnessState>& photoBrightnessStates() const { return photo_brightness_states_; }
    std::uint32_t residentCapacity() const { return resident_capacity_; }
    std::uint32_t gradientChunkRows() const { return gradient_chunk_rows_; }
    bool chunkedWorldGradients() const { return chunked_world_gradients_; }
    bool factorizedShGradients() const { return factorized_sh_gradients_; }
    const ShGradientPrecisionProbeWorkspace& shGradientPrecisionProbe() const { return sh_probe_; }
    const GaussianSplatCompactionWorkspace& compactionWorkspace() const { return compaction_workspace_; }
    // Device target buffers kept for the loop's own views.
    std::size_t cachedTargetCount() const { return target_upload_cache_.size(); }

    // ---- one training iteration ----

    // Renders the camera, compares with the target (3 bytes a pixel, or the
    // masked RGBA whose alpha weights the loss), carries the gradient back
    // to every row, applies one Adam update and normalises the rotations.
    // Tiles of one view accumulate; only the last updates. Holds the shared
    // context mutex throughout.
    GaussianSplatTrainingStepResult step(const GaussianSplatCamera& camera, const std::vector<std::uint8_t>& target_rgb,
                                         std::uint32_t iteration, std::uint32_t total_iterations, float l1_weight,
                                         float ssim_weight, float background_noise, float gmsd_weight,
                                         const std::array<float, 3>& background,
                                         const std::vector<std::uint8_t>* masked_target_rgba = nullptr,
                                         std::optional<std::uint64_t> photo_brightness_view_index = std::nullopt,
                                         const TurboGsDilatedPhase* dilated_phase = nullptr,
                                         const GaussianSplatTiledStepControl* tiled_step = nullptr);

    // ---- optimiser state and export ----

    GaussianSplatOptimizerState optimizerState() const;
    void setOptimizerState(const GaussianSplatOptimizerState& state);
    // Shares the moment buffers (no copy).
    GaussianSplatOptimizerDeviceState optimizerDeviceState() const;
    // Swaps the loop's moment buffers with the record's.
    void setOptimizerDeviceState(GaussianSplatOptimizerDeviceState& state);
    // The trained scene: the renderer's rows and the loop's SH rows.
    GaussianSplatScene scene();
    // The gradient chunks as scratch between steps, when they hold minimum floats.
    std::optional<FloatBufferHandle> lendShGradientChunk(std::uint64_t minimum) const;
    std::optional<FloatBufferHandle> lendTransformGradientChunk(std::uint64_t minimum) const;

    // Workgroup memory the loss programs need of a device (the SSIM backward
    // is the largest); a device offering less is refused at construction.
    static std::uint32_t requiredComputeSharedMemoryBytes();

private:
    using FloatBuffer = gpu::shared_device_buffer_typed<float>;
    using WordBuffer = gpu::shared_device_buffer_typed<std::uint32_t>;
    using ByteBuffer = gpu::shared_device_buffer_typed<std::uint8_t>;

    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    std::uint32_t num_splats_ = 0;
    std::uint32_t num_coeffs_ = 0;
    GaussianSplatOptimizerConfig config_;
    GaussianSplatDensificationConfig dense_config_;
    GaussianSplatVramMode vram_mode_ = GaussianSplatVramMode::LegacyBaseline;
    GaussianSplatTrainingTileConfig training_tile_config_;
    double initial_intersection_reserve_scale_ = 1.0;
    GaussianSplatSparseVisibility sparse_visibility_;
    VulkanPhotoBrightnessExecution photo_brightness_execution_;
    std::unique_ptr<renderer::VulkanGaussianSplatRenderer> renderer_;
    std::vector<float> dummy_render_rgb_;
    std::vector<GaussianSplatPreparedTrainingView> views_;
    std::vector<PhotoBrightnessState> photo_brightness_states_;
    std::uint32_t photo_iteration_offset_ = 0;
    std::vector<std::uint8_t> pending_d50_single_view_prune_mask_;
    std::vector<std::uint8_t> pending_d50_center_prune_mask_;

    // The current view: packed RGBA8 target, camera projection record, loss
    // map (3 a pixel), loss gradient (4 a pixel).
    WordBuffer d_target_packed_;
    WordBuffer d_camera_projection_;
    FloatBuffer d_loss_map_;
    FloatBuffer d_dl_dpred_;
    FloatBuffer d_photo_brightness_corrected_;
    FloatBuffer d_photo_brightness_gradient_;
    FloatBuffer d_gmsd_pixels_;
    FloatBuffer d_gmsd_block_sums_;
    FloatBuffer d_gmsd_totals_;
    // Per row, since the last refinement.
    FloatBuffer d_refine_gradient_;
    FloatBuffer d_refine_visibility_;
    FloatBuffer d_refine_max_radius_;
    ByteBuffer d_prune_mask_;
    FloatBuffer d_step_refine_gradient_;
    FloatBuffer d_step_visibility_;
    FloatBuffer d_tile_visibility_;
    FloatBuffer d_tile_max_radius_;
    std::array<float, 2> tiled_photo_brightness_gradient_{};
    bool tiled_photo_brightness_gradient_active_ = false;
    ByteBuffer d_growth_mask_;
    // Adam moments, in the order m1/m2 transforms, m1/m2 SH, m1/m2 opacity.
    FloatBuffer d_m1_transforms_;
    FloatBuffer d_m2_transforms_;
    FloatBuffer d_m1_sh_;
    FloatBuffer d_m2_sh_;
    FloatBuffer d_m1_opac_;
    FloatBuffer d_m2_opac_;
    // The authoritative SH rows (packed in the compressed modes); the
    // renderer borrows this buffer.
    FloatBuffer d_sh_coeffs_;
    FloatBuffer d_combined_view_;
    FloatBuffer d_transform_scale_;
    FloatBuffer d_sh_scale_;
    FloatBuffer d_transform_gradient_chunk_;
    // Keyed by (view, source address, bytes); only targets owned by the
    // loop's views are cached, and a new set of views empties it.
    std::map<std::tuple<std::size_t, const std::uint8_t*, std::size_t>, WordBuffer> target_upload_cache_;
    std::vector<std::uint32_t> target_staging_;
    bool has_opti3dgs_views_ = false;
    FloatBuffer d_sh_gradient_chunk_;
    FloatBuffer d_opacity_gradient_chunk_;
    // Adam step of the next update. A chunked update of an iteration with no
    // visible splat runs no Adam kernel and must leave it as it is (the
    // unchunked update still runs its zero-gradient step and advances it).
    std::uint32_t next_adam_time_ = 1;
    std::uint32_t resident_capacity_ = 0;
    bool chunked_world_gradients_ = false;
    bool dc_only_sh_gradients_ = false;
    bool factorized_sh_gradients_ = false;
    ShGradientPrecisionProbe sh_gradient_precision_probe_ = ShGradientPrecisionProbe::Off;
    WordBuffer d_sh_gradient_precision_diagnostics_;
    std::uint32_t gradient_chunk_rows_ = 0;
    bool needle_shrink_start_logged_ = false;
    bool needle_shrink_active_logged_ = false;
    // medianExtent of the robust centre bounds (training_bounds.h). A scene
    // of one or two splats has a median of 0, which would zero the position
    // learning rate and the world prune bound: floor it at 1e-8 when caching.
    float cached_median_scale_ = 1.0F;
    std::array<double, 3> bounds_center_{};
    std::array<double, 3> bounds_half_extent_{};
    ShGradientPrecisionProbeWorkspace sh_probe_;
    GaussianSplatCompactionWorkspace compaction_workspace_;
    // Set only when a scene set-up completed: a failed one leaves buffers of
    // mixed sizes, which no step or export may use.
    bool scene_ready_ = false;

    struct RefineCounts {
        std::uint32_t pruned = 0;
        std::uint32_t added = 0;
    };
    // One refine event on the renderer's rows: prune, compact in place,
    // reset the refine statistics, hand the rows back and recompute the
    // bounds. Runs inside the step, under the shared context mutex.
    RefineCounts runRefine(FloatBufferHandle& transforms, FloatBufferHandle& raw_opacities, std::uint32_t iteration,
                           std::uint32_t total_iterations, bool allow_ordinary_growth);
    void allocateSceneBuffers();
    void ensureRefineStatisticsCapacity(std::uint32_t rows);
    std::optional<std::size_t> ownedTargetView(const std::vector<std::uint8_t>& source) const;
};

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
