#include "algorithms/gaussian_splatting/gaussian_splat_scene_contract.h"

#include <cstddef>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

void rassertGaussianSplatSceneContract(const GaussianSplatScene& scene) {
    RASSERT(isSupportedSphericalHarmonicsDegree(scene.sh_degree), "supported SH degree range is ", 0, "..", 3,
            " (got ", scene.sh_degree, ")");
    const std::size_t splats = scene.splatCount();
    RASSERT(splats > 0U, "empty Gaussian scene");
    RASSERT(scene.rotations.size() == splats && scene.log_scales.size() == splats &&
                scene.opacity_logits.size() == splats,
            splats, scene.rotations.size(), scene.log_scales.size(), scene.opacity_logits.size());
    const std::size_t sh_scalars = shScalarsPerSplat(scene);
    RASSERT(sh_scalars > 0U && splats <= std::numeric_limits<std::size_t>::max() / sh_scalars &&
                scene.sh_coefficients.size() == splats * sh_scalars,
            "SH coefficient size mismatch degree=", scene.sh_degree, " splats=", splats,
            " scalars_per_splat=", sh_scalars, " actual=", scene.sh_coefficients.size());
}

} // namespace kestrivan::algorithms::gaussian_splatting
