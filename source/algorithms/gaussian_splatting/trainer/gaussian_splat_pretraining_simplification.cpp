#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pretraining_simplification.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_phases.h"
#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"
#include "algorithms/gaussian_splatting/trainer/pup_3dgs_policy.h"
#include "algorithms/gaussian_splatting/trainer/ranked_prune_policy.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/image/image.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_run_log.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void writeLog(const GaussianSplatTrainingCallbacks& callbacks, const std::ostringstream& line) {
    if (callbacks.log) {
        callbacks.log(line.str());
    }
}

float logistic(float x) {
    if (x >= 0.0F) {
        return 1.0F / (1.0F + std::exp(-x));
    }
    const float e = std::exp(x);
    return e / (1.0F + e);
}

}  // namespace

bool gaussianSplatHasScheduledGrowth(const GaussianSplatTrainingConfig& config) {
    for (const GaussianSplatTrainingPhase& phase : config.phases) {
        if (gaussianSplatLastGrowthIteration(phase.total_iterations, phase.densification) > 0U) {
            return true;
        }
    }
    return false;
}

std::vector<float> computeOpacityScores(const GaussianSplatScene& scene, const GaussianSplatTrainingCallbacks& callbacks) {
    RASSERT(scene.opacity_logits.size() == scene.splatCount(), scene.opacity_logits.size(), scene.splatCount());
    std::vector<float> scores(scene.splatCount());
    for (std::size_t i = 0; i < scores.size(); ++i) {
        scores[i] = logistic(scene.opacity_logits[i]);
    }
    if (callbacks.log) {
        std::ostringstream line;
        line << "3DGS opacity exact simplification stage=score_complete splats=" << scene.splatCount()
             << " score=activated_opacity ranking=ascending_then_stable_row seed=none rng_used=0";
        writeLog(callbacks, line);
    }
    return scores;
}

