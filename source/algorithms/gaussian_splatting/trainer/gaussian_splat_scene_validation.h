#pragma once

// The gate every splat scene passes before training starts from it or before
// it is handed on (checkpoints, phase outputs, mixed initialisation).

#include <string_view>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"

namespace kestrivan::algorithms::gaussian_splatting {

// 1 to 2^32 - 1 splats, a supported degree, per-splat vectors of matching
// sizes, every value finite and every rotation's squared norm above 1e-20.
// `label` names the scene first in every failure.
void validateTrainingScene(const GaussianSplatScene& scene, std::string_view label);

} // namespace kestrivan::algorithms::gaussian_splatting
