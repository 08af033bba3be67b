#include "algorithms/sfm/pinhole_projection.h"

#include <algorithm>
#include <cmath>

#include "algorithms/sfm/camera_model.h"

namespace kestrivan::algorithms::sfm {
namespace {

bool intrinsicsUsable(const PinholeIntrinsics& in) {
    return std::isfinite(in.f) && in.f > 0.0 && std::isfinite(in.cx) && std::isfinite(in.cy) &&
           std::isfinite(in.k1) && std::isfinite(in.k2);
}

double radialFactor(const PinholeIntrinsics& in, double r2) { return 1.0 + in.k1 * r2 + in.k2 * r2 * r2; }

}  // namespace

bool projectPinholePoint(const PinholeIntrinsics& intrinsics, double x, double y, double* u, double* v) {
    if (u == nullptr || v == nullptr || !intrinsicsUsable(intrinsics) || !std::isfinite(x) || !std::isfinite(y)) {
        return false;
    }
    // The frame-camera model with every other term at zero, so that pinhole
    // and frame pixels agree exactly. The zero terms still take part: where
    // r^6 or r^8 overflows the pixel is not finite and the call fails.
    const double parameters[kMetashapeIntrinsicsCount] = {
        intrinsics.f, intrinsics.cx, intrinsics.cy, 0.0, 0.0, intrinsics.k1, intrinsics.k2, 0.0, 0.0, 0.0, 0.0, 0.0,
        0.0};
    applyCameraDistortion(static_cast<const double*>(parameters), x, y, *u, *v);
    return std::isfinite(*u) && std::isfinite(*v);
}

bool unprojectPinholePixel(const PinholeIntrinsics& intrinsics, double u, double v, double* x, double* y) {
    if (x == nullptr || y == nullptr || !intrinsicsUsable(intrinsics) || !std::isfinite(u) || !std::isfinite(v)) {
        return false;
    }
    constexpr int kMaximumUpdates = 30;
    constexpr double kTinyFactor = 1e-12;
    const double xd = (u - intrinsics.cx) / intrinsics.f;
    const double yd = (v - intrinsics.cy) / intrinsics.f;
    // Fixed point of (x, y) = (xd, yd) / d(r): exact after one update without
    // distortion, contracting for the mild radial terms of real lenses.
    double currentX = xd;
    double currentY = yd;
    double nextX = xd;
    double nextY = yd;
    for (int update = 0; update < kMaximumUpdates; ++update) {
        const double d = radialFactor(intrinsics, currentX * currentX + currentY * currentY);
        if (!std::isfinite(d) || std::abs(d) < kTinyFactor) {
            return false;
        }
        nextX = xd / d;
        nextY = yd / d;
        if (!std::isfinite(nextX) || !std::isfinite(nextY)) {
            return false;
        }
        if (std::abs(nextY - currentY) + std::abs(nextX - currentX) < 1e-14) {
            break;
        }
        currentX = nextX;
        currentY = nextY;
    }
    // Whether or not the step criterion was met, accept only a point on the
    // rising part of r d(r) (slope 1 + 3 k1 r^2 + 5 k2 r^4 > 0) that
    // reproduces the distorted point.
    const double r2 = nextX * nextX + nextY * nextY;
    const double d = radialFactor(intrinsics, r2);
    const double slope = 1.0 + 3.0 * intrinsics.k1 * r2 + 5.0 * intrinsics.k2 * r2 * r2;
    if (!std::isfinite(d) || !std::isfinite(slope) || std::abs(d) < kTinyFactor || slope <= kTinyFactor) {
        return false;
    }
    const double residual = std::hypot(d * nextX - xd, d * nextY - yd);
    const double tolerance = 1e-10 * std::max(1.0, std::hypot(xd, yd));
    if (!std::isfinite(residual) || residual > tolerance) {
        return false;
    }
    *x = nextX;
    *y = nextY;
    return true;
}

}  // namespace kestrivan::algorithms::sfm