std::vector<float> computeTurboGsSensitivityScores(const GaussianSplatScene& scene,
                                                   std::span<const GaussianSplatPreparedTrainingView> views,
                                                   std::uint32_t width, std::uint32_t height,
                                                   base::gpu::GpuExecutionApi api, int cuda_device,
                                                   const Eigen::Vector3f& background,
                                                   const GaussianSplatTrainingCallbacks& callbacks) {
    const Clock::time_point start = Clock::now();
    RASSERT(!scene.empty() && !views.empty() && scene.splatCount() <= std::numeric_limits<std::uint32_t>::max(),
            scene.splatCount(), views.size());
    // The CUDA renderer and its backward launches are not part of this build.
    RASSERT(api == base::gpu::GpuExecutionApi::Vulkan, "Turbo-GS sensitivity needs the Vulkan renderer in this build",
            base::gpu::gpuExecutionApiName(api), cuda_device);
    const auto count = static_cast<std::uint32_t>(scene.splatCount());
    const std::size_t pixels = std::size_t{width} * height;

    renderer::VulkanGaussianSplatRenderer vulkan_renderer;
    std::vector<float> scores(count, 0.0F);
    std::optional<gpu::shared_device_buffer_typed<float>> upstream;
    std::optional<gpu::shared_device_buffer_typed<float>> gradient;
    std::optional<gpu::shared_device_buffer_typed<float>> sensitivity;
    {
        // Launches and reads on the shared engine hold its (recursive) lock,
        // so a viewer's render thread cannot interleave with them.
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
        avk2::acquireSharedVulkanContext().context->activate();
        vulkan_renderer.setScene(scene);
        vulkan_renderer.prepareRenderCapacity(count, width, height, GaussianSplatSparseVisibility{});
        upstream.emplace(pixels * 3U);
        gradient.emplace(std::size_t{count} * 10U);
        sensitivity.emplace(count);
        vk::fillFloatBuffer(*upstream, static_cast<std::uint32_t>(pixels * 3U), 1.0F);
    }
    std::vector<float> host_image(pixels * 3U);
    for (std::size_t view_index = 0; view_index < views.size(); ++view_index) {
        if (callbacks.is_canceled && callbacks.is_canceled()) {
            std::ostringstream line;
            line << "3DGS Turbo-GS sensitivity stage=canceled output=discarded";
            writeLog(callbacks, line);
            return {};
        }
        RASSERT(view_index < views.size() && views[view_index].camera.image_width == width &&
                    views[view_index].camera.image_height == height,
                view_index, views[view_index].camera.image_width, views[view_index].camera.image_height, width,
                height);
        const GaussianSplatCamera& camera = views[view_index].camera;
        std::uint32_t visible = 0;
        {
            const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
            avk2::acquireSharedVulkanContext().context->activate();
            GaussianSplatRenderOptions options;
            options.background_linear_rgb = background;
            options.sort_all = false;
            options.write_host_image = false;
            options.skip_training_state_host_copies = true;
            vulkan_renderer.renderRgbFloat(
                camera, options,
                base::image::ImageView<float, 3>(host_image.data(), width, height, std::size_t{width} * 12U));
            const renderer::VulkanTrainingBufferView forward = vulkan_renderer.trainingBufferView();
            visible = forward.num_visible;
            if (forward.num_visible > 0U && forward.num_intersections > 0U) {
                RASSERT(forward.num_visible <= count && forward.compact_gid_from_isect != nullptr &&
                            forward.tile_offsets != nullptr && forward.projected != nullptr &&
                            forward.out_img_f32 != nullptr && forward.sorted_global_from_compact_gid != nullptr,
                        forward.num_visible, count);
                vk::zeroFloatBuffer(*gradient, forward.num_visible * 10U);
                vk::zeroFloatBuffer(*sensitivity, forward.num_visible);
                vk::RasterizeBackwardSettings settings;
                settings.background = {background.x(), background.y(), background.z()};
                settings.appearance_threshold_ratio = 0.01F;
                settings.tile_count = forward.num_tiles;
                settings.width = width;
                settings.height = height;
                settings.gradient_channels = 3U;
                vk::rasterizeBackward(*forward.compact_gid_from_isect, *forward.tile_offsets,
                                               *forward.projected, *forward.out_img_f32, *upstream, *gradient,
                                               &*sensitivity, settings);
                std::vector<float> compact_scores(forward.num_visible);
                std::vector<std::uint32_t> global_ids(forward.num_visible);
                sensitivity->readN(compact_scores.data(), compact_scores.size());
                forward.sorted_global_from_compact_gid->readN(global_ids.data(), global_ids.size());
                RASSERT(compact_scores.size() == forward.num_visible && global_ids.size() == forward.num_visible);
                for (std::size_t compact = 0; compact < compact_scores.size(); ++compact) {
                    RASSERT(compact < compact_scores.size() && compact < global_ids.size() &&
                                global_ids[compact] < count,
                            compact, global_ids[compact], count);
                    scores[global_ids[compact]] += compact_scores[compact];
                }
            }
        }
        const std::size_t number = view_index + 1U;
        if (callbacks.log && (number == 1U || number == views.size() || number % 25U == 0U)) {
            std::ostringstream line;
            line << "3DGS Turbo-GS sensitivity stage=view view=" << number << "/" << views.size()
                 << " image_id=" << camera.image_id << " visible=" << visible << " pixels=" << pixels
                 << " upstream=image_rgb_sum residual_independent=1";
            writeLog(callbacks, line);
        }
    }
    {
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
        upstream.reset();
        gradient.reset();
        sensitivity.reset();
    }
    if (callbacks.log) {
        std::ostringstream line;
        line << "3DGS Turbo-GS sensitivity stage=score_complete splats=" << count << " views=" << views.size()
             << " score=sum_views_sum_pixels_d_image_rgb_sum_dG_squared seed=none deterministic_visible_order=1"
             << " elapsed_ms=" << millisecondsSince(start);
        writeLog(callbacks, line);
    }
    return scores;
}

GaussianSplatScene compactSceneByKeepMask(const GaussianSplatScene& source, std::span<const std::uint8_t> keep_mask) {
    const std::size_t count = source.splatCount();
    const std::size_t sh_stride = shScalarsPerSplat(source.sh_degree);
    RASSERT(keep_mask.size() == count && source.rotations.size() == count && source.log_scales.size() == count &&
                source.opacity_logits.size() == count && source.sh_coefficients.size() == count * sh_stride,
            keep_mask.size(), count, source.sh_coefficients.size(), sh_stride);
    std::size_t kept = 0;
    for (const std::uint8_t byte : keep_mask) {
        kept += byte == 1U ? 1U : 0U;
    }
    RASSERT(kept > 0U && kept <= count, kept, count);
    GaussianSplatScene result;
    result.sh_degree = source.sh_degree;
    result.render_mode = source.render_mode;
    result.means.reserve(kept);
    result.rotations.reserve(kept);
    result.log_scales.reserve(kept);
    result.opacity_logits.reserve(kept);
    result.sh_coefficients.reserve(kept * sh_stride);
    for (std::size_t row = 0; row < count; ++row) {
        if (keep_mask[row] != 1U) {
            continue;
        }
        result.means.push_back(source.means[row]);
        result.rotations.push_back(source.rotations[row]);
        result.log_scales.push_back(source.log_scales[row]);
        result.opacity_logits.push_back(source.opacity_logits[row]);
        const auto begin = source.sh_coefficients.begin() + static_cast<std::ptrdiff_t>(row * sh_stride);
        result.sh_coefficients.insert(result.sh_coefficients.end(), begin,
                                      begin + static_cast<std::ptrdiff_t>(sh_stride));
    }
    RASSERT(result.splatCount() == kept && result.sh_coefficients.size() == kept * sh_stride, result.splatCount(),
            kept);
    return result;
}

