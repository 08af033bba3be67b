#pragma once

// Projection of a homogeneous world point into the pixels of a posed camera
// with a 13-parameter frame calibration: the one projection inside camera
// insertion's residuals and checks. Written once, generic over the scalar
// type, so that bundle adjustment residuals on dual numbers run the very same
// arithmetic as the double callers.

#include <cstddef>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

// `pose`: quaternion (w, x, y, z) of the camera-to-world rotation R, then the
// centre C; the quaternion is used as given (not normalised), so a non-unit
// quaternion also scales. `point`: (X, Y, Z, W), the Euclidean point being
// (X, Y, Z) / W; W = 0 gives non-finite camera coordinates, which the camera
// model does not reject, so callers that need a finite pixel test it.
// `intrinsics`: f, cx, cy, b1 .. p4 with the principal point relative to the
// image centre; callers whose principal point is measured from the top-left
// corner pass width = height = 0. `projection` is a CentralCameraProjection
// value; any other value fails. Returns the camera model's verdict with the
// pixel written to (*u, *v).
template <typename T>
inline bool projectHomogeneousPointFrameCamera(int projection,
                                               const T* pose,
                                               const T* point,
                                               const T* intrinsics,
                                               T* u,
                                               T* v,
                                               double width,
                                               double height,
                                               bool allow_negative_depth) {
    const T& qw = pose[0];
    const T& qx = pose[1];
    const T& qy = pose[2];
    const T& qz = pose[3];
    const T s = T(1.0) / point[3];
    const T dx = point[0] * s - pose[4];
    const T dy = point[1] * s - pose[5];
    const T dz = point[2] * s - pose[6];
    // Rows of R(q)^T.
    const T x = (T(1.0) - T(2.0) * (qy * qy + qz * qz)) * dx + T(2.0) * (qx * qy + qw * qz) * dy +
                T(2.0) * (qx * qz - qw * qy) * dz;
    const T y = T(2.0) * (qx * qy - qw * qz) * dx + (T(1.0) - T(2.0) * (qx * qx + qz * qz)) * dy +
                T(2.0) * (qy * qz + qw * qx) * dz;
    const T z = T(2.0) * (qx * qz + qw * qy) * dx + T(2.0) * (qy * qz - qw * qx) * dy +
                (T(1.0) - T(2.0) * (qx * qx + qy * qy)) * dz;
    const T w(width);
    const T h(height);
    return projectPointWithCameraModel(static_cast<CentralCameraProjection>(projection), x, y, z, intrinsics, w, h,
                                       *u, *v, allow_negative_depth);
}

}  // namespace kestrivan::algorithms::sfm
