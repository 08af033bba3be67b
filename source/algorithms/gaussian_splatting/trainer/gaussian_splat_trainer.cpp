#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"

#include <utility>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_phases.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_run_setup.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

namespace {

class DefaultGaussianSplatTrainer final : public GaussianSplatTrainer {
public:
    DefaultGaussianSplatTrainer(base::gpu::GpuExecutionApi gpu_api, int cuda_device)
        : gpu_api_(gpu_api), cuda_device_(cuda_device) {}

    GaussianSplatTrainingResult train(const GaussianSplatTrainingDataset& dataset,
                                      const GaussianSplatTrainingConfig& config,
                                      const GaussianSplatTrainingCallbacks& callbacks) override {
        trainer::GaussianSplatTrainingRunSetup setup =
            trainer::setUpGaussianSplatTrainingRun(gpu_api_, cuda_device_, dataset, config, callbacks);
        if (setup.canceled) {
            return trainer::emptyGaussianSplatTrainingResult();
        }
        return trainer::runGaussianSplatTrainingPhases(std::move(setup), gpu_api_, cuda_device_, dataset, config,
                                                       callbacks, trainer::createTrainingPhaseBackend);
    }

private:
    base::gpu::GpuExecutionApi gpu_api_;
    int cuda_device_;
};

} // namespace

std::unique_ptr<GaussianSplatTrainer> createGaussianSplatTrainer() {
    return std::make_unique<DefaultGaussianSplatTrainer>(base::gpu::GpuExecutionApi::Cuda, 0);
}

std::unique_ptr<GaussianSplatTrainer> createGaussianSplatTrainer(base::gpu::GpuExecutionApi api) {
    return std::make_unique<DefaultGaussianSplatTrainer>(api, 0);
}

std::unique_ptr<GaussianSplatTrainer> createGaussianSplatTrainer(int preferred_cuda_device) {
    RASSERT(preferred_cuda_device >= 0, preferred_cuda_device);
    return std::make_unique<DefaultGaussianSplatTrainer>(base::gpu::GpuExecutionApi::Cuda, preferred_cuda_device);
}

} // namespace kestrivan::algorithms::gaussian_splatting
