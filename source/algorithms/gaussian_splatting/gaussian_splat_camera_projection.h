#pragma once

// Double-precision camera helpers on the host: how far off axis a camera's
// used image area reaches, and the projection of a camera-space point with
// its exact derivative, following the renderers' camera models.

#include <Eigen/Core>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"

namespace kestrivan::algorithms::gaussian_splatting {

struct CameraPointProjection {
    bool valid = false;
    Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
    // d(u, v) / d(x, y, z), stored column by column.
    Eigen::Matrix<double, 2, 3> jacobian = Eigen::Matrix<double, 2, 3>::Zero();
};

// Normalised radius (angle in radians for the equisolid model) of the
// farthest used image point: the image corners, or the consumed circle
// shifted by the offset between image centre and principal point.
double cameraMaximumAngularRadius(const GaussianSplatCamera& camera);

// Never throws; every unusable case comes back with valid = false (other
// fields then hold whatever was computed before the failing test).
CameraPointProjection projectCameraPointWithJacobian(const GaussianSplatCamera& camera,
                                                     const Eigen::Vector3d& point);

} // namespace kestrivan::algorithms::gaussian_splatting
