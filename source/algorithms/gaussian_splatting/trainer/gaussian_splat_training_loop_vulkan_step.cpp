// One training iteration of the Vulkan loop: forward render, image loss and
// its gradient, backward through rasteriser and projection, refine
// statistics, Adam and the refinement schedule.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_render_contract.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_profile_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"
#include "algorithms/gaussian_splatting/trainer/kernels/vk/refine_statistics_dispatch.h"
#include "algorithms/gaussian_splatting/trainer/turbo_gs_policy.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/image/image.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

using FloatBuffer = gpu::shared_device_buffer_typed<float>;

bool switchOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
}

bool verboseStages() {
    static const bool on = switchOn("KESTRIVAN_VK_VERBOSE_STAGES");
    return on;
}

bool syncTargetUpload() {
    static const bool on = switchOn("KESTRIVAN_VK_SYNC_TARGET_UPLOAD");
    return on;
}

template <typename... Args>
void stageLine(std::uint32_t iteration, const char* format, Args... args) {
    if (!verboseStages()) {
        return;
    }
    std::printf("[VK_TRAIN] iter=%u ", iteration);
    std::printf(format, args...);
    std::printf("\n");
}

// A view of a float buffer from a byte offset (a multiple of 64) to its end.
FloatBuffer floatView(const FloatBuffer& buffer, std::size_t byte_offset) {
    FloatBuffer view;
    static_cast<gpu::shared_device_buffer&>(view) = gpu::shared_device_buffer(buffer, byte_offset);
    return view;
}

std::uint32_t packPixel(const std::vector<std::uint8_t>& rgb, const std::vector<std::uint8_t>* rgba,
                        std::size_t pixel) {
    const std::uint32_t alpha = rgba != nullptr ? (*rgba)[4U * pixel + 3U] : 255U;
    return static_cast<std::uint32_t>(rgb[3U * pixel]) | (static_cast<std::uint32_t>(rgb[3U * pixel + 1U]) << 8U) |
           (static_cast<std::uint32_t>(rgb[3U * pixel + 2U]) << 16U) | (alpha << 24U);
}

std::uint32_t bitsOf(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

// Exponential decay from initial at iteration 0 to final at T.
double scheduledRate(double initial, double final_rate, std::uint32_t iteration, std::uint32_t total) {
    if (initial > 0.0 && total > 0U) {
        return initial * std::pow(std::pow(final_rate / initial, 1.0 / static_cast<double>(total)),
                                  static_cast<double>(iteration));
    }
    return initial;
}

}  // namespace

std::optional<std::size_t> VulkanGaussianSplatTrainingLoop::ownedTargetView(
    const std::vector<std::uint8_t>& source) const {
    for (std::size_t k = 0; k < views_.size(); ++k) {
        const GaussianSplatPreparedTrainingView& view = views_[k];
        const auto owns = [&](const std::vector<std::uint8_t>& bytes) {
            return !bytes.empty() && bytes.data() == source.data() && bytes.size() == source.size();
        };
        if (owns(view.target_rgb) || owns(view.masked_target_rgba)) {
            return k;
        }
        for (const auto& bytes : view.dilated_target_rgb) {
            if (owns(bytes)) {
                return k;
            }
        }
        for (const auto& bytes : view.dilated_masked_target_rgba) {
            if (owns(bytes)) {
                return k;
            }
        }
    }
    return std::nullopt;
}