GaussianSplatPretrainingSimplification simplifyGaussianSplatSceneBeforeTraining(
    GaussianSplatScene scene, std::span<const GaussianSplatPreparedTrainingView> views, std::uint32_t width,
    std::uint32_t height, std::uint32_t maximum_splats, base::gpu::GpuExecutionApi api, int cuda_device,
    const GaussianSplatTrainingConfig& config, const GaussianSplatTrainingCallbacks& callbacks) {
    const GaussianSplatSensitivityPruningConfig& pruning = config.sensitivity_pruning;
    const bool has_scheduled_growth = gaussianSplatHasScheduledGrowth(config);
    RASSERT(has_scheduled_growth || scene.splatCount() <= maximum_splats || config.sensitivity_pruning.pretraining_target_splats > 0U,
            "no-growth refinement cannot automatically cap initial splats", scene.splatCount(), maximum_splats);
    std::uint64_t target = 0;
    if (pruning.pretraining_target_splats > 0U) {
        target = pruning.pretraining_target_splats;
    } else if (has_scheduled_growth && scene.splatCount() > maximum_splats) {
        target = maximum_splats;
    } else {
        return {std::move(scene), false};
    }
    RASSERT(target > 0U && target < scene.splatCount(), target, scene.splatCount());
    const Clock::time_point start = Clock::now();
    const Eigen::Vector3f background = config.phases.empty() ? Eigen::Vector3f::Zero() : config.phases[0].background;
    std::vector<float> scores;
    switch (pruning.pretraining_score_method) {
        case 0:
            scores = computeOpacityScores(scene, callbacks);
            break;
        case 1:
            scores = computeTurboGsSensitivityScores(scene, views, width, height, api, cuda_device, background,
                                                     callbacks);
            break;
        default:
            // The spatial Fisher scores need the PUP launches, which this
            // build's loops do not offer.
            RASSERT(false, "PUP spatial Fisher pretraining scores are unavailable in this build",
                    pruning.pretraining_score_method);
    }
    if (scores.empty()) {
        return {std::move(scene), true};
    }
    RASSERT(scores.size() == scene.splatCount(), scores.size(), scene.splatCount());
    const Clock::time_point ranking_start = Clock::now();
    const RankedPruneDecision decision = makeRankedPruneDecision(
        scores, {}, pruning.pretraining_score_method == 2U ? RankedPruneScoreOrdering::Signed
                                                           : RankedPruneScoreOrdering::Nonnegative,
        0.0F, static_cast<std::uint32_t>(target));
    const double ranking_ms = millisecondsSince(ranking_start);
    std::vector<std::uint8_t> keep_mask(decision.prune_mask.size());
    for (std::size_t index = 0; index < keep_mask.size(); ++index) {
        RASSERT(index < keep_mask.size());
        keep_mask[index] = decision.prune_mask[index] == 0U ? 1U : 0U;
    }
    const std::size_t before = scene.splatCount();
    scene = compactSceneByKeepMask(scene, keep_mask);
    RASSERT(scene.splatCount() == target, scene.splatCount(), target);
    if (callbacks.log) {
        std::uint64_t hash = 1469598103934665603ULL;
        for (const std::uint8_t byte : decision.prune_mask) {
            hash = (hash ^ byte) * 1099511628211ULL;
        }
        std::ostringstream line;
        line << "3DGS exact pretraining simplification stage=prune before=" << before << " exact_target=" << target
             << " target_source=" << (pruning.pretraining_target_splats > 0U ? "explicit" : "configured_maximum")
             << " accepted_approximate_band=" << 0.05 << " selected=" << decision.selected
             << " after=" << scene.splatCount() << " ranking=score_ascending_then_stable_row"
             << " prune_mask_hash=" << hash << " score_method=" << pretrainingScoreMethodName(pruning.pretraining_score_method)
             << " log_det_policy=" << pupLogDetPolicyName(pruning.pup_log_det_policy)
             << " optimizer_state=fresh_initial ranking_ms=" << ranking_ms << " elapsed_ms=" << millisecondsSince(start);
        writeLog(callbacks, line);
    }
    return {std::move(scene), false};
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
