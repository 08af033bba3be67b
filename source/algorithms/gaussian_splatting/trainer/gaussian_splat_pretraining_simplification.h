#pragma once

// Before the first phase a run may cut its initial scene to an exact splat
// count: on request, or when a continued scene holds more splats than the
// phases allow and growth is scheduled. Every splat gets a score (its
// opacity, or its Turbo-GS sensitivity: the squared derivative of the
// rendered RGB sum with respect to its Gaussian response, summed over every
// view's pixels), the lowest-ranked splats go, and training starts from the
// compacted scene with a fresh optimiser.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_prepared_training_view.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"
#include "base/gpu/gpu_execution_api.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// Some phase grows (its last growth iteration is above 0).
bool gaussianSplatHasScheduledGrowth(const GaussianSplatTrainingConfig& config);

// The activated opacity of every splat, without overflow for large logits.
std::vector<float> computeOpacityScores(const GaussianSplatScene& scene, const GaussianSplatTrainingCallbacks& callbacks);

// Empty when canceled. Renders every view once at width x height.
std::vector<float> computeTurboGsSensitivityScores(const GaussianSplatScene& scene,
                                                   std::span<const GaussianSplatPreparedTrainingView> views,
                                                   std::uint32_t width, std::uint32_t height,
                                                   base::gpu::GpuExecutionApi api, int cuda_device,
                                                   const Eigen::Vector3f& background,
                                                   const GaussianSplatTrainingCallbacks& callbacks);

// The rows whose mask byte is 1, in order.
GaussianSplatScene compactSceneByKeepMask(const GaussianSplatScene& source, std::span<const std::uint8_t> keep_mask);

struct GaussianSplatPretrainingSimplification {
    GaussianSplatScene scene;
    // The scoring was canceled; `scene` is the unsimplified one.
    bool canceled = false;
};

// Decides, scores, ranks and compacts; the scene is returned unchanged when
// nothing is to be simplified.
GaussianSplatPretrainingSimplification simplifyGaussianSplatSceneBeforeTraining(
    GaussianSplatScene scene, std::span<const GaussianSplatPreparedTrainingView> views, std::uint32_t width,
    std::uint32_t height, std::uint32_t maximum_splats, base::gpu::GpuExecutionApi api, int cuda_device,
    const GaussianSplatTrainingConfig& config, const GaussianSplatTrainingCallbacks& callbacks);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
