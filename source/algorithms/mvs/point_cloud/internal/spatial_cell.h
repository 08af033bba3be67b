#pragma once

// The regular grid of cubic cells in which the cloud limit and Poisson
// thinning bin points, and the hash that both of their hash tables fold a
// cell into.

#include <Eigen/Core>
#include <cstdint>

namespace kestrivan::algorithms::mvs::point_cloud {

struct SpatialCell {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;

    friend bool operator==(const SpatialCell&, const SpatialCell&) = default;
};

// floor(coordinate / side) per axis, divided in double (not multiplied by a
// reciprocal) so that a coordinate on a boundary belongs to the cell above.
// Fails for a non-finite position, a side that is not finite and positive,
// or a cell coordinate outside the signed 64-bit range.
SpatialCell spatialCell(const Eigen::Vector3f& point, float side);

// FNV-style fold of the three coordinates as whole 64-bit words from the
// start value 0x14650FB0739D0383 (not the published offset basis).
std::uint64_t spatialCellHash(const SpatialCell& cell);

}  // namespace kestrivan::algorithms::mvs::point_cloud
