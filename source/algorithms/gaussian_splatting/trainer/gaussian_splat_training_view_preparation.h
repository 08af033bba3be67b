#pragma once

// Preparation of the views a training loop trains on: the Turbo-GS phase
// targets of in-memory views, and one view built for a step from a streamed
// target (used in place unless the curriculum or the phases need own bytes).

#include <cstdint>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_prepared_training_view.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_config.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// Rebuilds every view's phase targets: dilation^2 of them, ordered
// (offset_y, offset_x), unless the dilation is 1. A fixed dilation
// (dilated rendering on) must divide the raster and needs full-resolution
// views; a view's own curriculum dilation need not divide it.
std::vector<GaussianSplatPreparedTrainingView> preparePhaseViews(std::vector<GaussianSplatPreparedTrainingView> views,
                                                                 const GaussianSplatDensificationConfig& densification);

// One view from a streamed target matching `metadata`'s camera. The shared
// buffers are used without a copy unless the curriculum or dilated
// rendering is on.
GaussianSplatPreparedTrainingView prepareStreamedBackendView(const GaussianSplatTrainingTarget& target,
                                                             const GaussianSplatPreparedTrainingView& metadata,
                                                             std::uint32_t active_kernel,
                                                             const Opti3dgsFrequencyCurriculumConfig& curriculum,
                                                             const GaussianSplatDensificationConfig& densification);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
