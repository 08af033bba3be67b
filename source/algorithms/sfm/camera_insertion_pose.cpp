#include "algorithms/sfm/camera_insertion_pose.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "algorithms/sfm/camera_insertion_projection.h"
#include "algorithms/sfm/camera_model.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

InsertionQuaternion quaternionOf(const InsertionPose& pose) {
    return {pose[0], pose[1], pose[2], pose[3]};
}

// Hamilton product a (x) b.
InsertionQuaternion hamiltonProduct(const InsertionQuaternion& a, const InsertionQuaternion& b) {
    return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
            a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
            a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
            a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

// R^T (x - c).
InsertionVec3 toCamera(const InsertionMat3& r, const InsertionVec3& x, const InsertionVec3& c) {
    const double dx = x[0] - c[0];
    const double dy = x[1] - c[1];
    const double dz = x[2] - c[2];
    return {r[0] * dx + r[3] * dy + r[6] * dz, r[1] * dx + r[4] * dy + r[7] * dz,
            r[2] * dx + r[5] * dy + r[8] * dz};
}

}  // namespace

MetashapeFrameCalibration withCentredPrincipalPoint(const MetashapeFrameCalibration& corner_referenced) {
    MetashapeFrameCalibration c = corner_referenced;
    c.cx = corner_referenced.cx - static_cast<double>(corner_referenced.width) / 2.0;
    c.cy = corner_referenced.cy - static_cast<double>(corner_referenced.height) / 2.0;
    return c;
}

MetashapeFrameCalibration withCornerPrincipalPoint(const MetashapeFrameCalibration& centre_referenced) {
    MetashapeFrameCalibration c = centre_referenced;
    c.cx = centre_referenced.cx + static_cast<double>(centre_referenced.width) / 2.0;
    c.cy = centre_referenced.cy + static_cast<double>(centre_referenced.height) / 2.0;
    return c;
}

InsertionMat3 quaternionToRotation(const InsertionQuaternion& q) {
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    RASSERT(std::isfinite(norm) && norm > 1e-12, norm);
    const double w = q[0] / norm;
    const double x = q[1] / norm;
    const double y = q[2] / norm;
    const double z = q[3] / norm;
    return {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
            2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
            2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
}

InsertionQuaternion rotationToQuaternion(const InsertionMat3& r) {
    const double r00 = r[0];
    const double r01 = r[1];
    const double r02 = r[2];
    const double r10 = r[3];
    const double r11 = r[4];
    const double r12 = r[5];
    const double r20 = r[6];
    const double r21 = r[7];
    const double r22 = r[8];
    const double trace = r00 + r11 + r22;
    InsertionQuaternion q{};
    if (trace > 0.0) {
        const double s = 2.0 * std::sqrt(trace + 1.0);
        q = {s / 4.0, (r21 - r12) / s, (r02 - r20) / s, (r10 - r01) / s};
    } else if (r00 > r11 && r00 > r22) {
        const double s = 2.0 * std::sqrt(1.0 + r00 - r11 - r22);
        q = {(r21 - r12) / s, s / 4.0, (r01 + r10) / s, (r02 + r20) / s};
    } else if (r11 > r22) {
        const double s = 2.0 * std::sqrt(1.0 + r11 - r00 - r22);
        q = {(r02 - r20) / s, (r01 + r10) / s, s / 4.0, (r12 + r21) / s};
    } else {
        const double s = 2.0 * std::sqrt(1.0 + r22 - r00 - r11);
        q = {(r10 - r01) / s, (r02 + r20) / s, (r12 + r21) / s, s / 4.0};
    }
    const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    RASSERT(std::isfinite(length) && length > 1e-12, length);
    const double sign = q[0] < 0.0 ? -1.0 : 1.0;
    for (double& value : q) {
        value = sign * value / length;
    }
    return q;
}

InsertionPose perturbPose(const InsertionPose& pose, int dimension, double step, double translation_scale) {
    RASSERT(dimension >= 0 && dimension < 6, dimension);
    InsertionPose result = pose;
    if (dimension >= 3) {
        result[static_cast<std::size_t>(4 + dimension - 3)] += step * translation_scale;
        return result;
    }
    InsertionQuaternion turn{std::cos(step / 2.0), 0.0, 0.0, 0.0};
    turn[static_cast<std::size_t>(1 + dimension)] = std::sin(step / 2.0);
    const InsertionQuaternion q = hamiltonProduct(quaternionOf(pose), turn);
    for (std::size_t i = 0; i < 4; ++i) {
        result[i] = q[i];
    }
    return result;
}

InsertionProjectionMatrix poseProjectionMatrix(const InsertionPose& pose) {
    const InsertionMat3 r = quaternionToRotation(quaternionOf(pose));
    const InsertionVec3 c{pose[4], pose[5], pose[6]};
    InsertionProjectionMatrix m{};
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t column = 0; column < 3; ++column) {
            m[row * 3 + column] = r[column * 3 + row];
        }
    }
    for (std::size_t row = 0; row < 3; ++row) {
        m[9 + row] = -(m[row * 3] * c[0] + m[row * 3 + 1] * c[1] + m[row * 3 + 2] * c[2]);
    }
    return m;
}

