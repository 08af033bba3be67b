#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_phase_backend.h"

#include <cstdio>
#include <limits>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pyramid_policy.h"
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
            RASSERT(false, "Vulkan Gaussian splat training loop cannot step in this build", plan.max_tile_width,
                    plan.max_tile_height);
            return nullptr;
    }
    RASSERT(false, "Gaussian splat trainer received an invalid GPU API", static_cast<unsigned>(request.api));
    return nullptr;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
