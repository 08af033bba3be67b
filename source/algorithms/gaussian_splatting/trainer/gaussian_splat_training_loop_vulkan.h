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
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_prepared_training_view.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_config.h"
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

class VulkanGaussianSplatTrainingLoop {
public:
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
    std::map<const std::uint8_t*, WordBuffer> target_upload_cache_;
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
};

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
