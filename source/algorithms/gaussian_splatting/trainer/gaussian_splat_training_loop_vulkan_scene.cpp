// The Vulkan training loop's scene, views and device memory plan.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"
#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"
#include "algorithms/gaussian_splatting/trainer/training_bounds.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

bool switchOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
}

// The chunk rows a diagnostic run asks for: a complete decimal number in
// [1, 2^32 - 1].
std::uint32_t parseChunkRowsOverride(const char* text) {
    const std::string value(text);
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = value.empty() ? 0ULL : std::strtoull(value.c_str(), &end, 10);
    const bool complete = !value.empty() && end != nullptr && *end == '\0' && errno == 0 &&
                          value.find_first_not_of("0123456789") == std::string::npos;
    RASSERT(complete && parsed >= 1ULL && parsed <= 0xFFFFFFFFULL,
            "KESTRIVAN_SINGLE_GPU_GRADIENT_CHUNK_ROWS must be a number from 1 to 4294967295", value);
    return static_cast<std::uint32_t>(parsed);
}

}  // namespace

std::uint32_t gaussianSplatGradientChunkRows(std::uint32_t capacity, std::uint32_t requested_rows,
                                             std::uint32_t row_alignment, bool bounded) {
    RASSERT(capacity > 0U && requested_rows > 0U && row_alignment > 0U, capacity, requested_rows, row_alignment);
    if (bounded && requested_rows < capacity) {
        const std::uint32_t rows = requested_rows;
        RASSERT(rows >= row_alignment, "gradient budget cannot hold one aligned chunk", rows, row_alignment);
        return rows / row_alignment * row_alignment;
    }
    return capacity;
}

