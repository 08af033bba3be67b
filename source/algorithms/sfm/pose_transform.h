#pragma once

// The world-to-camera transform of a pose in the SfM convention (quaternion
// (w, x, y, z) of the camera-to-world rotation R, then the centre C):
// camera coordinates of X are R^T X + t with t = -R^T C.

#include <array>

namespace kestrivan::algorithms::sfm {

// Fills `out` with R(q)^T row by row (nine values), then t = -R(q)^T C. The
// quaternion is used as given, not normalised: a quaternion that is not of
// unit length scales as well as rotates.
inline void worldToCameraTransform(const double* pose, double* out) noexcept {
    const double w = pose[0];
    const double x = pose[1];
    const double y = pose[2];
    const double z = pose[3];
    // Rows of R(q)^T.
    out[0] = 1.0 - 2.0 * (y * y + z * z);
    out[1] = 2.0 * (x * y + w * z);
    out[2] = 2.0 * (x * z - w * y);
    out[3] = 2.0 * (x * y - w * z);
    out[4] = 1.0 - 2.0 * (x * x + z * z);
    out[5] = 2.0 * (y * z + w * x);
    out[6] = 2.0 * (x * z + w * y);
    out[7] = 2.0 * (y * z - w * x);
    out[8] = 1.0 - 2.0 * (x * x + y * y);
    for (int row = 0; row < 3; ++row) {
        out[9 + row] = -(out[row * 3] * pose[4] + out[row * 3 + 1] * pose[5] + out[row * 3 + 2] * pose[6]);
    }
}

}  // namespace kestrivan::algorithms::sfm
