#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "algorithms/gaussian_splatting/gaussian_splat_scene_contract.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

GaussianSplatScene convertSphericalHarmonicsDegree(const GaussianSplatScene& source, std::uint32_t target_degree) {
    rassertGaussianSplatSceneContract(source);
    RASSERT(isSupportedSphericalHarmonicsDegree(target_degree), target_degree);
    if (target_degree == source.sh_degree) {
        return source;
    }
    const std::size_t target_lanes = shScalarsPerSplat(target_degree);
    const std::size_t source_lanes = shScalarsPerSplat(source.sh_degree);
    RASSERT(source.splatCount() <= std::numeric_limits<std::size_t>::max() / target_lanes, source.splatCount(),
            target_lanes);

    GaussianSplatScene result;
    result.sh_degree = target_degree;
    result.render_mode = source.render_mode;
    result.means = source.means;
    result.rotations = source.rotations;
    result.log_scales = source.log_scales;
    result.opacity_logits = source.opacity_logits;
    result.sh_coefficients.assign(source.splatCount() * target_lanes, 0.0F);

    // Blocks of a lower degree are prefixes of the higher-degree blocks, so
    // both directions copy the shared leading lanes of each splat.
    const std::size_t copied_lanes = std::min(source_lanes, target_lanes);
    for (std::size_t row = 0; row < source.splatCount(); ++row) {
        const std::size_t source_offset = row * source_lanes;
        const std::size_t target_offset = row * target_lanes;
        RASSERT(source_offset + copied_lanes <= source.sh_coefficients.size() &&
                    target_offset + copied_lanes <= result.sh_coefficients.size(),
                row, source_offset, target_offset, copied_lanes);
        std::memcpy(result.sh_coefficients.data() + target_offset, source.sh_coefficients.data() + source_offset,
                    copied_lanes * sizeof(float));
    }
    return result;
}

GaussianSplatSceneSubset subsetGaussianSplatScene(const GaussianSplatScene& source,
                                                  std::span<const std::uint8_t> keep_mask) {
    rassertGaussianSplatSceneContract(source);
    RASSERT(keep_mask.size() == source.splatCount() &&
                std::all_of(
                    keep_mask.begin(), keep_mask.end(), [](const std::uint8_t value) { return value <= 1U; }) &&
                source.splatCount() <= std::numeric_limits<std::uint32_t>::max(),
            keep_mask.size(), source.splatCount());

    GaussianSplatSceneSubset result;
    result.scene.sh_degree = source.sh_degree;
    result.scene.render_mode = source.render_mode;
    const std::size_t sh_lanes = shScalarsPerSplat(source);
    const auto retained = static_cast<std::size_t>(std::count(keep_mask.begin(), keep_mask.end(), std::uint8_t{1}));
    result.source_rows.reserve(retained);
    result.scene.means.reserve(retained);
    result.scene.rotations.reserve(retained);
    result.scene.log_scales.reserve(retained);
    result.scene.opacity_logits.reserve(retained);
    result.scene.sh_coefficients.reserve(retained * sh_lanes);

    for (std::size_t source_row = 0; source_row < keep_mask.size(); ++source_row) {
        if (keep_mask[source_row] != 1U) {
            continue;
        }
        const std::size_t sh_end = (source_row + 1U) * sh_lanes;
        RASSERT(source_row < source.rotations.size() && source_row < source.log_scales.size() &&
                    source_row < source.opacity_logits.size() && sh_end <= source.sh_coefficients.size(),
                source_row, sh_end);
        result.source_rows.push_back(static_cast<std::uint32_t>(source_row));
        result.scene.means.push_back(source.means[source_row]);
        result.scene.rotations.push_back(source.rotations[source_row]);
        result.scene.log_scales.push_back(source.log_scales[source_row]);
        result.scene.opacity_logits.push_back(source.opacity_logits[source_row]);
        const auto block = source.sh_coefficients.begin() + static_cast<std::ptrdiff_t>(sh_end - sh_lanes);
        result.scene.sh_coefficients.insert(result.scene.sh_coefficients.end(), block,
                                            block + static_cast<std::ptrdiff_t>(sh_lanes));
    }
    RASSERT(result.scene.splatCount() == retained && result.source_rows.size() == retained &&
                result.scene.sh_coefficients.size() == retained * sh_lanes,
            result.scene.splatCount(), result.source_rows.size(), result.scene.sh_coefficients.size(), retained);
    return result;
}

void multiplyGaussianSplatInitialScales(GaussianSplatScene& scene, float factor) {
    RASSERT(std::isfinite(factor) && factor >= 1.0F && factor <= 4.0F, factor);
    if (factor == 1.0F) {
        return;
    }
    rassertGaussianSplatSceneContract(scene);
    const float log_factor = std::log(factor);
    for (Eigen::Vector3f& log_scale : scene.log_scales) {
        log_scale.array() += log_factor;
    }
    rassertGaussianSplatSceneContract(scene);
}

} // namespace kestrivan::algorithms::gaussian_splatting
