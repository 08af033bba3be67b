#include "algorithms/gaussian_splatting/gaussian_splat_initialization_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "algorithms/mvs/point_cloud/deterministic_poisson_thinning.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

namespace {

constexpr std::size_t kCancelStride = 4096;

bool canceledAt(const std::function<bool()>& cancel_requested, std::size_t index) {
    return cancel_requested && index % kCancelStride == 0 && cancel_requested();
}

}  // namespace

std::uint64_t orderedIdHash(std::span<const GaussianSplatSparsePoint> kept, const std::vector<std::uint64_t>& rows) {
    RASSERT(kept.size() == rows.size(), "orderedIdHash", kept.size(), rows.size());
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (const std::uint64_t row : rows) {
        hash = (hash ^ row) * 0x100000001b3ULL;
    }
    return hash;
}

SparseInitializationSimplificationResult simplifyGaussianSplatSparseInitialization(
    std::span<const GaussianSplatSparsePoint> points, std::uint32_t maximum_splats, std::uint32_t seed,
    const std::function<bool()>& cancel_requested) {
    RASSERT(maximum_splats >= 3U && !points.empty() && points.size() < std::numeric_limits<std::uint32_t>::max(),
            "simplifyGaussianSplatSparseInitialization", maximum_splats, points.size());
    SparseInitializationSimplificationResult result;
    if (cancel_requested && cancel_requested()) {
        result.canceled = true;
        return result;
    }
    const std::size_t n = points.size();
    if (n <= maximum_splats) {
        result.points.assign(points.begin(), points.end());
        return result;
    }
    Eigen::Vector3f lo = Eigen::Vector3f::Constant(std::numeric_limits<float>::infinity());
    Eigen::Vector3f hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
        if (canceledAt(cancel_requested, i)) {
            result.canceled = true;
            return result;
        }
        const GaussianSplatSparsePoint& p = points[i];
        RASSERT(p.position.allFinite() && p.linear_rgb.allFinite(), "simplifyGaussianSplatSparseInitialization", i,
                p.position.x(), p.position.y(), p.position.z());
        lo = lo.cwiseMin(p.position);
        hi = hi.cwiseMax(p.position);
    }
    const float diagonal = (hi - lo).norm();
    if (diagonal > 0.0F && diagonal <= std::numeric_limits<float>::max()) {
        result.initial_spacing = diagonal / std::cbrt(static_cast<float>(n));
        RASSERT(std::isfinite(result.initial_spacing) && result.initial_spacing > 0.0F,
                "simplifyGaussianSplatSparseInitialization", result.initial_spacing, diagonal, n);
        std::vector<mvs::point_cloud::DepthCloudPoint> input;
        input.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (canceledAt(cancel_requested, i)) {
                result.canceled = true;
                return result;
            }
            mvs::point_cloud::DepthCloudPoint record;
            record.position = points[i].position;
            record.normal = Eigen::Vector3f::UnitZ();
            record.confidence = 1.0F;
            record.radius = result.initial_spacing;
            record.contributing_camera_count = 1;
            record.stable_id = i;
            input.push_back(record);
        }
        mvs::point_cloud::PoissonThinningOptions options;
        options.maximum_points = maximum_splats;
        options.seed = seed;
        options.bisection_iterations = 10;
        options.maximum_expansions = 1;
        options.exact_cap = true;
        options.cancel_requested = cancel_requested;
        mvs::point_cloud::PoissonThinningResult thinned =
            mvs::point_cloud::thinPoisson(std::move(input), options, result.initial_spacing);
        result.simplified = thinned.thinning_applied;
        result.canceled = thinned.canceled;
        result.selected_minimum_distance = thinned.distance;
        result.retained_stable_id_ordered_hash = thinned.stable_id_hash;
        result.attempts = static_cast<std::uint32_t>(thinned.attempts.size());
        if (result.canceled) {
            return result;
        }
        result.points.reserve(thinned.points.size());
        for (std::size_t k = 0; k < thinned.points.size(); ++k) {
            if (canceledAt(cancel_requested, k)) {
                result.canceled = true;
                result.points.clear();
                return result;
            }
            const std::uint64_t row = thinned.points[k].stable_id;
            RASSERT(row < n, "simplifyGaussianSplatSparseInitialization", row, n);
            result.points.push_back(points[static_cast<std::size_t>(row)]);
        }
        RASSERT(!result.points.empty() && result.points.size() <= maximum_splats,
                "simplifyGaussianSplatSparseInitialization", result.points.size(), maximum_splats);
        return result;
    }
    // All points at one place, or a box too large for a float: an index stride.
    result.simplified = true;
    result.points.reserve(maximum_splats);
    std::vector<std::uint64_t> rows;
    rows.reserve(maximum_splats);
    for (std::uint32_t i = 0; i < maximum_splats; ++i) {
        if (canceledAt(cancel_requested, i)) {
            result.canceled = true;
            result.points.clear();
            return result;
        }
        const std::uint64_t source = std::uint64_t{i} * n / maximum_splats;
        RASSERT(source < n, "simplifyGaussianSplatSparseInitialization", source, n);
        result.points.push_back(points[static_cast<std::size_t>(source)]);
        rows.push_back(source);
    }
    result.retained_stable_id_ordered_hash = orderedIdHash(result.points, rows);
    return result;
}

}  // namespace kestrivan::algorithms::gaussian_splatting
