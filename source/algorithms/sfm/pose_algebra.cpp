#include "algorithms/sfm/pose_algebra.h"

#include <algorithm>
#include <cmath>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kPi = 3.141592653589793;

std::array<double, 4> quaternionPart(const std::array<double, 7>& pose) {
    return {pose[0], pose[1], pose[2], pose[3]};
}

std::array<double, 3> centrePart(const std::array<double, 7>& pose) { return {pose[4], pose[5], pose[6]}; }

std::array<double, 7> makePose(const std::array<double, 4>& q, const std::array<double, 3>& c) {
    return {q[0], q[1], q[2], q[3], c[0], c[1], c[2]};
}

}  // namespace

bool finiteQuaternion(const std::array<double, 4>& q) noexcept {
    return std::all_of(q.begin(), q.end(), [](double value) { return std::isfinite(value); });
}

bool finiteVec3(const std::array<double, 3>& v) noexcept {
    return std::all_of(v.begin(), v.end(), [](double value) { return std::isfinite(value); });
}

std::array<double, 4> normalizedQuaternion(const std::array<double, 4>& q) {
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    RASSERT(std::isfinite(norm) && norm > 0.0, norm);
    return {q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm};
}

std::array<double, 4> multiplyQuaternions(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const std::array<double, 4> product{
        a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
        a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
        a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
        a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0],
    };
    // Renormalising keeps long chains of products on the unit sphere.
    return normalizedQuaternion(product);
}

std::array<double, 3> rotateVector(const std::array<double, 4>& q, const std::array<double, 3>& v) {
    const std::array<double, 4> n = normalizedQuaternion(q);
    const double w = n[0];
    const double x = n[1];
    const double y = n[2];
    const double z = n[3];
    const double r00 = 1.0 - 2.0 * (y * y + z * z);
    const double r01 = 2.0 * (x * y - w * z);
    const double r02 = 2.0 * (x * z + w * y);
    const double r10 = 2.0 * (x * y + w * z);
    const double r11 = 1.0 - 2.0 * (x * x + z * z);
    const double r12 = 2.0 * (y * z - w * x);
    const double r20 = 2.0 * (x * z - w * y);
    const double r21 = 2.0 * (y * z + w * x);
    const double r22 = 1.0 - 2.0 * (x * x + y * y);
    return {r00 * v[0] + r01 * v[1] + r02 * v[2], r10 * v[0] + r11 * v[1] + r12 * v[2],
            r20 * v[0] + r21 * v[1] + r22 * v[2]};
}

double rotationDistanceDegrees(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const std::array<double, 4> na = normalizedQuaternion(a);
    const std::array<double, 4> nb = normalizedQuaternion(b);
    // |<a, b>| = cos(theta / 2) for unit quaternions; the absolute value makes
    // q and -q coincide, the clamp absorbs rounding above 1.
    const double d = std::abs(na[0] * nb[0] + na[1] * nb[1] + na[2] * nb[2] + na[3] * nb[3]);
    return 2.0 * std::acos(std::min(1.0, d)) * 180.0 / kPi;
}

std::array<double, 7> composePose(const std::array<double, 7>& a, const std::array<double, 7>& b) {
    const std::array<double, 4> qa = normalizedQuaternion(quaternionPart(a));
    const std::array<double, 4> q = multiplyQuaternions(qa, quaternionPart(b));
    const std::array<double, 3> rotated = rotateVector(quaternionPart(a), centrePart(b));
    return makePose(q, {a[4] + rotated[0], a[5] + rotated[1], a[6] + rotated[2]});
}

std::array<double, 7> composePoseWithInverse(const std::array<double, 7>& a, const std::array<double, 7>& b) {
    // With F's pose (qf, cf): a = (qf qb, cf + R(qf) cb), so qf = qa conj(qb)
    // and cf = ca - R(qf) cb.
    const std::array<double, 4> qa = normalizedQuaternion(quaternionPart(a));
    const std::array<double, 4> conj_b{b[0], -b[1], -b[2], -b[3]};
    const std::array<double, 4> q = multiplyQuaternions(qa, conj_b);
    const std::array<double, 3> rotated = rotateVector(q, centrePart(b));
    return makePose(q, {a[4] - rotated[0], a[5] - rotated[1], a[6] - rotated[2]});
}

}  // namespace kestrivan::algorithms::sfm