void VulkanGaussianSplatTrainingLoop::setScene(const GaussianSplatScene& scene) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    const avk2::SelectedVulkanContext& shared = avk2::acquireSharedVulkanContext();
    shared.context->activate();
    scene_ready_ = false;
    target_upload_cache_.clear();

    renderer_->setScene(scene);
    num_splats_ = static_cast<std::uint32_t>(scene.means.size());
    RASSERT(isSupportedSphericalHarmonicsDegree(scene.sh_degree), scene.sh_degree);
    num_coeffs_ = shCoefficientsPerChannel(scene.sh_degree);

    resident_capacity_ = dense_config_.resident_splat_capacity == 0U ? dense_config_.max_splats
                                                                     : dense_config_.resident_splat_capacity;
    RASSERT(resident_capacity_ >= num_splats_ && resident_capacity_ <= dense_config_.max_splats, resident_capacity_,
            num_splats_, dense_config_.max_splats);

    const bool compatible = !switchOn("KESTRIVAN_VK_SKIP_TRANSFORM_UPDATE") &&
                            !switchOn("KESTRIVAN_VK_SKIP_SH_UPDATE") && !switchOn("KESTRIVAN_VK_SKIP_OPACITY_UPDATE");
    const GaussianSplatVramModeLayout layout = gaussianSplatVramModeLayout(vram_mode_);
    const bool tiling = training_tile_config_.tile_width != 0U || training_tile_config_.tile_height != 0U;
    chunked_world_gradients_ =
        compatible && layout.bounded_gradient_chunks != 0U && !config_.needle_shrink_enabled && !tiling;
    std::printf("[TRAINER-GRADIENT-POLICY] backend=vulkan bounded_chunks=%d needle_shrink=%d diagnostics_compatible=%d\n",
                chunked_world_gradients_ ? 1 : 0, config_.needle_shrink_enabled ? 1 : 0, compatible ? 1 : 0);

    const char* override_rows = std::getenv("KESTRIVAN_SINGLE_GPU_GRADIENT_CHUNK_ROWS");
    const std::uint32_t requested_rows =
        override_rows != nullptr ? parseChunkRowsOverride(override_rows) : config_.gradient_chunk_rows;
    gradient_chunk_rows_ = gaussianSplatGradientChunkRows(resident_capacity_, requested_rows, 32U,
                                                          chunked_world_gradients_);
    std::printf(
        "[GRADIENT-WORKSPACE-BUDGET] backend=vulkan config_rows=%u requested_rows=%u effective_rows=%u bounded=%d "
        "source=%s dense_fallback=%d row_alignment=%u\n",
        config_.gradient_chunk_rows, requested_rows, gradient_chunk_rows_, chunked_world_gradients_ ? 1 : 0,
        override_rows != nullptr ? "diagnostic_environment" : "typed_config", chunked_world_gradients_ ? 0 : 1, 32U);

    RASSERT(!config_.factorized_sh_gradients || config_.sh_gradient_precision_probe == ShGradientPrecisionProbe::Off,
            static_cast<std::uint32_t>(config_.sh_gradient_precision_probe));
    const ShGradientPrecisionProbe probe_mode =
        config_.factorized_sh_gradients ? ShGradientPrecisionProbe::Off : config_.sh_gradient_precision_probe;
    sh_probe_.prepare(probe_mode);
    std::printf(
        "[SH-GRADIENT-PRECISION-PROBE] mode=%s allocation=fp32 physical_saving_bytes=0 dc=fp32 arithmetic=fp32 "
        "rounding=each_member sample=first_4096_global_or_chunk_rows validation=nonfinite_every_member\n",
        std::string(shGradientPrecisionProbeName(probe_mode)).c_str());
    std::fflush(stdout);

    // DC-only gradients need every moment in bfloat16, which construction refuses.
    dc_only_sh_gradients_ = false;
    std::printf(
        "[INACTIVE-SH-GRADIENTS] backend=vulkan schedule_eligible=%d active=%d bounded_chunks=%d coefficients=%u "
        "gradient_coefficients=%u normalization_coefficients=%u persistent_moments=unchanged\n",
        0, 0, chunked_world_gradients_ ? 1 : 0, num_coeffs_, num_coeffs_, num_coeffs_);

    const bool packed = gaussianSplatUsesPackedDirectionalSh(vram_mode_);
    const std::uint32_t sh_update_every = config_.sh_update_every;
    factorized_sh_gradients_ = config_.factorized_sh_gradients && num_coeffs_ > 1U && packed &&
                               sh_update_every == 1U && compatible;
    RASSERT(!config_.factorized_sh_gradients || factorized_sh_gradients_, num_coeffs_, packed, sh_update_every,
            compatible);
    const std::uint32_t gradient_lanes = factorized_sh_gradients_ ? num_coeffs_ + 2U : 3U * num_coeffs_;
    std::printf(
        "[FACTORIZED-SH-GRADIENTS] backend=vulkan requested=%d active=%d bounded_chunks=%d dc_only_priority=%d "
        "packed_moments=%d all_bf16=%d tiled=%d coefficients=%u sh_update_every=%u gradient_lanes=%u "
        "persistent_state=unchanged admission=fail_closed\n",
        config_.factorized_sh_gradients ? 1 : 0, factorized_sh_gradients_ ? 1 : 0, chunked_world_gradients_ ? 1 : 0, 0,
        packed ? 1 : 0, 0, tiling ? 1 : 0, num_coeffs_, sh_update_every, gradient_lanes);
    std::fflush(stdout);

    const std::uint32_t sh_stride = gaussianSplatShStorageLanes(vram_mode_, num_coeffs_);
    d_sh_coeffs_.resizeN(static_cast<std::size_t>(resident_capacity_) * sh_stride);
    if (num_splats_ > 0U) {
        if (packed) {
            const std::vector<float> words = packDirectionalShRowsIntoFloatWords(
                scene.sh_coefficients, num_splats_, num_coeffs_, PackedShWordFormat::Fp16);
            d_sh_coeffs_.writeN(words.data(), words.size());
        } else {
            d_sh_coeffs_.writeN(scene.sh_coefficients.data(), static_cast<std::size_t>(num_splats_) * num_coeffs_ * 3U);
        }
    }
    renderer_->borrowShCoefficientsDeviceData(d_sh_coeffs_, num_splats_, num_coeffs_, vram_mode_);

    RASSERT(width_ <= 0xFFFFFFFFULL && height_ <= 0xFFFFFFFFULL, width_, height_);
    renderer_->prepareRenderCapacity(resident_capacity_, static_cast<std::uint32_t>(width_),
                                     static_cast<std::uint32_t>(height_), sparse_visibility_);
    allocateSceneBuffers();
    next_adam_time_ = 1;

    std::vector<float> means(static_cast<std::size_t>(num_splats_) * 3U);
    for (std::size_t i = 0; i < num_splats_; ++i) {
        for (int k = 0; k < 3; ++k) {
            means[3U * i + static_cast<std::size_t>(k)] = scene.means[i][k];
        }
    }
    const TrainingBounds bounds = computeBoundsPercentile(means.data(), num_splats_, 0.8F);
    bounds_center_ = bounds.center;
    bounds_half_extent_ = bounds.half_extent;
    // One or two splats have no spread: a zero median would zero the
    // position learning rate and every bound derived from the scale.
    cached_median_scale_ = std::max(static_cast<float>(medianExtent(bounds)), 1e-8F);
    std::printf("[VK_TRAIN] cached_median_scale_=%.6f bounds_center=(%.4f,%.4f,%.4f)\n",
                static_cast<double>(cached_median_scale_), bounds_center_[0], bounds_center_[1], bounds_center_[2]);
    std::fflush(stdout);
    scene_ready_ = true;
}

