#include "algorithms/mvs/point_cloud/internal/spatial_cell.h"

#include <cmath>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::point_cloud {

SpatialCell spatialCell(const Eigen::Vector3f& point, float side) {
    RASSERT(point.allFinite() && std::isfinite(side) && side > 0.0F, point.x(), point.y(), point.z(), side);
    const auto axis = [side](float coordinate) {
        const double scaled = std::floor(static_cast<double>(coordinate) / static_cast<double>(side));
        RASSERT(std::isfinite(scaled) && scaled > static_cast<double>( std::numeric_limits<std::int64_t>::min()) && scaled < static_cast<double>( std::numeric_limits<std::int64_t>::max()),
                coordinate, side, scaled);
        return static_cast<std::int64_t>(scaled);
    };
    return {axis(point.x()), axis(point.y()), axis(point.z())};
}

std::uint64_t spatialCellHash(const SpatialCell& cell) {
    constexpr std::uint64_t kPrime = 0x100000001B3ULL;
    std::uint64_t h = 0x14650FB0739D0383ULL;
    h = (h ^ static_cast<std::uint64_t>(cell.x)) * kPrime;
    h = (h ^ static_cast<std::uint64_t>(cell.y)) * kPrime;
    h = (h ^ static_cast<std::uint64_t>(cell.z)) * kPrime;
    return h;
}

}  // namespace kestrivan::algorithms::mvs::point_cloud
