#include "algorithms/sfm/camera_model.h"

#include <cmath>
#include <numbers>

namespace kestrivan::domain {
namespace {

using algorithms::sfm::CentralCameraProjection;
using algorithms::sfm::kMetashapeIntrinsicsCount;
using algorithms::sfm::MetashapeFrameCalibration;

struct DistortionModel {
    double intrinsics[kMetashapeIntrinsicsCount];

    explicit DistortionModel(const MetashapeFrameCalibration& c)
        : intrinsics{c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4} {}

    void distort(double x, double y, double& xd, double& yd) const {
        algorithms::sfm::distortNormalisedPoint(static_cast<const double*>(intrinsics), x, y, xd, yd);
    }
};

}  // namespace

bool undistortPixelIteratively(const MetashapeFrameCalibration& calibration,
                               double* outX,
                               double* outY,
                               const UndistortOptions& options,
                               double px,
                               double py) {
    if (outX == nullptr || outY == nullptr) {
        return false;
    }
    const double f = calibration.f;
    if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(f) || !(f > 0.0)) {
        return false;
    }
    const double fx = f + calibration.b1;
    if (!(std::abs(fx) >= 1e-12)) {
        return false;
    }
    // The distorted normalised point that the pixel shows: undo the principal
    // point (relative to the image centre), the skew and the two focal
    // lengths of the pixel mapping.
    const double yd = (py - static_cast<double>(calibration.height) / 2.0 - calibration.cy) / f;
    const double xd = (px - static_cast<double>(calibration.width) / 2.0 - calibration.cx - calibration.b2 * yd) / fx;

    const DistortionModel model(calibration);
    const double tolerance = options.tolerance;
    double x = xd;
    double y = yd;
    if (options.maxIterations > 0) {
        // Newton on distort(x, y) = (xd, yd), starting from the distorted
        // point itself, which is exact without distortion. The Jacobian comes
        // from forward differences: three model evaluations per update.
        constexpr double kStep = 1e-7;
        std::int32_t updates = 0;
        while (true) {
            double ex = 0.0;
            double ey = 0.0;
            model.distort(x, y, ex, ey);
            const double rx = xd - ex;
            const double ry = yd - ey;
            if (std::abs(rx) < tolerance && std::abs(ry) < tolerance) {
                if (!std::isfinite(x) || !std::isfinite(y)) {
                    return false;
                }
                *outX = x;
                *outY = y;
                return true;
            }
            double ax = 0.0;
            double ay = 0.0;
            double bx = 0.0;
            double by = 0.0;
            model.distort(x + kStep, y, ax, ay);
            model.distort(x, y + kStep, bx, by);
            const double j00 = (ax - ex) / kStep;
            const double j10 = (ay - ey) / kStep;
            const double j01 = (bx - ex) / kStep;
            const double j11 = (by - ey) / kStep;
            const double det = j00 * j11 - j10 * j01;
            if (std::abs(det) < 1e-15) {
                return false;
            }
            x += (j11 * rx - j01 * ry) / det;
            y += (j00 * ry - j10 * rx) / det;
            if (++updates >= options.maxIterations) {
                break;
            }
        }
    }
    // Out of updates: accept a point that is close, within a looser bound.
    double ex = 0.0;
    double ey = 0.0;
    model.distort(x, y, ex, ey);
    const double looseTolerance = 100.0 * tolerance;
    if (!(std::abs(xd - ex) < looseTolerance && std::abs(yd - ey) < looseTolerance) || !std::isfinite(x) ||
        !std::isfinite(y)) {
        return false;
    }
    *outX = x;
    *outY = y;
    return true;
}

bool cameraPixelToBearing(const MetashapeFrameCalibration& calibration,
                          double* bearing,
                          const UndistortOptions& options,
                          double px,
                          double py) {
    if (bearing == nullptr) {
        return false;
    }
    double x = 0.0;
    double y = 0.0;
    if (!undistortPixelIteratively(calibration, &x, &y, options, px, py)) {
        return false;
    }
    switch (calibration.projection) {
        case CentralCameraProjection::Frame: {
            const double length = 1.0 / std::sqrt(x * x + y * y + 1.0);
            bearing[0] = x * length;
            bearing[1] = y * length;
            bearing[2] = length;
            return std::isfinite(length);
        }
        case CentralCameraProjection::Equidistant:
        case CentralCameraProjection::Equisolid: {
            // The undistorted radius is the mapped angle rho; invert the
            // projection's rho(theta).
            const double r = std::hypot(x, y);
            if (!std::isfinite(r)) {
                return false;
            }
            double theta = r;
            if (calibration.projection == CentralCameraProjection::Equisolid) {
                if (!(r < 2.0)) {
                    return false;
                }
                theta = 2.0 * std::asin(r / 2.0);
            }
            if (!std::isfinite(theta) || theta >= std::numbers::pi) {
                return false;
            }
            if (theta == 0.0) {
                bearing[0] = 0.0;
                bearing[1] = 0.0;
                bearing[2] = 1.0;
                return true;
            }
            const double s = std::sin(theta) / r;
            bearing[0] = x * s;
            bearing[1] = y * s;
            bearing[2] = std::cos(theta);
            return std::isfinite(bearing[0]) && std::isfinite(bearing[1]) && std::isfinite(bearing[2]);
        }
    }
    return false;
}

}  // namespace kestrivan::domain
