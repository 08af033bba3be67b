#include "algorithms/sfm/camera_insertion_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace kestrivan::algorithms::sfm {

NormalizedVec3 normalizedOrZero(const InsertionVec3& v) noexcept {
    NormalizedVec3 result;
    result.norm = norm3(v);
    if (std::isfinite(result.norm) && result.norm > 1e-12) {
        result.unit = {v[0] / result.norm, v[1] / result.norm, v[2] / result.norm};
    }
    return result;
}

Solve3x3Result solve3x3(InsertionMat3 a, const InsertionVec3& b) noexcept {
    Solve3x3Result result;
    InsertionVec3 rhs = b;
    for (int c = 0; c < 3; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 3; ++r) {
            if (std::abs(a[r * 3 + c]) > std::abs(a[pivot * 3 + c])) {
                pivot = r;
            }
        }
        // A NaN pivot fails here too.
        if (!(std::abs(a[pivot * 3 + c]) >= 1e-10)) {
            return result;
        }
        if (pivot != c) {
            for (int k = 0; k < 3; ++k) {
                std::swap(a[pivot * 3 + k], a[c * 3 + k]);
            }
            std::swap(rhs[pivot], rhs[c]);
        }
        const double scale = a[c * 3 + c];
        for (int k = 0; k < 3; ++k) {
            a[c * 3 + k] /= scale;
        }
        rhs[c] /= scale;
        for (int r = 0; r < 3; ++r) {
            if (r == c) {
                continue;
            }
            const double factor = a[r * 3 + c];
            for (int k = 0; k < 3; ++k) {
                a[r * 3 + k] -= factor * a[c * 3 + k];
            }
            rhs[r] -= factor * rhs[c];
        }
    }
    result.solution = rhs;
    result.ok = std::isfinite(rhs[0]) && std::isfinite(rhs[1]) && std::isfinite(rhs[2]);
    return result;
}

InsertionMat3 multiply3x3(const InsertionMat3& a, const InsertionMat3& b) noexcept {
    InsertionMat3 product{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += a[i * 3 + k] * b[k * 3 + j];
            }
            product[i * 3 + j] = sum;
        }
    }
    return product;
}

InsertionVec3 multiply3x3Vector(const InsertionMat3& m, const InsertionVec3& v) noexcept {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

double norm3(const InsertionVec3& v) noexcept { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double rotationDifferenceDegrees(const InsertionMat3& a, const InsertionMat3& b) noexcept {
    // trace(A^T B) is the sum of the element-wise products.
    double trace = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
        trace += a[i] * b[i];
    }
    const double cosine = std::clamp((trace - 1.0) * 0.5, -1.0, 1.0);
    return std::acos(cosine) * 180.0 / 3.141592653589793;
}

namespace {

// Distance from x to the line through o with unit direction u.
double lineDistance(const InsertionVec3& x, const InsertionVec3& o, const InsertionVec3& u) noexcept {
    const InsertionVec3 offset{x[0] - o[0], x[1] - o[1], x[2] - o[2]};
    const double along = offset[0] * u[0] + offset[1] * u[1] + offset[2] * u[2];
    return norm3({offset[0] - along * u[0], offset[1] - along * u[1], offset[2] - along * u[2]});
}

}  // namespace

bool intersectAnchorLines(const std::vector<BearingAnchorSlot>& lines,
                          InsertionVec3& point,
                          std::vector<double>& residuals) {
    if (lines.size() < 2U) {
        return false;
    }
    std::vector<InsertionVec3> units(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const NormalizedVec3 normalized = normalizedOrZero(lines[i].direction);
        if (normalized.unit == InsertionVec3{0.0, 0.0, 0.0}) {
            return false;
        }
        units[i] = normalized.unit;
    }

    constexpr int kPasses = 5;
    std::vector<double> weights(lines.size(), 1.0);
    std::vector<double> distances(lines.size(), 0.0);
    InsertionVec3 x{0.0, 0.0, 0.0};
    for (int pass = 0; pass < kPasses; ++pass) {
        // Normal equations of sum_i s_i w_i |(I - u u^T)(x - o_i)|^2.
        InsertionMat3 a{};
        InsertionVec3 b{0.0, 0.0, 0.0};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const double multiplicity = lines[i].support >= 1 ? static_cast<double>(lines[i].support) : 1.0;
            const double w = multiplicity * weights[i];
            const InsertionVec3& u = units[i];
            const InsertionVec3& o = lines[i].anchor_center;
            InsertionMat3 projector{};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    projector[r * 3 + c] = (r == c ? 1.0 : 0.0) - u[r] * u[c];
                }
            }
            const InsertionVec3 projected = multiply3x3Vector(projector, o);
            for (int k = 0; k < 9; ++k) {
                a[k] += w * projector[k];
            }
            for (int k = 0; k < 3; ++k) {
                b[k] += w * projected[k];
            }
        }
        const Solve3x3Result solved = solve3x3(a, b);
        if (!solved.ok) {
            return false;
        }
        x = solved.solution;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            distances[i] = lineDistance(x, lines[i].anchor_center, units[i]);
        }
        if (pass + 1 < kPasses) {
            // Upper median of the residuals as the robust scale.
            std::vector<double> sorted = distances;
            std::sort(sorted.begin(), sorted.end());
            const double scale = 2.5 * std::max(sorted[sorted.size() / 2U], 1e-9);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                weights[i] = distances[i] <= scale ? 1.0 : scale / distances[i];
            }
        }
    }
    residuals.clear();
    residuals.assign(distances.begin(), distances.end());
    point = x;
    return true;
}

}  // namespace kestrivan::algorithms::sfm
