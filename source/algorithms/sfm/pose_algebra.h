#pragma once

// The small quaternion pose algebra that rig code shares, and the finiteness
// predicates of poses.
//
// Quaternions are (w, x, y, z). A pose is seven doubles: the unit quaternion
// q of the rotation from the pose's own frame into its parent frame, then
// the origin c of the pose's frame in the parent frame; a point X of the own
// frame lies at R(q) X + c in the parent. For a registered camera the parent
// is the world; for a rig role it is the frame of the rig's reference camera.

#include <array>

namespace kestrivan::algorithms::sfm {

// True when no component is infinite or NaN.
bool finiteQuaternion(const std::array<double, 4>& q) noexcept;
bool finiteVec3(const std::array<double, 3>& v) noexcept;

// q / |q|. A zero, infinite or NaN norm breaks the caller's invariant.
std::array<double, 4> normalizedQuaternion(const std::array<double, 4>& q);

// The normalised Hamilton product a b (rotate by b first, then by a).
std::array<double, 4> multiplyQuaternions(const std::array<double, 4>& a, const std::array<double, 4>& b);

// R(n(q)) v.
std::array<double, 3> rotateVector(const std::array<double, 4>& q, const std::array<double, 3>& v);

// The angle in degrees, in [0, 180], of the rotation between a and b; q and
// -q are the same rotation.
double rotationDistanceDegrees(const std::array<double, 4>& a, const std::array<double, 4>& b);

// a o b: b is expressed in a's frame; the result is b in a's parent frame.
std::array<double, 7> composePose(const std::array<double, 7>& a, const std::array<double, 7>& b);

// a o b^-1: a is a camera's pose in some parent frame and b the same
// camera's pose in a frame F; the result is F's pose in the parent frame, so
// that composePose(result, b) gives a back.
std::array<double, 7> composePoseWithInverse(const std::array<double, 7>& a, const std::array<double, 7>& b);

}  // namespace kestrivan::algorithms::sfm