NormalizedVec3 worldBearingDirection(const InsertionPose& pose, const InsertionVec3& camera_vector) {
    return normalizedOrZero(multiply3x3Vector(quaternionToRotation(quaternionOf(pose)), camera_vector));
}

bool computeObservationResidual(const InsertionPose& pose,
                                const InsertionVec3& point,
                                const MetashapeFrameCalibration& calibration,
                                const std::array<double, 2>& observed,
                                std::array<double, 2>* residual,
                                bool* behind) {
    *behind = false;
    const bool frame = calibration.projection == CentralCameraProjection::Frame;
    const InsertionVec3 p =
        toCamera(quaternionToRotation(quaternionOf(pose)), point, InsertionVec3{pose[4], pose[5], pose[6]});
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) {
        if (frame && std::isfinite(p[2]) && p[2] <= 1e-10) {
            *behind = true;
        }
        return false;
    }
    if (!std::isfinite(p[2])) {
        return false;
    }
    if (frame && p[2] <= 1e-10) {
        *behind = true;
        return false;
    }
    // The corner-referenced principal point with a 0 x 0 image gives the same
    // pixel as the centred one with the real size.
    const double intrinsics[kMetashapeIntrinsicsCount] = {
        calibration.f,  calibration.cx, calibration.cy, calibration.b1, calibration.b2,
        calibration.k1, calibration.k2, calibration.k3, calibration.k4, calibration.p1,
        calibration.p2, calibration.p3, calibration.p4};
    const double homogeneous[4] = {point[0], point[1], point[2], 1.0};
    double u = 0.0;
    double v = 0.0;
    if (!projectHomogeneousPointFrameCamera(static_cast<int>(calibration.projection), pose.data(), homogeneous,
                                            intrinsics, &u, &v, 0.0, 0.0, false)) {
        return false;
    }
    if (!std::isfinite(u) || !std::isfinite(v)) {
        return false;
    }
    (*residual)[0] = u - observed[0];
    (*residual)[1] = v - observed[1];
    return true;
}

ObservationReprojection observationReprojectionError(const InsertionPose& pose,
                                                     const InsertionVec3& point,
                                                     const MetashapeFrameCalibration& calibration,
                                                     const std::array<double, 2>& observed) {
    std::array<double, 2> residual{};
    bool behind = false;
    if (computeObservationResidual(pose, point, calibration, observed, &residual, &behind)) {
        return {true, false, std::hypot(residual[0], residual[1])};
    }
    return {false, behind, -1.0};
}

bool observationDirections(const MetashapeFrameCalibration& calibration,
                           const std::array<double, 2>& pixel,
                           std::array<double, 2>* normalized,
                           std::array<double, 3>* unit_bearing) {
    const MetashapeFrameCalibration model = withCentredPrincipalPoint(calibration);
    const domain::UndistortOptions options{50, 1e-10};
    std::array<double, 3> bearing{};
    if (!domain::cameraPixelToBearing(model, bearing.data(), options, pixel[0], pixel[1])) {
        return false;
    }
    if (!std::isfinite(bearing[0]) || !std::isfinite(bearing[1]) || !std::isfinite(bearing[2])) {
        return false;
    }
    *unit_bearing = bearing;
    if (calibration.projection != CentralCameraProjection::Frame) {
        double x = 0.0;
        double y = 0.0;
        if (!domain::undistortPixelIteratively(model, &x, &y, options, pixel[0], pixel[1])) {
            return false;
        }
        *normalized = {x, y};
        return true;
    }
    RASSERT((*unit_bearing)[2] > 1e-12, (*unit_bearing)[2], pixel[0], pixel[1]);
    *normalized = {bearing[0] / bearing[2], bearing[1] / bearing[2]};
    return true;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return -1.0;
    }
    std::sort(values.begin(), values.end());
    const double scaled = static_cast<double>(values.size() - 1U) * p;
    // Fractions below 0 or NaN have no index; they fail the check like a
    // fraction above 1 does.
    const std::size_t index = scaled >= 0.0 && scaled < static_cast<double>(std::numeric_limits<std::size_t>::max())
                                  ? static_cast<std::size_t>(scaled)
                                  : values.size();
    RASSERT(index < values.size(), index, values.size());
    return values[index];
}

}  // namespace kestrivan::algorithms::sfm
