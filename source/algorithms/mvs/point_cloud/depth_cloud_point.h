#pragma once

// The point of the dense cloud: what the dense runner hands to the cloud
// limit, what Poisson thinning and the level-of-detail tree consume and what
// the dense cloud pack stores. A plain value. Its consumers hold it to three
// slightly different validity rules (each checked where it is consumed):
// - cloud limit: finite position and normal, |norm(normal) - 1| < 1e-3,
//   finite radius > 0, finite confidence, camera count > 0, and each colour
//   channel finite and within 0..255;
// - thinning: finite position and normal, squared norm(normal) > 1e-12,
//   finite confidence, finite radius > 0, camera count > 0 (no colour test);
// - level of detail: as thinning but without the confidence test.

#include <Eigen/Core>
#include <array>
#include <cstdint>

namespace kestrivan::algorithms::mvs::point_cloud {

struct DepthCloudPoint {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector3f normal = Eigen::Vector3f::UnitZ();
    std::array<float, 3> color{};  // red, green, blue on the 0..255 scale
    float confidence = 0.0F;
    float radius = 0.0F;  // surface footprint in scene units
    std::uint32_t contributing_camera_count = 0;
    // Identity within its cloud, never read as a number: it orders thinning
    // candidates and breaks ties, so equal clouds give equal output.
    std::uint64_t stable_id = 0;
};

}  // namespace kestrivan::algorithms::mvs::point_cloud
