#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_phase_backend.h"

#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_complete_raster_scheduler.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pyramid_policy.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_view_preparation.h"
#include "algorithms/gaussian_splatting/trainer/opti3dgs_frequency_curriculum.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_run_setup.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

GaussianSplatPhotoSweepCursor::Selection GaussianSplatPhotoSweepCursor::select(std::size_t view_count,
                                                                                std::uint32_t iteration) {
    const std::size_t n = view_count;
    RASSERT(view_count > 0U);
    Selection selection{iteration % n, iteration / n};
    if (shuffle_views_ && n > 1U) {
        RASSERT(n <= std::numeric_limits<std::uint32_t>::max(), n);
        const auto photos = static_cast<std::uint32_t>(n);
        const GaussianSplatPhotoIterationAddress address =
            gaussianSplatPhotoIterationAddress(photos, iteration, policy_);
        if (address.sweep != cached_sweep_) {
            sweep_order_ = gaussianSplatPhotoSweepPermutation(photos, seed_, 0, address.sweep, policy_);
            cached_sweep_ = address.sweep;
            // Same start value as the other diagnostic hashes of the trainer.
            std::uint64_t hash = 1469598103934665603ULL;
            for (const std::uint32_t v : sweep_order_) {
                hash = (hash ^ (std::uint64_t{v} + 1U)) * 1099511628211ULL;
            }
            std::printf("[PHOTO-SWEEP-ORDER] backend=vulkan policy=%u sweep=%u selected_views=%zu total_views=%zu "
                        "ordered_hash=%llu camera_numbering=source_order_one_based\n",
                        static_cast<unsigned>(policy_), address.sweep, sweep_order_.size(), n,
                        static_cast<unsigned long long>(hash));
            std::fflush(stdout);
        }
        RASSERT(address.offset < sweep_order_.size(), address.offset, sweep_order_.size(), iteration);
        selection.view_index = sweep_order_[address.offset];
        selection.sweep = address.sweep;
    }
    RASSERT(selection.view_index < n, selection.view_index, n);
    return selection;
}

void GaussianSplatPhotoSweepCursor::reset() {
    sweep_order_.clear();
    cached_sweep_ = ~std::uint64_t{0};
}


namespace {

// The Vulkan loop trains the one view it is given per call, so this back
// end orders the photos, prepares streamed targets and cuts large photos
// into tiles in front of it.
class VulkanTrainingPhaseBackend final : public TrainingPhaseBackend {
public:
    VulkanTrainingPhaseBackend(const TrainingPhaseBackendRequest& request, const PhaseTrainingRasterPlan& plan)
        : densification_(request.densification),
          scheduler_(plan.tiles, plan.max_tile_width, plan.max_tile_height),
          seed_(request.optimizer.seed),
          cursor_(request.optimizer.seed, request.optimizer.shuffle_views, request.optimizer.photo_order_policy),
          loop_(plan.max_tile_width, plan.max_tile_height, request.optimizer, request.densification,
                request.render_capacity_hint, plan.tile_pixel_fraction, request.vram_mode, plan.tiles) {}

    void setScene(const GaussianSplatScene& scene) override { loop_.setScene(scene); }

    void setViews(const std::vector<GaussianSplatPreparedTrainingView>& views, std::vector<PhotoBrightnessState> states,
                  std::uint32_t photo_iteration_base, std::uint32_t initial_kernel,
                  const Opti3dgsFrequencyCurriculumConfig& curriculum,
                  std::shared_ptr<GaussianSplatTrainingTargetSource> target_source) override {
        target_source_ = std::move(target_source);
        curriculum_ = curriculum;
        active_kernel_ = initial_kernel;
        if (target_source_) {
            views_ = views;
        } else {
            std::vector<GaussianSplatPreparedTrainingView> prepared = views;
            for (GaussianSplatPreparedTrainingView& view : prepared) {
                prepareOpti3dgsTrainingTarget(view, view.camera.image_width, view.camera.image_height, initial_kernel,
                                              curriculum_);
            }
            views_ = preparePhaseViews(std::move(prepared), densification_);
        }
        cursor_.reset();
        loop_.setViews(views_, std::move(states), photo_iteration_base);
    }

    void setOpti3dgsKernel(std::uint32_t kernel) override {
        active_kernel_ = kernel;
        if (target_source_) {
            return;  // streamed views take the kernel when they are prepared
        }
        for (GaussianSplatPreparedTrainingView& view : views_) {
            setOpti3dgsTrainingTargetKernel(view, kernel);
        }
        // The dilated phase targets are cut again from the new targets.
        views_ = preparePhaseViews(std::move(views_), densification_);
        loop_.replacePreparedViews(views_);
    }

    std::vector<PhotoBrightnessState> photoBrightnessStates() override { return loop_.photoBrightnessStates(); }
    void setOptimizerDeviceState(GaussianSplatOptimizerDeviceState state) override {
        loop_.setOptimizerDeviceState(state);
    }
    GaussianSplatOptimizerDeviceState optimizerDeviceState() override { return loop_.optimizerDeviceState(); }
    void setOptimizerState(const GaussianSplatOptimizerState& state) override { loop_.setOptimizerState(state); }
    GaussianSplatOptimizerState optimizerState() override { return loop_.optimizerState(); }

