#include "algorithms/gaussian_splatting/trainer/training_bounds.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

// Ascending, a negative zero before a positive one.
bool lessWithSignedZero(double a, double b) {
    if (a == b) {
        return std::signbit(a) && !std::signbit(b);
    }
    return a < b;
}

}  // namespace

TrainingBounds computeBoundsPercentile(const float* points, std::uint64_t n, float percentile) {
    std::array<std::vector<double>, 3> axes;
    for (std::vector<double>& axis : axes) {
        axis.reserve(static_cast<std::size_t>(n));
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < 3U; ++a) {
            const float value = points[3U * i + a];
            if (std::isfinite(value)) {
                axes[a].push_back(static_cast<double>(value));
            }
        }
    }
    TrainingBounds bounds;
    for (std::size_t a = 0; a < 3U; ++a) {
        bounds.finite_count[a] = static_cast<std::uint32_t>(axes[a].size());
    }
    if (axes[0].empty() || axes[1].empty() || axes[2].empty()) {
        return bounds;
    }
    const double q = static_cast<double>(percentile);
    for (std::size_t a = 0; a < 3U; ++a) {
        std::vector<double>& v = axes[a];
        std::sort(v.begin(), v.end(), lessWithSignedZero);
        const auto m = static_cast<double>(v.size());
        auto lower_rank = static_cast<std::uint64_t>(std::floor(m * ((1.0 - q) * 0.5)));
        if (lower_rank >= v.size()) {
            lower_rank = 0;
        }
        const double u = m * ((q + 1.0) * 0.5) - 1.0;
        std::uint64_t upper_rank = 0;
        if (u > 0.0) {
            upper_rank = std::min(static_cast<std::uint64_t>(std::floor(u)), static_cast<std::uint64_t>(v.size() - 1U));
        }
        const double lower = v[lower_rank];
        const double upper = v[upper_rank];
        bounds.center[a] = (lower + upper) * 0.5;
        bounds.half_extent[a] = (upper - lower) * 0.5;
        bounds.selected[2U * a] = static_cast<float>(lower);
        bounds.selected[2U * a + 1U] = static_cast<float>(upper);
    }
    return bounds;
}

double medianExtent(const TrainingBounds& bounds) {
    std::array<double, 3> extents{2.0 * bounds.half_extent[0], 2.0 * bounds.half_extent[1],
                                  2.0 * bounds.half_extent[2]};
    std::sort(extents.begin(), extents.end());
    if (std::isfinite(extents[1])) {
        return extents[1];
    }
    return std::isfinite(extents[0]) ? extents[0] : 0.0;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
