#pragma once

// The size of a surface sample from the spacing of its neighbours: half the
// median distance from a depth pixel's point to the points of its (up to
// eight) neighbouring pixels. Splats initialised from depth maps take it as
// their radius.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrivan::algorithms::mvs::depth_maps {

// Sorts `values` ascending in place; the middle element of an odd count, the
// mean of the two middle ones (in float) of an even count. `values` must be
// non-null and non-empty.
float conventionalMedian(std::vector<float>* values);

// The conventional median of the finite positive values; empty when there
// are none.
std::optional<float> finitePositiveMedian(std::span<const float> values);

// Half the median distance to the usable neighbours (present, finite, not
// coinciding with the centre); empty with fewer than minimum_neighbors
// (1..8) of them or a radius that is not finite and positive.
std::optional<float> estimateDepthSurfacePointRadius(const Eigen::Vector3f& center,
                                                     const std::array<std::optional<Eigen::Vector3f>, 8>& neighbors,
                                                     std::uint64_t minimum_neighbors);

}  // namespace kestrivan::algorithms::mvs::depth_maps