void VulkanGaussianSplatTrainingLoop::allocateSceneBuffers() {
    RASSERT(resident_capacity_ >= num_splats_, resident_capacity_, num_splats_);
    const std::size_t R = resident_capacity_;
    const std::size_t c = num_coeffs_;
    const std::size_t S = gaussianSplatShStorageLanes(vram_mode_, num_coeffs_);
    const std::size_t P = static_cast<std::size_t>(width_) * height_;

    d_target_packed_.resizeN(P);
    target_staging_.resize(P);
    d_camera_projection_.resizeN(15U);
    d_loss_map_.resizeN(3U * P);
    d_dl_dpred_.resizeN(4U * P);
    const bool compensation = config_.photo_brightness_compensation_enabled;
    if (compensation && (config_.photo_brightness_updates_enabled || config_.gmsd_loss_buffers_enabled)) {
        d_photo_brightness_corrected_.resizeN(4U * P);
    }
    if (compensation && config_.photo_brightness_updates_enabled) {
        d_photo_brightness_gradient_.resizeN(2U);
    }
    if (config_.gmsd_loss_buffers_enabled) {
        d_gmsd_pixels_.resizeN(5U * P);
        d_gmsd_block_sums_.resizeN(((P + 255U) >> 8U) * 3U);
        d_gmsd_totals_.resizeN(3U);
    }
    d_m1_transforms_.resizeN(R * 10U);
    d_m2_transforms_.resizeN(R * 10U);
    d_m1_sh_.resizeN(R * S);
    d_m2_sh_.resizeN(R);
    d_m1_opac_.resizeN(R);
    d_m2_opac_.resizeN(R);
    if (d_sh_coeffs_.number() < R * S) {
        d_sh_coeffs_.resizeN(R * S);
    }
    ensureRefineStatisticsCapacity(resident_capacity_);
    const auto rows32 = static_cast<std::uint32_t>(R);
    vk::zeroFloatBuffer(d_m1_transforms_, rows32 * 10U);
    vk::zeroFloatBuffer(d_m2_transforms_, rows32 * 10U);
    vk::zeroFloatBuffer(d_m1_sh_, static_cast<std::uint32_t>(R * S));
    vk::zeroFloatBuffer(d_m2_sh_, rows32);
    vk::zeroFloatBuffer(d_m1_opac_, rows32);
    vk::zeroFloatBuffer(d_m2_opac_, rows32);
    if (d_combined_view_.number() == 0U) {
        d_combined_view_.resizeN(1U);
    }
    d_transform_scale_.resizeN(10U);
    d_sh_scale_.resizeN(c);

    const bool pup_alias = dense_config_.periodic_pup_active && dense_config_.periodic_pup_borrowed_buffers;
    const std::size_t pup_rows = dense_config_.periodic_pup_page_rows == 0U || dense_config_.periodic_pup_page_rows > R
                                     ? R
                                     : dense_config_.periodic_pup_page_rows;
    const std::size_t chunk = gradient_chunk_rows_;
    std::size_t transform_chunk = chunk * 10U;
    if (pup_alias) {
        transform_chunk = std::max(transform_chunk, pup_rows * 21U);
    }
    const std::size_t ordinary = factorized_sh_gradients_ ? chunk * (c + 2U) : chunk * c * 3U;
    const std::size_t required = pup_alias ? pup_rows * 33U : 0U;
    d_transform_gradient_chunk_.resizeN(transform_chunk);
    d_sh_gradient_chunk_.resizeN(std::max(ordinary, required));
    d_opacity_gradient_chunk_.resizeN(chunk);

    const std::uint32_t compaction_chunk =
        gaussianSplatVramModeLayout(vram_mode_).bounded_gradient_chunks != 0U ? 65536U : resident_capacity_;
    compaction_workspace_.preallocate(resident_capacity_, num_coeffs_, compaction_chunk, vram_mode_,
                                      pup_alias ? &d_transform_gradient_chunk_ : nullptr);
    std::printf(
        "[PUP-PROJECTED-JACOBIAN-ALIAS-PREALLOC] backend=vulkan enabled=%d storage=sh_gradient required_elements=%zu "
        "ordinary_elements=%zu allocated_elements=%zu allocation=before_loop\n",
        pup_alias ? 1 : 0, required, ordinary, d_sh_gradient_chunk_.number());
    std::printf("[VK_TRAIN] Allocated: capacity=%u sh_stride=%u\n", resident_capacity_, static_cast<std::uint32_t>(S));
    std::fflush(stdout);
}