GaussianSplatTrainingStepResult VulkanGaussianSplatTrainingLoop::step(
    const GaussianSplatCamera& camera, const std::vector<std::uint8_t>& target_rgb, std::uint32_t iteration,
    std::uint32_t total_iterations, float l1_weight, float ssim_weight, float background_noise, float gmsd_weight,
    const std::array<float, 3>& background_in, const std::vector<std::uint8_t>* masked_target_rgba,
    std::optional<std::uint64_t> photo_brightness_view_index, const TurboGsDilatedPhase* dilated_phase,
    const GaussianSplatTiledStepControl* tiled_step) {
    // 1. The shared context, for the whole iteration.
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    const avk2::SelectedVulkanContext& shared = avk2::acquireSharedVulkanContext();
    shared.context->activate();
    RASSERT(scene_ready_, "VK training step requires a completed scene set-up");

    // 2. Sizes.
    const std::uint32_t W = dilated_phase != nullptr ? dilated_phase->render_width
                                                     : static_cast<std::uint32_t>(camera.image_width);
    const std::uint32_t H = dilated_phase != nullptr ? dilated_phase->render_height
                                                     : static_cast<std::uint32_t>(camera.image_height);
    const std::size_t num_pixels = static_cast<std::size_t>(W) * H;
    const std::uint32_t n = num_splats_;
    const std::uint32_t c = num_coeffs_;
    RASSERT(target_rgb.size() == num_pixels * 3U, target_rgb.size(), num_pixels);
    const bool size_ok = W > 0U && H > 0U && W <= width_ && H <= height_;
    const bool undilated_ok = dilated_phase == nullptr && camera.image_width == W && camera.image_height == H;
    const bool dilated_ok = dilated_phase != nullptr && dilated_phase->reference_width == camera.image_width &&
                            dilated_phase->reference_height == camera.image_height &&
                            dilated_phase->dilation >= 2U && dilated_phase->dilation <= 16U &&
                            (!dense_config_.dilated_rendering_enabled ||
                             dilated_phase->dilation == dense_config_.dilated_rendering_factor);
    RASSERT(size_ok && (undilated_ok || dilated_ok), W, H, width_, height_, camera.image_width, camera.image_height,
            dilated_phase != nullptr);
    RASSERT(masked_target_rgba == nullptr || masked_target_rgba->size() == num_pixels * 4U, num_pixels);

    // 3. Result defaults.
    GaussianSplatTrainingStepResult result;
    result.view_index = photo_brightness_view_index;

    // 4. Tiles.
    const bool tiled = tiled_step != nullptr;
    if (tiled) {
        const GaussianSplatTiledStepControl& t = *tiled_step;
        const bool tiling = training_tile_config_.tile_width != 0U || training_tile_config_.tile_height != 0U;
        const std::uint64_t render_end_x = static_cast<std::uint64_t>(t.active_render_begin_x) + W;
        const std::uint64_t render_end_y = static_cast<std::uint64_t>(t.active_render_begin_y) + H;
        const bool ok =
            tiling && t.tile_count > 1U && t.tile_index < t.tile_count && t.active_raster_width >= W &&
            t.active_raster_height >= H &&
            t.loss_normalization_pixel_count == static_cast<std::uint64_t>(t.active_raster_width) * t.active_raster_height &&
            render_end_x <= t.active_raster_width && render_end_y <= t.active_raster_height &&
            t.active_render_begin_x <= t.active_core_begin_x && t.active_render_begin_y <= t.active_core_begin_y &&
            t.active_core_begin_x < t.active_core_end_x && t.active_core_begin_y < t.active_core_end_y &&
            t.active_core_end_x <= render_end_x && t.active_core_end_y <= render_end_y &&
            t.source_projection_reference_width > 0U && t.source_projection_reference_height > 0U &&
            static_cast<std::uint64_t>(t.source_projection_crop_begin_x) + camera.image_width <=
                t.source_projection_reference_width &&
            static_cast<std::uint64_t>(t.source_projection_crop_begin_y) + camera.image_height <=
                t.source_projection_reference_height &&
            gmsd_weight == 0.0F && !chunked_world_gradients_;
        RASSERT(ok, training_tile_config_.tile_width, training_tile_config_.tile_height, t.tile_index, t.tile_count,
                t.loss_normalization_pixel_count, num_pixels, t.active_raster_width, t.active_raster_height,
                t.active_render_begin_x, t.active_render_begin_y, t.active_core_begin_x, t.active_core_begin_y,
                t.active_core_end_x, t.active_core_end_y, t.source_projection_reference_width,
                t.source_projection_reference_height, t.source_projection_crop_begin_x,
                t.source_projection_crop_begin_y, dilated_phase != nullptr, gmsd_weight, chunked_world_gradients_);
    }
    const bool first_tile = !tiled || tiled_step->tile_index == 0U;
    const bool last_tile = !tiled || tiled_step->last();

    // 5. The photo's brightness.
    PhotoBrightnessState* photo_state = nullptr;
    float m = 1.0F;
    float o = 0.0F;
    if (config_.photo_brightness_compensation_enabled) {
        const bool corrected_ok = config_.photo_brightness_updates_enabled || config_.gmsd_loss_buffers_enabled
                                      ? d_photo_brightness_corrected_.number() >= width_ * height_ * 4U
                                      : d_photo_brightness_corrected_.number() == 0U;
        const bool index_ok = photo_brightness_view_index.has_value() &&
                              *photo_brightness_view_index < photo_brightness_states_.size() &&
                              photo_brightness_states_[*photo_brightness_view_index].image_id == camera.image_id;
        RASSERT(corrected_ok &&
                    (!config_.photo_brightness_updates_enabled || d_photo_brightness_gradient_.number() >= 2U) &&
                    index_ok,
                d_photo_brightness_corrected_.number(), d_photo_brightness_gradient_.number(),
                photo_brightness_view_index.value_or(std::numeric_limits<std::uint64_t>::max()),
                photo_brightness_states_.size(), camera.image_id);
        photo_state = &photo_brightness_states_[*photo_brightness_view_index];
        m = std::exp(photo_state->log_multiplier);
        o = photo_state->offset;
    }
    const auto reportFrozenBrightness = [&]() {
        if (photo_state != nullptr) {
            result.photo_brightness.multiplier = m;
            result.photo_brightness.offset = o;
            result.photo_brightness.update_count = photo_state->update_count;
            result.photo_brightness.offset_update_count = photo_state->offset_update_count;
        }
    };

    // 6. Background, jittered per iteration when asked.
    std::array<float, 3> background = background_in;
    if (background_noise > 0.0F) {
        const float j = static_cast<float>((iteration * 12345U) % 256U) / 255.0F * background_noise;
        for (float& channel : background) {
            const float sum = channel + j;
            channel = sum > 0.0F ? std::min(sum, 1.0F) : 0.0F;
        }
    }

    // 7. Forward render; its device state stays for the backward pass.
    GaussianSplatRenderOptions options;
    options.background_linear_rgb = Eigen::Vector3f(background[0], background[1], background[2]);
    options.sort_all = false;
    if (dilated_phase != nullptr) {
        options.dilation = dilated_phase->dilation;
        options.dilation_offset_x = dilated_phase->offset_x;
        options.dilation_offset_y = dilated_phase->offset_y;
    }
    if (tiled) {
        options.refinement_reference_width = tiled_step->source_projection_reference_width;
        options.refinement_reference_height = tiled_step->source_projection_reference_height;
        options.refinement_crop_begin_x = tiled_step->source_projection_crop_begin_x;
        options.refinement_crop_begin_y = tiled_step->source_projection_crop_begin_y;
    }
    options.depth_accumulated_opacity_threshold = 0.5F;
    options.force_opaque_at_or_above_opacity = 1.0F;
    // The image stays on the device: the loss reads it there.
    options.write_host_image = false;
    options.skip_training_state_host_copies = true;
    if (dummy_render_rgb_.empty()) {
        dummy_render_rgb_.push_back(0.0F);
    }
    const base::image::ImageView<float, 3> host_view(dummy_render_rgb_.data(), W, H, static_cast<std::size_t>(W) * 12U);
    {
        const VkDispatchProfileTimer timer("forwardRender");
        renderer_->renderRgbFloat(camera, options, host_view);
    }
    stageLine(iteration, "forward_render done");

    // 8. Forward statistics.
    const renderer::VulkanTrainingBufferView fwd = renderer_->trainingBufferView();
    result.num_visible = fwd.num_visible;
    result.num_intersections = fwd.num_intersections;
    const std::uint32_t nv = fwd.num_visible;
    RASSERT(fwd.transforms != nullptr && fwd.raw_opacities != nullptr && fwd.out_img_f32 != nullptr, n);
    FloatBuffer transforms = *fwd.transforms;
    FloatBuffer raw_opacities = *fwd.raw_opacities;
    {
        // Waits for the forward work.
        vkSyncProfileBegin(VkSyncKind::ForwardSync);
        float sync = 0.0F;
        raw_opacities.readN(&sync, 1U);
        vkSyncProfileEnd(VkSyncKind::ForwardSync);
    }

    // 9. Target upload. Only targets owned by the loop's own views are
    // cached: a caller's transient bytes (a streamed photo) may be freed and
    // their address reused by the next photo.
    const std::vector<std::uint8_t>& source = masked_target_rgba != nullptr ? *masked_target_rgba : target_rgb;
    const std::optional<std::size_t> owner =
        (syncTargetUpload() || has_opti3dgs_views_ || tiled) ? std::nullopt : ownedTargetView(source);
    const WordBuffer* target = nullptr;
    if (!owner.has_value()) {
        RASSERT(target_staging_.size() >= num_pixels, target_staging_.size(), num_pixels);
        for (std::size_t p = 0; p < num_pixels; ++p) {
            target_staging_[p] = packPixel(target_rgb, masked_target_rgba, p);
        }
        d_target_packed_.writeN(target_staging_.data(), num_pixels);
        target = &d_target_packed_;
    } else {
        const auto key = std::make_tuple(*owner, source.data(), source.size());
        auto it = target_upload_cache_.find(key);
        if (it != target_upload_cache_.end()) {
            stageLine(iteration, "using cached target (%zu px)", num_pixels);
        } else {
            std::vector<std::uint32_t> packed(num_pixels);
            for (std::size_t p = 0; p < num_pixels; ++p) {
                packed[p] = packPixel(target_rgb, masked_target_rgba, p);
            }
            WordBuffer buffer(num_pixels);
            buffer.writeN(packed.data(), num_pixels);
            it = target_upload_cache_.emplace(key, buffer).first;
            stageLine(iteration, "cached new target %zu px", num_pixels);
        }
        target = &it->second;
    }
    stageLine(iteration, "target ready (%zu px)", num_pixels);

    // 10. Brightness forward.
    const FloatBuffer* prediction = fwd.out_img_f32;
    bool frozen_affine = false;
    if (photo_state != nullptr) {
        if (!config_.photo_brightness_updates_enabled && gmsd_weight <= 0.0F) {
            frozen_affine = true;
        } else {
            vk::photoBrightnessForward(*fwd.out_img_f32, d_photo_brightness_corrected_,
                                       static_cast<std::uint32_t>(num_pixels), 4U, m, o);
            prediction = &d_photo_brightness_corrected_;
        }
    }

    // 11. Loss weights.
    float l = l1_weight;
    float s = 0.0F;
    if (ssim_weight > 0.0F) {
        l = (1.0F - ssim_weight) * l1_weight;
        s = -ssim_weight;
    }

    // 12. Loss rectangles, in render-region pixels.
    std::array<std::uint32_t, 4> objective{0U, 0U, W, H};
    std::array<std::uint32_t, 4> loss_centre = objective;
    if (tiled) {
        const GaussianSplatTiledStepControl& t = *tiled_step;
        const std::uint32_t cbx = t.active_core_begin_x >= 5U ? t.active_core_begin_x - 5U : 0U;
        const std::uint32_t cby = t.active_core_begin_y >= 5U ? t.active_core_begin_y - 5U : 0U;
        const std::uint32_t cex = std::min(t.active_core_end_x + 5U, t.active_raster_width);
        const std::uint32_t cey = std::min(t.active_core_end_y + 5U, t.active_raster_height);
        const std::uint32_t rx = t.active_render_begin_x;
        const std::uint32_t ry = t.active_render_begin_y;
        RASSERT(rx <= cbx && ry <= cby && cex <= rx + W && cey <= ry + H, rx, ry, cbx, cby, cex, cey, W, H);
        objective = {t.active_core_begin_x - rx, t.active_core_begin_y - ry, t.active_core_end_x - rx,
                     t.active_core_end_y - ry};
        loss_centre = {cbx - rx, cby - ry, cex - rx, cey - ry};
    }

    // 13. Loss forward.
    vk::ImageLossSettings loss;
    loss.width = W;
    loss.height = H;
    loss.pred_channels = 4U;
    loss.loss_channels = 3U;
    loss.l1_weight = l;
    loss.ssim_weight = s;
    loss.background = background;
    loss.composite_background = false;
    loss.weight_by_target_alpha = masked_target_rgba != nullptr;
    loss.alpha_loss = false;
    loss.frozen_affine = frozen_affine;
    loss.affine_multiplier = m;
    loss.affine_offset = o;
    loss.objective_or_loss_center = objective;
    {
        const VkDispatchProfileTimer timer("imageLossForward");
        vk::imageLossForward(*prediction, *target, d_loss_map_, loss);
    }
    const std::uint64_t normalization_pixels = tiled ? tiled_step->loss_normalization_pixel_count : num_pixels;
    RASSERT(normalization_pixels >= num_pixels &&
                normalization_pixels <= std::numeric_limits<std::uint64_t>::max() / 3U,
            normalization_pixels, num_pixels);
    if (switchOn("KESTRIVAN_VK_COMPUTE_MEAN_LOSS")) {
        result.loss = computeMeanLossFromDevice(W, H, normalization_pixels);
        result.loss_available = true;
    } else {
        result.loss = std::bit_cast<float>(0x7FC00000U);
        result.loss_available = false;
    }
    stageLine(iteration, "loss_forward done (l1=%.2f ssim=%.2f user_ssim=%.2f)", static_cast<double>(l),
              static_cast<double>(s), static_cast<double>(ssim_weight));

    // 14. Loss backward: the loss map becomes dL/dmap of the mean.
    std::optional<VkDispatchProfileTimer> loss_backward_timer(std::in_place, "imageLossBackward");
    const float fill = 1.0F / static_cast<float>(3U * normalization_pixels);
    vk::fillFloatBuffer(d_loss_map_, static_cast<std::uint32_t>(num_pixels * 3U), fill);
    RASSERT(d_dl_dpred_.number() >= num_pixels * 4U, d_dl_dpred_.number(), num_pixels);
    vk::zeroFloatBuffer(d_dl_dpred_, static_cast<std::uint32_t>(num_pixels * 4U));
    stageLine(iteration, "dl_dmap filled (%.8f)", static_cast<double>(fill));
    loss.objective_or_loss_center = loss_centre;
    loss.prediction_rect = objective;
    vk::imageLossBackward(*prediction, *target, d_loss_map_, d_dl_dpred_, loss);
    if (gmsd_weight > 0.0F) {
        RASSERT(config_.gmsd_loss_buffers_enabled && std::isfinite(gmsd_weight) && gmsd_weight <= 1.0F,
                gmsd_weight);
        vk::addGmsdLossGradient(*prediction, *target, d_gmsd_pixels_, d_gmsd_block_sums_, d_gmsd_totals_,
                                d_dl_dpred_, gmsd_weight, W, H, 4U, masked_target_rgba != nullptr);
    }

    loss_backward_timer.reset();

    // 15. Brightness backward.
    if (photo_state != nullptr) {
        if (config_.photo_brightness_updates_enabled) {
            vk::zeroFloatBuffer(d_photo_brightness_gradient_, 2U);
            vk::photoBrightnessBackward(*fwd.out_img_f32, d_dl_dpred_, d_photo_brightness_gradient_,
                                        static_cast<std::uint32_t>(num_pixels), 4U, m, o);
            std::array<float, 2> gradients{};
            d_photo_brightness_gradient_.readN(gradients.data(), 2U);
            RASSERT(gradients.size() == 2U && std::isfinite(gradients[0]) && std::isfinite(gradients[1]),
                    gradients[0], gradients[1]);
            if (tiled) {
                if (tiled_step->tile_index == 0U) {
                    tiled_photo_brightness_gradient_ = gradients;
                    tiled_photo_brightness_gradient_active_ = true;
                } else {
                    RASSERT(tiled_photo_brightness_gradient_active_);
                    tiled_photo_brightness_gradient_[0] += gradients[0];
                    tiled_photo_brightness_gradient_[1] += gradients[1];
                }
            }
            if (!last_tile) {
                reportFrozenBrightness();
            } else {
                const std::uint64_t photo_iteration = static_cast<std::uint64_t>(photo_iteration_offset_) + iteration;
                RASSERT(photo_iteration <= std::numeric_limits<std::uint32_t>::max(), photo_iteration);
                const std::array<float, 2> used = tiled ? tiled_photo_brightness_gradient_ : gradients;
                result.photo_brightness = updatePhotoBrightnessState(
                    *photo_state, PhotoBrightnessGradient{used[0], used[1]}, config_,
                    static_cast<std::uint32_t>(photo_iteration));
                tiled_photo_brightness_gradient_active_ = false;
                if (result.loss_available && !tiled) {
                    result.loss += result.photo_brightness.regularization_loss;
                }
            }
        } else {
            if (!frozen_affine) {
                vk::photoBrightnessBackwardFrozen(*fwd.out_img_f32, d_dl_dpred_,
                                                  static_cast<std::uint32_t>(num_pixels), 4U, m, o);
            }
            reportFrozenBrightness();
        }
    }
    stageLine(iteration, "loss_backward done");

    // 16. Backward through the renderer.
    const std::uint32_t gradient_lanes = factorized_sh_gradients_ ? c + 2U : 3U * c;
    const std::uint32_t rows_or_one = std::max(n, 1U);
    if (!chunked_world_gradients_ && first_tile) {
        vk::zeroFloatBuffer(d_transform_gradient_chunk_, rows_or_one * 10U);
        vk::zeroFloatBuffer(d_sh_gradient_chunk_, rows_or_one * gradient_lanes);
        vk::zeroFloatBuffer(d_opacity_gradient_chunk_, rows_or_one);
        vk::zeroFloatBuffer(d_step_refine_gradient_, rows_or_one);
    }
    if (chunked_world_gradients_) {
        // Every row's densification statistic is accumulated chunk by chunk.
        vk::zeroFloatBuffer(d_step_refine_gradient_, rows_or_one);
    }
    const std::uint32_t E = dense_config_.refine_every;
    bool appearance_branch = false;
    if (dense_config_.appearance_densification_enabled) {
        const std::uint64_t refine_event = E == 0U ? 0U : (static_cast<std::uint64_t>(iteration) + E - 1U) / E;
        const float p = dense_config_.appearance_activation_probability;
        RASSERT(std::isfinite(p) && p >= 0.0F && p <= 1.0F, p);
        appearance_branch = turboGsAppearanceBranchEnabled(refine_event, p, config_.seed);
        if (first_tile && (iteration == 0U || (E != 0U && iteration % E == 0U))) {
            std::printf(
                "[TURBO-GS-APPEARANCE-EVENT] backend=vulkan iter=%u refine_event=%llu active=%d probability=%.6g "
                "threshold_ratio=%.6g seed=%llu alternative=position_only\n",
                iteration, static_cast<unsigned long long>(refine_event), appearance_branch ? 1 : 0,
                static_cast<double>(p), static_cast<double>(dense_config_.appearance_threshold_ratio),
                static_cast<unsigned long long>(config_.seed));
            std::fflush(stdout);
        }
    }

    // The projection block of the backward pass: the forward camera without
    // the pinhole ratio clamps.
    vk::RenderUniforms uniforms{};
    {
        const Eigen::Matrix4d& c2w = camera.camera_to_world;
        const Eigen::Matrix3d R = c2w.topLeftCorner<3, 3>();
        const Eigen::Vector3d centre = c2w.topRightCorner<3, 1>();
        const Eigen::Vector3d translation = -R.transpose() * centre;
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                uniforms.data[3 * r + k] = bitsOf(static_cast<float>(R(r, k)));
            }
            uniforms.data[9 + r] = bitsOf(static_cast<float>(translation[r]));
            uniforms.data[21 + r] = bitsOf(static_cast<float>(centre[r]));
        }
        uniforms.data[12] = bitsOf(0.5F);
        uniforms.data[13] = bitsOf(static_cast<float>(camera.fx));
        uniforms.data[14] = bitsOf(static_cast<float>(camera.fy));
        uniforms.data[15] = bitsOf(static_cast<float>(camera.cx));
        uniforms.data[16] = bitsOf(static_cast<float>(camera.cy));
        uniforms.data[17] = bitsOf(1e18F);
        uniforms.data[18] = bitsOf(1e18F);
        uniforms.data[19] = bitsOf(-1e18F);
        uniforms.data[20] = bitsOf(-1e18F);
        uniforms.data[24] = c == 1U ? 0U : c == 4U ? 1U : c == 9U ? 2U : c == 16U ? 3U : 4U;
        uniforms.data[25] = nv;
    }
    float depth_weight = 0.0F;
    if (dense_config_.depth_concentration_enabled && std::isfinite(dense_config_.depth_concentration_max_weight) &&
        dense_config_.depth_concentration_max_weight > 0.0F && iteration >= dense_config_.depth_concentration_start) {
        const float maximum = dense_config_.depth_concentration_max_weight;
        depth_weight = dense_config_.depth_concentration_warmup == 0U
                           ? maximum
                           : maximum * std::min(1.0F, static_cast<float>(iteration - dense_config_.depth_concentration_start + 1U) /
                                                          static_cast<float>(dense_config_.depth_concentration_warmup));
    }
    std::array<std::uint32_t, 15> camera_words{};
    camera_words[0] = camera.camera_model;
    const double distortion[9] = {camera.k1, camera.k2, camera.k3, camera.k4, camera.p1,
                                  camera.p2, camera.p3, camera.p4, camera.b2};
    for (int k = 0; k < 9; ++k) {
        camera_words[1 + k] = bitsOf(static_cast<float>(distortion[k]));
    }
    camera_words[10] = bitsOf(depth_weight);
    camera_words[11] = bitsOf(std::max(cached_median_scale_, 1e-8F));
    camera_words[12] = bitsOf(dense_config_.target_depth_standard_deviation_ratio);
    camera_words[13] = dense_config_.solid_policy_version;
    camera_words[14] = config_.projected_mean_depth_gradient_detach_enabled ? 1U : 0U;
    RASSERT(d_camera_projection_.number() >= camera_words.size(), d_camera_projection_.number());
    d_camera_projection_.writeN(camera_words.data(), camera_words.size());
    ensureRefineStatisticsCapacity(n);

    // Adam constants shared by the chunked and the unchunked update.
    const double T = total_iterations;
    double position_lr = scheduledRate(config_.position_lr_initial, config_.position_lr_final, iteration, total_iterations);
    double scale_lr = scheduledRate(config_.scale_lr_initial, config_.scale_lr_final, iteration, total_iterations);
    double sh_lr = config_.sh_lr;
    double opacity_lr = config_.opacity_lr;
    double rotation_lr = config_.rotation_lr;
    float beta1 = config_.adam_beta1;
    float beta2 = config_.adam_beta2;
    float epsilon = config_.adam_epsilon;
    if (config_.batch_lr_scaling == 1U && config_.batch_size >= 2U) {
        const double root = std::sqrt(static_cast<double>(config_.batch_size));
        position_lr *= root;
        scale_lr *= root;
        sh_lr *= root;
        opacity_lr *= root;
        rotation_lr *= root;
    }
    const auto writeScales = [&](bool check) {
        std::array<float, 10> lanes{};
        for (int k = 0; k < 3; ++k) {
            lanes[k] = static_cast<float>(position_lr * cached_median_scale_);
            lanes[7 + k] = static_cast<float>(scale_lr);
        }
        for (int k = 3; k < 7; ++k) {
            lanes[k] = static_cast<float>(rotation_lr);
        }
        if (check) {
            RASSERT(d_transform_scale_.number() >= 10u, "VK persistent transform scale buffer is too small",
                    d_transform_scale_.number());
        }
        d_transform_scale_.writeN(lanes.data(), lanes.size());
        std::vector<float> sh_scale(c, 1.0F);
        for (std::uint32_t k = 1; k < c; ++k) {
            sh_scale[k] = 1.0F / config_.sh_rest_lr_divisor;
            if (config_.sh_band_schedule_enabled) {
                const std::uint32_t b = k <= 3U ? config_.sh_degree1_update
                                      : k < 9U  ? config_.sh_degree2_update
                                                : config_.sh_degree3_update;
                if (iteration < b) {
                    sh_scale[k] = 0.0F;
                } else {
                    const double tau = b < total_iterations
                                           ? std::min(1.0, static_cast<double>(iteration - b) / (T - b))
                                           : 1.0;
                    sh_scale[k] *= static_cast<float>(std::pow(config_.sh_band_final_lr_ratio, tau));
                }
            }
        }
        if (check) {
            RASSERT(d_sh_scale_.number() >= num_coeffs_, "VK persistent SH scale buffer is too small",
                    d_sh_scale_.number(), num_coeffs_);
        }
        d_sh_scale_.writeN(sh_scale.data(), sh_scale.size());
    };
    const auto probeRoundTrip = [](FloatBuffer& gradients, gpu::shared_device_buffer_typed<std::uint32_t>& diagnostics,
                                   std::uint32_t rows, std::uint32_t coefficients, std::uint32_t mode, bool collect) {
        vk::roundTripShGradientPrecision(gradients, diagnostics, rows, coefficients, mode, collect);
    };
    const bool packed_sh = gaussianSplatUsesPackedDirectionalSh(vram_mode_);
    const std::uint32_t S = gaussianSplatShStorageLanes(vram_mode_, c);

    if (nv > 0U) {
        RASSERT(fwd.backward_workspace != nullptr && fwd.backward_workspace->number() >= std::size_t{nv} * 10U,
                nv, fwd.backward_workspace != nullptr ? fwd.backward_workspace->number() : 0U);
        d_combined_view_ = *fwd.backward_workspace;
        {
            const VkDispatchProfileTimer timer("zeroFloatBuffer_v_combined");
            vk::zeroFloatBuffer(d_combined_view_, nv * 10U);
        }
        vk::RasterizeBackwardSettings raster;
        raster.background = background;
        raster.appearance_threshold_ratio = dense_config_.appearance_threshold_ratio;
        raster.tile_count = fwd.num_tiles;
        raster.width = W;
        raster.height = H;
        raster.gradient_channels = 4U;
        raster.appearance_branch = appearance_branch;
        raster.reference_width =
            tiled ? tiled_step->source_projection_reference_width : static_cast<std::uint32_t>(camera.image_width);
        raster.reference_height =
            tiled ? tiled_step->source_projection_reference_height : static_cast<std::uint32_t>(camera.image_height);
        if (dilated_phase != nullptr) {
            raster.dilation = dilated_phase->dilation;
            raster.dilation_offset_x = dilated_phase->offset_x;
            raster.dilation_offset_y = dilated_phase->offset_y;
        }
        const VkDispatchProfileTimer timer("rasterizeBackward");
        vk::rasterizeBackward(*fwd.compact_gid_from_isect, *fwd.tile_offsets, *fwd.projected, *fwd.out_img_f32,
                              d_dl_dpred_, d_combined_view_, nullptr, raster);
    }
    stageLine(iteration, "rasterize_backward done (nv=%u)", nv);
    if (nv > 0U && !chunked_world_gradients_) {
        const VkDispatchProfileTimer timer("projectBackward");
        vk::projectBackward(transforms, raw_opacities, *fwd.sorted_global_from_compact_gid, d_combined_view_,
                            d_transform_gradient_chunk_, d_sh_gradient_chunk_, d_opacity_gradient_chunk_,
                            d_step_refine_gradient_, d_camera_projection_, uniforms, nv, 0U,
                            factorized_sh_gradients_ ? n : 0U, factorized_sh_gradients_);
        if (!factorized_sh_gradients_) {
            sh_probe_.apply(probeRoundTrip, d_sh_gradient_chunk_, n, c, iteration, "vulkan");
        }
    }

    // 17. Chunked backward and optimiser. An iteration with nothing visible
    // has no gradient: no update runs and the Adam time stays.
    if (chunked_world_gradients_ && nv > 0U) {
        RASSERT(next_adam_time_ > 0U && gradient_chunk_rows_ > 0U, next_adam_time_, gradient_chunk_rows_);
        const std::uint32_t t = next_adam_time_++;
        const VkDispatchProfileTimer timer("projectBackward");
        writeScales(false);
        float b1 = beta1;
        float b2 = beta2;
        float eps = epsilon;
        if (config_.batch_lr_scaling == 1U && config_.batch_size >= 2U) {
            const auto B = static_cast<float>(config_.batch_size);
            b1 = std::pow(beta1, B);
            b2 = std::pow(beta2, B);
            eps = epsilon / std::sqrt(B);
        }
        for (std::uint32_t r0 = 0; r0 < n; r0 += gradient_chunk_rows_) {
            const std::uint32_t r1 = std::min(n, r0 + gradient_chunk_rows_);
            const std::uint32_t rows = r1 - r0;
            vk::zeroFloatBuffer(d_transform_gradient_chunk_, rows * 10U);
            vk::zeroFloatBuffer(d_sh_gradient_chunk_, rows * gradient_lanes);
            vk::zeroFloatBuffer(d_opacity_gradient_chunk_, rows);
            FloatBuffer densification = floatView(d_step_refine_gradient_, 4U * std::size_t{r0});
            vk::projectBackward(transforms, raw_opacities, *fwd.sorted_global_from_compact_gid, d_combined_view_,
                                d_transform_gradient_chunk_, d_sh_gradient_chunk_, d_opacity_gradient_chunk_,
                                densification, d_camera_projection_, uniforms, nv, r0, r1, factorized_sh_gradients_);
            if (!factorized_sh_gradients_) {
                sh_probe_.apply(probeRoundTrip, d_sh_gradient_chunk_, rows, c, iteration, "vulkan");
            }
            FloatBuffer tr = floatView(transforms, 40U * std::size_t{r0});
            FloatBuffer m1t = floatView(d_m1_transforms_, 40U * std::size_t{r0});
            FloatBuffer m2t = floatView(d_m2_transforms_, 40U * std::size_t{r0});
            FloatBuffer op = floatView(raw_opacities, 4U * std::size_t{r0});
            FloatBuffer m1o = floatView(d_m1_opac_, 4U * std::size_t{r0});
            FloatBuffer m2o = floatView(d_m2_opac_, 4U * std::size_t{r0});
            FloatBuffer m2s = floatView(d_m2_sh_, 4U * std::size_t{r0});
            FloatBuffer sh = floatView(d_sh_coeffs_, 4U * std::size_t{S} * r0);
            FloatBuffer m1s = floatView(d_m1_sh_, 4U * std::size_t{S} * r0);
            const vk::AdamStep transform_step = vk::adamStepAt(1.0F, b1, b2, eps, t);
            vk::adamScaledUpdateTransforms(tr, d_transform_gradient_chunk_, m1t, m2t, d_transform_scale_, tr, m1t, m2t,
                                           transform_step, rows, 10U);
            const vk::AdamStep sh_step = vk::adamStepAt(static_cast<float>(sh_lr), b1, b2, eps, t);
            if (packed_sh) {
                vk::adamScaledUpdatePackedSh(sh, d_sh_gradient_chunk_, m1s, m2s, d_sh_scale_, sh_step, rows, c,
                                             factorized_sh_gradients_);
            } else {
                vk::adamScaledUpdateSH(sh, d_sh_gradient_chunk_, m1s, m2s, d_sh_scale_, sh, m1s, m2s, sh_step, rows,
                                       S);
            }
            vk::adamScaledUpdateOpacity(op, d_opacity_gradient_chunk_, m1o, m2o, op, m1o, m2o,
                                        static_cast<float>(opacity_lr), b1, b2, eps, rows, t);
        }
    }
    stageLine(iteration, "project_backward done (nv=%u)", nv);

    // 18. Visibility of this view (or tile).
    RASSERT(fwd.num_tiles_hit != nullptr && fwd.normalized_radius != nullptr);
    const FloatBuffer* radius = fwd.normalized_radius;
    std::optional<VkDispatchProfileTimer> visibility_timer(std::in_place, "visibleFromIntersectCounts");
    if (tiled && !first_tile) {
        vk::visibleFromIntersectCounts(*fwd.num_tiles_hit, d_tile_visibility_, n);
        vk::maximumFloatBuffer(d_step_visibility_, d_tile_visibility_, n);
        vk::maximumFloatBuffer(d_tile_max_radius_, *fwd.normalized_radius, n);
    } else {
        vk::visibleFromIntersectCounts(*fwd.num_tiles_hit, d_step_visibility_, n);
        if (tiled && n > 0U) {
            fwd.normalized_radius->copyTo(d_tile_max_radius_, 4U * std::size_t{n});
        }
    }
    if (tiled) {
        radius = &d_tile_max_radius_;
    }
    visibility_timer.reset();

    const auto finish = [&]() {
        result.finite = !result.loss_available || std::isfinite(result.loss);
        const gpu::Context ctx;
        RASSERT(ctx.type() == gpu::Context::TypeVulkan && ctx.vk());
        ctx.vk()->flushPendingLaunches();
    };
    // 19. A tile before the last of its view ends here.
    if (tiled && !last_tile) {
        finish();
        return result;
    }
    std::optional<VkDispatchProfileTimer> gather_timer(std::in_place, "refineGatherStats");
    vk::refineGatherStats(d_step_refine_gradient_, d_step_visibility_, *radius, d_refine_gradient_,
                          d_refine_visibility_, d_refine_max_radius_, n);

    gather_timer.reset();

    // 20. Optimiser constants.
    RASSERT(next_adam_time_ > 0U && next_adam_time_ < std::numeric_limits<std::uint32_t>::max(), next_adam_time_);
    std::uint32_t t = 0;
    if (!chunked_world_gradients_) {
        t = next_adam_time_++;
    }
    writeScales(true);
    const vk::AdamStep transform_step = vk::adamStepAt(1.0F, beta1, beta2, epsilon, t == 0U ? 1U : t);
    const vk::AdamStep sh_step = vk::adamStepAt(static_cast<float>(sh_lr), beta1, beta2, epsilon, t == 0U ? 1U : t);

    // 21. Unchunked updates.
    if (!chunked_world_gradients_) {
        if (switchOn("KESTRIVAN_VK_SKIP_TRANSFORM_UPDATE")) {
            std::printf("[VK_TRAIN] iter=%u diagnostic: skipped transform update\n", iteration);
        } else {
            if (config_.needle_shrink_enabled && std::isfinite(config_.needle_shrink_max_weight) &&
                config_.needle_shrink_max_weight > 0.0F && iteration >= config_.needle_shrink_start) {
                const float maximum = config_.needle_shrink_max_weight;
                const float w = config_.needle_shrink_warmup == 0U
                                    ? maximum
                                    : maximum * std::min(1.0F, static_cast<float>(iteration - config_.needle_shrink_start + 1U) /
                                                                   static_cast<float>(config_.needle_shrink_warmup));
                if (w > 0.0F) {
                    if (!needle_shrink_start_logged_) {
                        needle_shrink_start_logged_ = true;
                        std::printf(
                            "[SOLID-NEEDLE-SHRINK] backend=vulkan stage=activated iter=%u weight=%.7g maximum=%.7g "
                            "ratio_threshold=%.7g live=%u scope=all_live_splats visibility_ignored=1 "
                            "normalization=complete_live_scene median_gradient=stopped optimizer_effect=shrink\n",
                            iteration, static_cast<double>(w), static_cast<double>(maximum),
                            static_cast<double>(config_.needle_shrink_ratio_threshold), n);
                    }
                    if (!needle_shrink_active_logged_ && w >= maximum) {
                        needle_shrink_active_logged_ = true;
                        std::printf(
                            "[SOLID-NEEDLE-SHRINK] backend=vulkan stage=maximum iter=%u weight=%.7g warmup=%u "
                            "fallback_used=0\n",
                            iteration, static_cast<double>(w), config_.needle_shrink_warmup);
                    }
                    const VkDispatchProfileTimer timer("globalNeedleShrinkGradient");
                    vk::addGlobalNeedleShrinkGradient(transforms, d_transform_gradient_chunk_, n, w,
                                                      std::log(config_.needle_shrink_ratio_threshold));
                }
            }
            const VkDispatchProfileTimer timer("adamScaledUpdateTransforms");
            vk::adamScaledUpdateTransforms(transforms, d_transform_gradient_chunk_, d_m1_transforms_, d_m2_transforms_,
                                           d_transform_scale_, transforms, d_m1_transforms_, d_m2_transforms_,
                                           transform_step, n, 10U);
        }
        if (switchOn("KESTRIVAN_VK_SKIP_SH_UPDATE")) {
            std::printf("[VK_TRAIN] iter=%u diagnostic: skipped SH update\n", iteration);
        } else if (packed_sh) {
            const VkDispatchProfileTimer timer("adamScaledUpdateSH");
            vk::adamScaledUpdatePackedSh(d_sh_coeffs_, d_sh_gradient_chunk_, d_m1_sh_, d_m2_sh_, d_sh_scale_, sh_step,
                                         n, c, factorized_sh_gradients_);
        } else {
            const VkDispatchProfileTimer timer("adamScaledUpdateSH");
            vk::adamScaledUpdateSH(d_sh_coeffs_, d_sh_gradient_chunk_, d_m1_sh_, d_m2_sh_, d_sh_scale_, d_sh_coeffs_,
                                   d_m1_sh_, d_m2_sh_, sh_step, n, 3U * c);
        }
        if (switchOn("KESTRIVAN_VK_SKIP_OPACITY_UPDATE")) {
            std::printf("[VK_TRAIN] iter=%u diagnostic: skipped opacity update\n", iteration);
        } else {
            const VkDispatchProfileTimer timer("adamScaledUpdateOpacity");
            vk::adamScaledUpdateOpacity(raw_opacities, d_opacity_gradient_chunk_, d_m1_opac_, d_m2_opac_,
                                        raw_opacities, d_m1_opac_, d_m2_opac_, static_cast<float>(opacity_lr), beta1,
                                        beta2, epsilon, n, t);
        }
    }
    {
        const VkDispatchProfileTimer timer("normalizeQuaternions");
        vk::normalizeQuaternions(transforms, n);
    }
    renderer_->setPackedSceneDeviceData(transforms, raw_opacities, d_sh_coeffs_, n, c, vram_mode_);
    stageLine(iteration, "optimizer step done");
    if (switchOn("KESTRIVAN_VK_DIAG_GRAD_STATS")) {
        const std::size_t F = d_transform_gradient_chunk_.number();
        const std::size_t sample = std::min<std::size_t>(F, 10000U);
        if (sample > 0U) {
            std::vector<float> values(sample);
            d_transform_gradient_chunk_.readN(values.data(), sample);
            double sum = 0.0;
            double maximum = 0.0;
            for (float v : values) {
                sum += std::fabs(static_cast<double>(v));
                maximum = std::max(maximum, std::fabs(static_cast<double>(v)));
            }
            std::printf("[VK_TRAIN] iter=%u grad_transforms: mean_abs=%.8f max_abs=%.8f (sample %zu/%zu)\n", iteration,
                        sum / static_cast<double>(sample), maximum, sample, F);
        }
    }

    // 22. Refinement schedule. The periodic support prune is not part of
    // this loop yet, so only refine boundaries refine.
    const std::uint32_t G = dense_config_.growth_stop_iteration;
    if (total_iterations > 1U && E != 0U && G != 0U) {
        const std::uint32_t Tm = total_iterations;
        const std::uint32_t p95 = (Tm / 100U) * 95U + ((Tm % 100U) * 95U) / 100U;
        const std::uint32_t limit = std::min({G - 1U, Tm - 1U, p95});
        const std::uint32_t last = limit == 0U ? 0U : E * (limit / E);
        if (last > 0U && iteration <= last) {
            result.refine_due = iteration > 0U && iteration % E == 0U && n > 0U;
        }
    }
    if (result.refine_due) {
        const RefineCounts counts = runRefine(transforms, raw_opacities, iteration, total_iterations, true);
        result.refined = true;
        result.pruned_count = counts.pruned;
        result.added_count = counts.added;
    }

    // 23. GMSD part of the mean loss.
    vkSyncProfileBegin(VkSyncKind::LossReadback);
    if (result.loss_available && gmsd_weight > 0.0F) {
        std::vector<float> stats(3);
        d_gmsd_totals_.readN(stats.data(), 3U);
        RASSERT(stats.size() == 3U && std::isfinite(stats[1]), stats[1]);
        result.loss += stats[1] * gmsd_weight;
    }

    // 24. Done.
    finish();
    vkSyncProfileEnd(VkSyncKind::LossReadback);
    if (verboseStages()) {
        std::printf("[VK_TRAIN] iter=%u mean_loss=", iteration);
        if (result.loss_available) {
            std::printf("%.6f", static_cast<double>(result.loss));
        } else {
            std::printf("n/a");
        }
        std::printf(" visible=%u intersects=%u\n", result.num_visible, result.num_intersections);
    }
    return result;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
