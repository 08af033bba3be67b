#pragma once

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"

namespace kestrivan::algorithms::gaussian_splatting {

// The invariant of every scene handed between subsystems: a supported
// degree, at least one splat, one rotation, log scale and opacity per splat
// and exactly splatCount() x shScalarsPerSplat() coefficients. Sizes and the
// degree only; finiteness is the business of the readers and initialisers.
// Fails a runtime check at the first broken condition.
void rassertGaussianSplatSceneContract(const GaussianSplatScene& scene);

} // namespace kestrivan::algorithms::gaussian_splatting
