#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_phase_backend.h"

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_run_setup.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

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
