#pragma once

// The in-memory Gaussian-splat scene and the whole-scene operations beside
// it: derived counts, change of spherical-harmonics degree, keep-mask subset
// and the widening of initial scales.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace kestrivan::algorithms::gaussian_splatting {

// One splat per row of every per-splat vector. Colour coefficients are
// stored coefficient-major with red, green and blue interleaved, so the
// block of a lower degree is the prefix of the block of a higher degree:
//   block[3k + c] = coefficient k of channel c, k < (sh_degree + 1)^2.
// The DC term of a colour value c (0..1) is (c - 0.5) / 0.2820948
// (0.2820948 = 1 / (2 sqrt(pi)), the band-0 constant), so DC 0 is mid grey.
struct GaussianSplatScene {
    std::uint32_t sh_degree = 3;
    // Carried unchanged through copies, subsets and degree changes; scenes
    // are joined only when degree and mode agree.
    std::uint32_t render_mode = 0;
    std::vector<Eigen::Vector3f> means;
    // w, x, y, z; need not be unit length (renderers normalise).
    std::vector<Eigen::Vector4f> rotations;
    // Natural logarithm of the scale along each local axis.
    std::vector<Eigen::Vector3f> log_scales;
    // Opacity before the logistic function; 0 is opacity 0.5.
    std::vector<float> opacity_logits;
    std::vector<float> sh_coefficients;

    std::size_t splatCount() const noexcept { return means.size(); }
    bool empty() const noexcept { return means.empty(); }

    friend bool operator==(const GaussianSplatScene&, const GaussianSplatScene&) = default;
};

struct GaussianSplatSceneSubset {
    GaussianSplatScene scene;
    // Row of each kept splat in the source scene, ascending.
    std::vector<std::uint32_t> source_rows;
};

// The band-0 spherical-harmonics constant 1 / (2 sqrt(pi)).
inline constexpr float kGaussianSplatShC0 = 0.2820948F;

constexpr bool isSupportedSphericalHarmonicsDegree(std::uint32_t degree) noexcept { return degree <= 3U; }

// (degree + 1)^2 and 3 (degree + 1)^2 in unsigned 32-bit arithmetic; an
// absurd degree wraps, which the contract check catches as a zero count.
constexpr std::uint32_t shCoefficientsPerChannel(std::uint32_t degree) noexcept {
    return (degree + 1U) * (degree + 1U);
}
constexpr std::uint32_t shScalarsPerSplat(std::uint32_t degree) noexcept {
    return 3U * shCoefficientsPerChannel(degree);
}
inline std::uint32_t shCoefficientsPerChannel(const GaussianSplatScene& scene) noexcept {
    return shCoefficientsPerChannel(scene.sh_degree);
}
inline std::uint32_t shScalarsPerSplat(const GaussianSplatScene& scene) noexcept {
    return shScalarsPerSplat(scene.sh_degree);
}

// A copy with `target_degree`: lower bands are kept, higher bands dropped
// or added as zeros.
GaussianSplatScene convertSphericalHarmonicsDegree(const GaussianSplatScene& source, std::uint32_t target_degree);

// The rows whose mask byte is 1, in source order. An all-zero mask gives an
// empty (contract-breaking but valid) result.
GaussianSplatSceneSubset subsetGaussianSplatScene(const GaussianSplatScene& source,
                                                  std::span<const std::uint8_t> keep_mask);

// Multiplies every splat's scale by `factor` (1 to 4) by adding ln(factor)
// to its log scales. Factor 1 leaves the scene untouched without checks.
void multiplyGaussianSplatInitialScales(GaussianSplatScene& scene, float factor);

} // namespace kestrivan::algorithms::gaussian_splatting
