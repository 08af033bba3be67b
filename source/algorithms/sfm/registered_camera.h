#pragma once

// A camera registered in a reconstruction and the one pose convention of the
// structure-from-motion code.

#include <array>
#include <cstdint>

namespace kestrivan::algorithms::sfm {

// `pose` is camera-to-world: the unit quaternion (w, x, y, z) of the rotation
// R that turns camera axes into world axes, then the camera centre C in world
// coordinates. A world point X has camera coordinates R^T (X - C); the
// world-to-camera matrix is [R^T | -R^T C].
struct RegisteredCamera {
    std::int32_t image_id = 0;
    std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
};

}  // namespace kestrivan::algorithms::sfm
