#include "algorithms/sfm/staged_ba.h"

#include <cmath>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr int kCameraToWorldConvention = 1;

// R(q) of a unit quaternion (w, x, y, z), row-major.
std::array<double, 9> rotationOfUnitQuaternion(double w, double x, double y, double z) {
    return {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
            2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
            2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
}

double quaternionNorm(double w, double x, double y, double z) { return std::sqrt(w * w + x * x + y * y + z * z); }

}  // namespace

BaPoseBlock registeredCameraToBaPose(const RegisteredCamera& camera, int convention) {
    const std::array<double, 7>& pose = camera.pose;
    const double input_norm = quaternionNorm(pose[0], pose[1], pose[2], pose[3]);
    RASSERT(std::isfinite(input_norm) && input_norm > 1e-12, camera.image_id, input_norm);
    // Poses arrive unit length up to rounding and earlier solves; a norm far
    // from 1 means a corrupted pose, not one to renormalise silently.
    RASSERT(std::abs(input_norm - 1.0) <= 1e-2, camera.image_id, input_norm);
    const double w = pose[0] / input_norm;
    const double x = pose[1] / input_norm;
    const double y = pose[2] / input_norm;
    const double z = pose[3] / input_norm;
    const double cx = pose[4];
    const double cy = pose[5];
    const double cz = pose[6];
    const std::array<double, 9> r = rotationOfUnitQuaternion(w, x, y, z);

    BaPoseBlock block;
    // The optical axis is the third camera axis, the third column of R.
    block.depth_row = {r[2], r[5], r[8], -(r[2] * cx + r[5] * cy + r[8] * cz)};
    if (convention == kCameraToWorldConvention) {
        block.values = {w, x, y, z, cx, cy, cz};
    } else {
        // t = -R^T C.
        block.values = {w,
                        -x,
                        -y,
                        -z,
                        -(r[0] * cx + r[3] * cy + r[6] * cz),
                        -(r[1] * cx + r[4] * cy + r[7] * cz),
                        -(r[2] * cx + r[5] * cy + r[8] * cz)};
    }
    return block;
}

std::array<double, 7> baPoseToRegisteredCamera(std::span<const double> parameters, int convention) {
    RASSERT(parameters.size() >= 7U, parameters.size());
    const double input_norm = quaternionNorm(parameters[0], parameters[1], parameters[2], parameters[3]);
    RASSERT(std::isfinite(input_norm) && input_norm > 1e-12, input_norm);
    const double w = parameters[0] / input_norm;
    const double x = parameters[1] / input_norm;
    const double y = parameters[2] / input_norm;
    const double z = parameters[3] / input_norm;
    if (convention == kCameraToWorldConvention) {
        return {w, x, y, z, parameters[4], parameters[5], parameters[6]};
    }
    // The block holds conj(q) and t = -R^T C, so q = conj(block quaternion)
    // and C = -R t.
    const std::array<double, 9> r = rotationOfUnitQuaternion(w, -x, -y, -z);
    const double tx = parameters[4];
    const double ty = parameters[5];
    const double tz = parameters[6];
    return {w,
            -x,
            -y,
            -z,
            -(r[0] * tx + r[1] * ty + r[2] * tz),
            -(r[3] * tx + r[4] * ty + r[5] * tz),
            -(r[6] * tx + r[7] * ty + r[8] * tz)};
}

}  // namespace kestrivan::algorithms::sfm
