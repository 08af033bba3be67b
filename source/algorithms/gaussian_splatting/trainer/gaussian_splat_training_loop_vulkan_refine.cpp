// Refinement of the Vulkan loop's splat set at a refine event: pruning with
// in-place compaction of every per-row buffer.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/kernels/vk/compaction_dispatch.h"
#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"
#include "algorithms/gaussian_splatting/trainer/training_bounds.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// The bound of positions and scales beyond which a splat is removed: 100
// times the largest robust half extent. A scene without spread (one or two
// splats, or all at one point) has a zero extent; a zero bound would remove
// every splat at every refine, so the bound is lifted there instead.
float refineWorldBound(const std::array<double, 3>& half_extent) {
    const double largest = std::max({half_extent[0], half_extent[1], half_extent[2]});
    const auto bound = static_cast<float>(100.0 * largest);
    if (!std::isfinite(bound) || bound <= 1e-8F) {
        return std::numeric_limits<float>::max();
    }
    return bound;
}

VulkanGaussianSplatTrainingLoop::RefineCounts VulkanGaussianSplatTrainingLoop::runRefine(
    FloatBufferHandle& transforms, FloatBufferHandle& raw_opacities, std::uint32_t iteration,
    std::uint32_t total_iterations, bool allow_ordinary_growth) {
    (void)total_iterations;
    const std::uint32_t n = num_splats_;
    if (n == 0U) {
        return {};
    }
    // 1. Work buffers.
    ensureRefineStatisticsCapacity(n);
    FloatBuffer centre(3U);
    const std::array<float, 3> centre_host{static_cast<float>(bounds_center_[0]), static_cast<float>(bounds_center_[1]),
                                           static_cast<float>(bounds_center_[2])};
    centre.writeN(centre_host.data(), 3U);
    const float B = refineWorldBound(bounds_half_extent_);

    // 2. Prune gate.
    const std::uint32_t E = dense_config_.refine_every;
    const bool requested = dense_config_.pruning_score_method == GaussianSplatPruningScoreMethod::IntegratedProjectedAlpha;
    const std::uint32_t completed = E > 0U ? iteration / E : 0U;
    const bool active = requested && E > 0U && iteration > 0U &&
                        (dense_config_.prune_start_refine == 0U || completed >= dense_config_.prune_start_refine);
    std::printf("[SOLID-PRUNE-GATE] backend=vulkan iter=%u requested=%d active=%d start_refine=%u completed_refines=%u "
                "fallback=%s\n",
                iteration, requested ? 1 : 0, active ? 1 : 0, dense_config_.prune_start_refine, completed,
                active ? "none" : "legacy_opacity_until_delay");

    // 3. Prune mask.
    const bool packed = gaussianSplatUsesPackedDirectionalSh(vram_mode_);
    vk::pruneMask(transforms, raw_opacities, d_sh_coeffs_, centre, d_refine_visibility_, d_refine_max_radius_,
                  d_prune_mask_, B, dense_config_.integrated_alpha_prune_threshold, n, num_coeffs_, active, packed);

    // 5. Compaction.
    vk::CompactedRows rows{&transforms,      &d_sh_coeffs_,       &raw_opacities,       &d_m1_transforms_,
                           &d_m2_transforms_, &d_m1_sh_,           &d_m2_sh_,            &d_m1_opac_,
                           &d_m2_opac_,       &d_refine_gradient_, &d_refine_visibility_, &d_refine_max_radius_};
    const std::uint32_t kept = vk::compactSplats(d_prune_mask_, rows, n, n, num_coeffs_, &compaction_workspace_, packed);
    if (kept == 0U) {
        std::fprintf(stderr, "[VK_TRAIN] ERROR: All splats pruned at iter %u!\n", iteration);
        return {};
    }
    const std::uint32_t pruned = n - kept;
    // Growth (splitting and cloning) is not part of this loop yet: the
    // survivors are the new scene.
    const std::uint32_t n_final = kept;

    // 14. The statistics start again for the next window.
    if (d_refine_gradient_.number() >= n) {
        vk::fillFloatBuffer(d_refine_gradient_, n, 0.0F);
        vk::fillFloatBuffer(d_refine_visibility_, n, 0.0F);
        vk::fillFloatBuffer(d_refine_max_radius_, n, 0.0F);
    }

    // 15. Renderer update.
    std::vector<float> host_transforms(static_cast<std::size_t>(n_final) * 10U);
    transforms.readN(host_transforms.data(), host_transforms.size());
    renderer_->setPackedSceneDeviceData(transforms, raw_opacities, d_sh_coeffs_, n_final, num_coeffs_, vram_mode_);

    // 16. Bookkeeping.
    num_splats_ = n_final;
    std::vector<float> means(static_cast<std::size_t>(n_final) * 3U);
    for (std::size_t i = 0; i < n_final; ++i) {
        for (std::size_t k = 0; k < 3U; ++k) {
            means[3U * i + k] = host_transforms[10U * i + k];
        }
    }
    const TrainingBounds bounds = computeBoundsPercentile(means.data(), n_final, 0.8F);
    bounds_center_ = bounds.center;
    bounds_half_extent_ = bounds.half_extent;
    cached_median_scale_ = std::max(static_cast<float>(medianExtent(bounds)), 1e-8F);

    // 17. Result.
    const RefineCounts counts{pruned, n_final - kept};
    RASSERT(allow_ordinary_growth || counts.added == 0U, allow_ordinary_growth, counts.added);
    std::printf("[VK_TRAIN] iter=%u refine done: n_final=%u (kept=%u pruned=%u added=%u) growth_allowed=%d "
                "median_scale=%.6f\n",
                iteration, n_final, kept, pruned, counts.added, allow_ordinary_growth ? 1 : 0,
                static_cast<double>(cached_median_scale_));
    std::fflush(stdout);
    return counts;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