void VulkanGaussianSplatTrainingLoop::ensureRefineStatisticsCapacity(std::uint32_t rows) {
    if (d_refine_gradient_.number() >= rows) {
        return;
    }
    const bool tiling = training_tile_config_.tile_width != 0U || training_tile_config_.tile_height != 0U;
    d_refine_gradient_ = FloatBuffer(rows);
    d_refine_visibility_ = FloatBuffer(rows);
    d_refine_max_radius_ = FloatBuffer(rows);
    d_step_refine_gradient_ = FloatBuffer(rows);
    d_step_visibility_ = FloatBuffer(rows);
    d_prune_mask_ = ByteBuffer((rows + 3U) / 4U * 4U);
    d_growth_mask_ = ByteBuffer((rows + 3U) / 4U * 4U);
    if (tiling) {
        d_tile_visibility_ = FloatBuffer(rows);
        d_tile_max_radius_ = FloatBuffer(rows);
    }
    // The running statistics start from zero at every fresh allocation.
    vk::zeroFloatBuffer(d_refine_gradient_, rows);
    vk::zeroFloatBuffer(d_refine_visibility_, rows);
    vk::zeroFloatBuffer(d_refine_max_radius_, rows);
}

void VulkanGaussianSplatTrainingLoop::setViews(std::vector<GaussianSplatPreparedTrainingView> views,
                                               std::vector<PhotoBrightnessState> photo_brightness_states,
                                               std::uint32_t photo_iteration_offset) {
    RASSERT(!views.empty());
    has_opti3dgs_views_ = std::any_of(views.begin(), views.end(), [](const GaussianSplatPreparedTrainingView& v) {
        return !v.opti3dgs_original_rgb.empty();
    });
    views_ = std::move(views);
    // Cached targets belong to the previous views' bytes.
    target_upload_cache_.clear();
    photo_iteration_offset_ = photo_iteration_offset;
    if (config_.photo_brightness_compensation_enabled) {
        std::vector<std::string> ids;
        ids.reserve(views_.size());
        for (const GaussianSplatPreparedTrainingView& view : views_) {
            ids.push_back(view.camera.image_id);
        }
        if (photo_brightness_states.empty()) {
            photo_brightness_states_ = makePhotoBrightnessStates(ids);
        } else {
            validatePhotoBrightnessStates(photo_brightness_states, ids, config_);
            photo_brightness_states_ = std::move(photo_brightness_states);
        }
    } else {
        RASSERT(photo_brightness_states.empty(), photo_brightness_states.size(), views_.size());
        photo_brightness_states_.clear();
    }
}

void VulkanGaussianSplatTrainingLoop::replacePreparedViews(std::vector<GaussianSplatPreparedTrainingView> views) {
    RASSERT(views.size() == views_.size(), views.size(), views_.size());
    for (std::size_t index = 0; index < views.size(); ++index) {
        RASSERT(index < views_.size() && views[index].camera.image_id == views_[index].camera.image_id, index,
                views.size(), views_.size(), views[index].camera.image_id, views_[index].camera.image_id);
    }
    views_ = std::move(views);
    target_upload_cache_.clear();
}

float VulkanGaussianSplatTrainingLoop::computeMeanLossFromDevice(std::uint32_t active_width,
                                                                 std::uint32_t active_height,
                                                                 std::uint64_t normalization_pixel_count) {
    const std::uint64_t active = static_cast<std::uint64_t>(active_width) * active_height;
    RASSERT(active_width > 0U && active_width <= width_ && active_height > 0U && active_height <= height_ &&
                normalization_pixel_count >= active &&
                normalization_pixel_count <= std::numeric_limits<std::uint64_t>::max() / 3U,
            active_width, active_height, width_, height_, normalization_pixel_count);
    std::vector<float> values(active * 3U);
    d_loss_map_.readN(values.data(), values.size());
    double sum = 0.0;
    for (float v : values) {
        sum += static_cast<double>(v);
    }
    return static_cast<float>(sum) / static_cast<float>(normalization_pixel_count * 3U);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
