#pragma once

// Staged bundle adjustment: the pose parameter blocks of its problems.

#include <array>
#include <span>

#include "algorithms/sfm/registered_camera.h"

namespace kestrivan::algorithms::sfm {

// The pose block of one camera and its depth row.
//
// A block holds one of two conventions, chosen by an int `convention`:
// - 1: camera-to-world, the camera's own quaternion (normalised) and centre
//   C, as the frame-camera reprojection factors read it;
// - any other value: world-to-camera, the conjugate quaternion
//   (w, -x, -y, -z) and t = -R^T C, so that camera coordinates are
//   R(conj q) X + t, as the pinhole reprojection factor reads it.
// The depth row (r1, r2, r3, d) is the third column r of R and d = -(r . C):
// r . X + d is the depth of world point X in front of the camera, whatever
// the block's convention.
struct BaPoseBlock {
    std::array<double, 7> values{};
    std::array<double, 4> depth_row{};
};

// The block of `camera` in `convention`. The camera's quaternion must have a
// finite norm above 1e-12 and within 1e-2 of 1 (runtime checks); it is
// normalised before use.
BaPoseBlock registeredCameraToBaPose(const RegisteredCamera& camera, int convention);

// The camera-to-world pose (unit quaternion, centre) of block `parameters`
// in `convention`. At least 7 values and a finite quaternion norm above
// 1e-12 are required (runtime checks); the quaternion is normalised, with no
// test of how close to unit length it was, since the solver may have moved
// it off the unit sphere.
std::array<double, 7> baPoseToRegisteredCamera(std::span<const double> parameters, int convention);

}  // namespace kestrivan::algorithms::sfm
