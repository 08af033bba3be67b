#include "algorithms/gaussian_splatting/trainer/gaussian_splat_scene_validation.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

void validateTrainingScene(const GaussianSplatScene& scene, std::string_view label) {
    const std::size_t count = scene.splatCount();
    RASSERT(count > 0U && count <= std::numeric_limits<std::uint32_t>::max() &&
                isSupportedSphericalHarmonicsDegree(scene.sh_degree),
            label, count, scene.sh_degree);
    const std::size_t stride = shScalarsPerSplat(scene.sh_degree);
    RASSERT(scene.rotations.size() == count && scene.log_scales.size() == count &&
                scene.opacity_logits.size() == count && stride > 0U &&
                count <= std::numeric_limits<std::size_t>::max() / stride &&
                scene.sh_coefficients.size() == count * stride,
            label, count, scene.rotations.size(), scene.log_scales.size(), scene.opacity_logits.size(),
            scene.sh_coefficients.size(), stride);
    for (std::size_t i = 0; i < count; ++i) {
        bool finite = scene.means[i].allFinite() && scene.rotations[i].allFinite() &&
                      scene.log_scales[i].allFinite() && std::isfinite(scene.opacity_logits[i]);
        const float* sh = scene.sh_coefficients.data() + i * stride;
        for (std::size_t k = 0; finite && k < stride; ++k) {
            finite = std::isfinite(sh[k]);
        }
        const Eigen::Vector4d q = scene.rotations[i].cast<double>();
        // (z^2 + y^2) + (x^2 + w^2), the order the trainers sum in.
        const double norm = (q[3] * q[3] + q[2] * q[2]) + (q[1] * q[1] + q[0] * q[0]);
        RASSERT(finite && std::isfinite(norm) && norm > 1.0e-20, label, i, count, norm,
                "invalid Gaussian training scene; no partial output may be published");
    }
}

} // namespace kestrivan::algorithms::gaussian_splatting
