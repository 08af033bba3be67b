#include "algorithms/markers/shape_measurement.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

double dot(const ShapePoint3& a, const ShapePoint3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

ShapePoint3 cross(const ShapePoint3& a, const ShapePoint3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

ShapePoint3 difference(const ShapePoint3& a, const ShapePoint3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// hypot: no overflow of the squares for large coordinates.
double length(const ShapePoint3& v) { return std::hypot(v[0], v[1], v[2]); }

// Scales to unit length; a zero vector stays as it is.
void normalizeIfNonZero(ShapePoint3& v) {
    const double norm = length(v);
    if (norm > 0.0) {
        for (double& component : v) {
            component /= norm;
        }
    }
}

bool allFinite(const ShapePoint3& v) {
    return std::all_of(v.cbegin(), v.cend(), [](const double value) { return std::isfinite(value); });
}

ShapePoint3 fromEigen(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

ShapeFrame fallbackFrame(const ShapePoint3& origin) {
    ShapeFrame frame;
    frame.origin = origin;
    frame.axisX = {1.0, 0.0, 0.0};
    frame.axisY = {0.0, 1.0, 0.0};
    frame.axisZ = {0.0, 0.0, 1.0};
    frame.degenerate = true;
    return frame;
}

// 2D cross product a.u b.v - a.v b.u.
double cross2(const ShapePoint2& a, const ShapePoint2& b) { return a[0] * b[1] - a[1] * b[0]; }

}  // namespace

ShapePoint3 leastParallelWorldAxis(const ShapePoint3& unit) {
    static constexpr std::array<ShapePoint3, 3> axes{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    std::size_t best = 0;
    double bestDot = std::abs(dot(unit, axes[0]));
    for (std::size_t index = 1; index < axes.size(); ++index) {
        const double value = std::abs(dot(unit, axes[index]));
        if (value < bestDot) {  // strictly smaller: ties keep the earlier axis
            bestDot = value;
            best = index;
        }
    }
    RASSERT(best < axes.size(), best, axes.size());
    return axes[best];
}

void canonicalizeAxisSign(ShapePoint3& vector) {
    std::size_t largest = 0;
    for (std::size_t index = 1; index < vector.size(); ++index) {
        if (std::abs(vector[index]) > std::abs(vector[largest])) {
            largest = index;
        }
    }
    if (vector[largest] < 0.0) {
        for (double& component : vector) {
            component = -component;
        }
    }
}

ShapeFrame fitShapeFrame(const std::vector<ShapePoint3>& points) {
    if (points.empty()) {
        return fallbackFrame({0.0, 0.0, 0.0});
    }
    const double count = static_cast<double>(points.size());
    ShapePoint3 origin{0.0, 0.0, 0.0};
    for (const ShapePoint3& point : points) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            origin[axis] += point[axis];
        }
    }
    for (double& component : origin) {
        component /= count;
    }

    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    double largestRadius = 0.0;
    for (const ShapePoint3& point : points) {
        const Eigen::Vector3d d(point[0] - origin[0], point[1] - origin[1], point[2] - origin[2]);
        covariance += d * d.transpose();
        largestRadius = std::max(largestRadius, d.norm());
    }
    covariance /= count;
    // Eigenvalues are variances (squared lengths), so the tolerance scales
    // with the squared extent; the floor keeps it positive at the origin.
    const double tau = std::max(largestRadius * largestRadius * 1e-12, 1e-24);

    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    if (solver.info() != Eigen::Success) {
        return fallbackFrame(origin);
    }
    const Eigen::Vector3d& values = solver.eigenvalues();  // ascending
    const Eigen::Matrix3d& vectors = solver.eigenvectors();
    if (!values.allFinite() || !vectors.allFinite() || values[2] <= tau) {
        return fallbackFrame(origin);
    }

    ShapeFrame frame;
    frame.origin = origin;
    frame.axisX = fromEigen(vectors.col(2));
    normalizeIfNonZero(frame.axisX);
    canonicalizeAxisSign(frame.axisX);

    if (values[1] <= tau) {
        // Collinear: any normal will do; build it from the world axis most
        // across the line so the frame is well conditioned and reproducible.
        frame.degenerate = true;
        const ShapePoint3 world = leastParallelWorldAxis(frame.axisX);
        const double along = dot(world, frame.axisX);
        frame.axisY = {world[0] - along * frame.axisX[0], world[1] - along * frame.axisX[1],
                       world[2] - along * frame.axisX[2]};
        normalizeIfNonZero(frame.axisY);
        canonicalizeAxisSign(frame.axisY);
    } else {
        ShapePoint3 normal = fromEigen(vectors.col(0));
        normalizeIfNonZero(normal);
        canonicalizeAxisSign(normal);
        frame.axisY = cross(normal, frame.axisX);
        normalizeIfNonZero(frame.axisY);
        canonicalizeAxisSign(frame.axisY);
    }
    frame.axisZ = cross(frame.axisX, frame.axisY);
    normalizeIfNonZero(frame.axisZ);

    if (!allFinite(frame.axisX) || !allFinite(frame.axisY) || !allFinite(frame.axisZ)) {
        return fallbackFrame(origin);
    }
    return frame;
}

double evenOddPolygonArea(const std::vector<ShapePoint2>& outline) {
    const std::size_t n = outline.size();
    if (n < 3) {
        return 0.0;
    }
    double largest = 0.0;
    for (const ShapePoint2& point : outline) {
        largest = std::max({largest, std::abs(point[0]), std::abs(point[1])});
    }
    const double eps = std::max(1e-12 * largest, 1e-12);

    const auto edgeVector = [&outline, n](std::size_t edge) -> ShapePoint2 {
        const ShapePoint2& from = outline[edge];
        const ShapePoint2& to = outline[(edge + 1) % n];
        return {to[0] - from[0], to[1] - from[1]};
    };

    // Every vertex and every self-crossing is an event height, so between
    // two consecutive events no edges cross and each horizontal slab is a
    // union of trapezoids whose width varies linearly: its middle width times
    // its height is exact.
    std::vector<double> heights;
    heights.reserve(n);
    for (const ShapePoint2& point : outline) {
        heights.push_back(point[1]);
    }
    for (std::size_t a = 0; a < n; ++a) {
        const ShapePoint2 da = edgeVector(a);
        for (std::size_t b = a + 2; b < n; ++b) {
            if (a == 0 && b == n - 1) {
                continue;  // neighbours through q_0
            }
            const ShapePoint2 db = edgeVector(b);
            const double c = cross2(da, db);
            if (std::abs(c) <= eps) {
                continue;
            }
            const ShapePoint2 w{outline[b][0] - outline[a][0], outline[b][1] - outline[a][1]};
            const double s = cross2(w, db) / c;
            const double t = cross2(w, da) / c;
            if (s >= -eps && s <= 1.0 + eps && t >= -eps && t <= 1.0 + eps) {
                const double height = outline[a][1] + std::clamp(s, 0.0, 1.0) * da[1];
                if (std::isfinite(height)) {
                    heights.push_back(height);
                }
            }
        }
    }

    std::sort(heights.begin(), heights.end());
    std::vector<double> kept;
    kept.reserve(heights.size());
    for (const double height : heights) {
        if (kept.empty() || height - kept.back() > eps) {
            kept.push_back(height);
        }
    }
    if (kept.size() < 2) {
        return 0.0;
    }

    double area = 0.0;
    std::vector<double> abscissae;
    abscissae.reserve(n);
    for (std::size_t slab = 0; slab + 1 < kept.size(); ++slab) {
        const double lower = kept[slab];
        const double upper = kept[slab + 1];
        const double h = upper - lower;
        if (!(h > eps)) {
            continue;
        }
        const double middle = (lower + upper) * 0.5;
        abscissae.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const ShapePoint2& from = outline[i];
            const ShapePoint2& to = outline[(i + 1) % n];
            if (!(std::abs(to[1] - from[1]) > eps)) {
                continue;
            }
            // Half-open in height, so an edge that ends where the next one
            // starts is counted once.
            if (std::min(from[1], to[1]) <= middle && middle < std::max(from[1], to[1])) {
                const double u = from[0] + (to[0] - from[0]) * (middle - from[1]) / (to[1] - from[1]);
                if (std::isfinite(u)) {
                    abscissae.push_back(u);
                }
            }
        }
        std::sort(abscissae.begin(), abscissae.end());
        double width = 0.0;
        for (std::size_t k = 0; k + 1 < abscissae.size(); k += 2) {
            width += std::max(abscissae[k + 1] - abscissae[k], 0.0);
        }
        if (!std::isfinite(width)) {
            continue;
        }
        area += width * h;
    }
    if (!std::isfinite(area) || !(area > 0.0)) {
        return 0.0;
    }
    return area;
}

ShapeMeasurement measureShape(const std::vector<ShapePoint3>& points, bool closed) {
    RASSERT(points.size() >= (closed ? 3U : 2U), points.size(), closed);
    RASSERT(std::all_of(points.cbegin(), points.cend(), [](const auto& point) {
        return std::all_of(
            point.cbegin(), point.cend(), [](const double value) { return std::isfinite(value); });
    }));

    ShapeMeasurement result;
    const ShapeFrame frame = fitShapeFrame(points);
    result.origin = frame.origin;
    result.axisX = frame.axisX;
    result.axisY = frame.axisY;
    result.axisZ = frame.axisZ;
    result.degenerateFrame = frame.degenerate;

    const std::size_t n = points.size();
    result.planarPoints.reserve(n);
    double sumSquaredDistance = 0.0;
    for (const ShapePoint3& point : points) {
        const ShapePoint3 d = difference(point, frame.origin);
        const double distance = dot(frame.axisZ, d);
        result.maxPlaneDistance = std::max(result.maxPlaneDistance, std::abs(distance));
        sumSquaredDistance += distance * distance;
        result.planarPoints.push_back({dot(frame.axisX, d), dot(frame.axisY, d)});
    }
    result.rmsPlaneDistance = std::sqrt(sumSquaredDistance / static_cast<double>(n));

    const std::size_t segmentCount = closed ? n : n - 1;
    result.segmentLengths.reserve(segmentCount);
    result.planarSegmentLengths.reserve(segmentCount);
    for (std::size_t i = 0; i < segmentCount; ++i) {
        const std::size_t j = (i + 1) % n;
        double spatial = length(difference(points[j], points[i]));
        double planar = std::hypot(result.planarPoints[j][0] - result.planarPoints[i][0],
                                   result.planarPoints[j][1] - result.planarPoints[i][1]);
        if (!std::isfinite(spatial)) {
            spatial = 0.0;
        }
        if (!std::isfinite(planar)) {
            planar = 0.0;
        }
        result.segmentLengths.push_back(spatial);
        result.planarSegmentLengths.push_back(planar);
        result.totalLength += spatial;
        result.planarTotalLength += planar;
    }

    if (closed) {
        result.area = evenOddPolygonArea(result.planarPoints);
        result.hasArea = true;
    }
    return result;
}

}  // namespace kestrivan::algorithms::markers
