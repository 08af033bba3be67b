#pragma once

#include <Eigen/Core>

namespace kestrivan::algorithms::gaussian_splatting {

// One sparse alignment point as a seed of an initial splat.
struct GaussianSplatSparsePoint {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    // Red, green, blue, nominally 0 to 1; meaningful only with has_color.
    Eigen::Vector3f linear_rgb = Eigen::Vector3f::Zero();
    bool has_color = false;
};

} // namespace kestrivan::algorithms::gaussian_splatting
