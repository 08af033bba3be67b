#pragma once

// The phases of a training run after its set-up: for every phase a back
// end sized for the phase's resident capacity, the Adam import of the first
// phase, the updates with their curriculum transitions, cancellation,
// progress and checkpoints, the phase's end, and the run's result. A
// canceled run returns what it has.

#include <cstdint>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_config.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_phase_backend.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_run_setup.h"
#include "base/gpu/gpu_execution_api.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// The last local iteration at which the phase grows; 0 when it never does.
std::uint32_t gaussianSplatLastGrowthIteration(std::uint32_t total_iterations,
                                               const GaussianSplatDensificationConfig& densification);

// Rows the phase's loop allocates once for `rows` starting splats: exactly
// what growth can reach (bounded: one growth event's worth), never more
// than max_splats.
std::uint32_t gaussianSplatPhysicalSplatCapacity(std::uint64_t rows,
                                                 const GaussianSplatDensificationConfig& densification,
                                                 std::uint32_t total_iterations, std::uint32_t last_growth,
                                                 bool bounded);

// Rows of the loop rebuilt after a completed refine, from `first_iteration`
// on: one growth event's worth more when another growth event is still due.
std::uint32_t gaussianSplatBoundedRebuildCapacity(std::uint64_t rows,
                                                  const GaussianSplatDensificationConfig& densification,
                                                  std::uint32_t total_iterations, std::uint32_t first_iteration,
                                                  std::uint32_t last_growth);

// Progress is reported every this many updates (plus the first and last).
std::uint32_t gaussianSplatProgressInterval(std::uint32_t progress_every, std::uint32_t total_iterations);

// Simplifies the set-up's initial scene when the run asks for it, runs
// every phase of `config` on it with back ends made by `factory`, and
// builds the result.
GaussianSplatTrainingResult runGaussianSplatTrainingPhases(GaussianSplatTrainingRunSetup setup,
                                                           base::gpu::GpuExecutionApi gpu_api, int cuda_device,
                                                           const GaussianSplatTrainingDataset& dataset,
                                                           const GaussianSplatTrainingConfig& config,
                                                           const GaussianSplatTrainingCallbacks& callbacks,
                                                           const TrainingPhaseBackendFactory& factory);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