    GaussianSplatTrainingStepResult step(std::uint32_t iteration, std::uint32_t total_iterations, float l1_weight,
                                         float ssim_weight, float gmsd_weight, const Eigen::Vector3f& background,
                                         float background_noise) override {
        RASSERT(!views_.empty());
        const GaussianSplatPhotoSweepCursor::Selection selection = cursor_.select(views_.size(), iteration);
        const std::uint64_t view_index = selection.view_index;
        RASSERT(view_index < views_.size(), view_index, views_.size());
        GaussianSplatPreparedTrainingView streamed;
        const GaussianSplatPreparedTrainingView* view = &views_[view_index];
        if (target_source_) {
            const GaussianSplatTrainingTarget target = target_source_->take(view_index);
            streamed = prepareStreamedBackendView(target, views_[view_index], active_kernel_, curriculum_,
                                                  densification_);
            view = &streamed;
        }
        const std::uint32_t dilation = densification_.dilated_rendering_enabled
                                           ? densification_.dilated_rendering_factor
                                           : view->opti3dgs_active_dilation;
        const GaussianSplatSelectedTrainingRaster selected =
            selectGaussianSplatTrainingRaster(*view, dilation, seed_, iteration);
        const std::array<float, 3> background_rgb{background.x(), background.y(), background.z()};
        const GaussianSplatCompleteRasterContext context{"vulkan", iteration, selection.sweep, view_index, gmsd_weight};
        return scheduler_.execute(
            selected, context,
            [&](const GaussianSplatCamera& camera, const std::vector<std::uint8_t>& target_rgb,
                const std::vector<std::uint8_t>* masked_target_rgba, const TurboGsDilatedPhase* phase,
                const GaussianSplatTiledStepControl* control) {
                return loop_.step(camera, target_rgb, iteration, total_iterations, l1_weight, ssim_weight,
                                  background_noise, gmsd_weight, background_rgb, masked_target_rgba, view_index, phase,
                                  control);
            });
    }

    GaussianSplatScene scene() override { return loop_.scene(); }
    // The Vulkan loop keeps no stable identities.
    std::optional<GaussianSplatStableIdentityState> stableIdentityState() override { return std::nullopt; }
    void setStableIdentityState(const GaussianSplatStableIdentityState&) override {}
    std::uint32_t splatCount() override { return loop_.splatCount(); }
    GaussianSplatRenderer* renderer() override { return &loop_.renderer(); }
    std::optional<gpu::shared_device_buffer_typed<float>> borrowedShGradientBuffer(std::size_t floats) override {
        if (floats == 0U) {
            return std::nullopt;
        }
        return loop_.lendShGradientChunk(floats);
    }
    std::optional<gpu::shared_device_buffer_typed<float>> borrowedTransformGradientBuffer(std::size_t floats) override {
        if (floats == 0U) {
            return std::nullopt;
        }
        return loop_.lendTransformGradientChunk(floats);
    }
    std::uint32_t applyExternalPruneMask(const std::uint8_t*, std::size_t length) override {
        RASSERT(false, "the Vulkan training loop offers no external prune mask", length);
        return 0;
    }

private:
    GaussianSplatDensificationConfig densification_;
    GaussianSplatCompleteRasterScheduler scheduler_;
    std::uint64_t seed_ = 0;
    GaussianSplatPhotoSweepCursor cursor_;
    Opti3dgsFrequencyCurriculumConfig curriculum_;
    std::uint32_t active_kernel_ = 1;
    std::shared_ptr<GaussianSplatTrainingTargetSource> target_source_;
    VulkanGaussianSplatTrainingLoop loop_;
    std::vector<GaussianSplatPreparedTrainingView> views_;
};

}  // namespace

std::unique_ptr<TrainingPhaseBackend> createTrainingPhaseBackend(const TrainingPhaseBackendRequest& request) {
    const PhaseTrainingRasterPlan plan = makePhaseTrainingRasterPlan(request.width, request.height,
                                                                     request.densification, request.curriculum,
                                                                     request.tile_config);
    switch (request.api) {
        case base::gpu::GpuExecutionApi::Cuda:
            // The CUDA training loop is not part of this build: refuse by name
            // instead of training on something else.
            RASSERT(false, "CUDA Gaussian splat training loop (CudaGaussianSplatTrainingLoop) is unavailable",
                    request.cuda_device, plan.max_tile_width, plan.max_tile_height);
            return nullptr;
        case base::gpu::GpuExecutionApi::Vulkan:
            return std::make_unique<VulkanTrainingPhaseBackend>(request, plan);
    }
    RASSERT(false, "Gaussian splat trainer received an invalid GPU API", static_cast<unsigned>(request.api));
    return nullptr;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
