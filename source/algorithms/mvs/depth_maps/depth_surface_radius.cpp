#include "algorithms/mvs/depth_maps/depth_surface_radius.h"

#include <algorithm>
#include <cmath>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::depth_maps {

float conventionalMedian(std::vector<float>* values) {
    RASSERT(values != nullptr && !values->empty());
    std::sort(values->begin(), values->end());
    const std::size_t n = values->size();
    const std::size_t m = n / 2;
    if (n % 2 == 1) {
        return (*values)[m];
    }
    return ((*values)[m] + (*values)[m - 1]) * 0.5F;
}

std::optional<float> finitePositiveMedian(std::span<const float> values) {
    std::vector<float> kept;
    for (const float v : values) {
        if (std::isfinite(v) && v > 0.0F) {
            kept.push_back(v);
        }
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    return conventionalMedian(&kept);
}

std::optional<float> estimateDepthSurfacePointRadius(const Eigen::Vector3f& center,
                                                     const std::array<std::optional<Eigen::Vector3f>, 8>& neighbors,
                                                     std::uint64_t minimum_neighbors) {
    RASSERT(center.allFinite() && minimum_neighbors > 0U && minimum_neighbors <= neighbors.size(), minimum_neighbors,
            center.x(), center.y(), center.z());
    std::vector<float> distances;
    distances.reserve(neighbors.size());
    for (const auto& neighbor : neighbors) {
        if (!neighbor || !neighbor->allFinite()) {
            continue;
        }
        const float dx = neighbor->x() - center.x();
        const float dy = neighbor->y() - center.y();
        const float dz = neighbor->z() - center.z();
        const float d = std::sqrt((dz * dz + dy * dy) + dx * dx);
        // A neighbour on the centre tells nothing about the spacing.
        if (std::isfinite(d) && d > 0.0F) {
            distances.push_back(d);
        }
    }
    if (distances.size() < minimum_neighbors) {
        return std::nullopt;
    }
    const float radius = conventionalMedian(&distances) * 0.5F;
    if (!std::isfinite(radius) || !(radius > 0.0F)) {
        return std::nullopt;
    }
    return radius;
}

}  // namespace kestrivan::algorithms::mvs::depth_maps
