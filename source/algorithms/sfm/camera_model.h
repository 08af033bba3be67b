#pragma once

// The camera model shared by alignment, bundle adjustment, triangulation,
// validation and the 3D view: the three central projections (frame, and the
// equidistant and equisolid fisheyes) and the 13-parameter frame-camera
// distortion, forward (camera point to pixel) and backward (pixel to
// normalised coordinates and to a bearing).
//
// Camera frame: x right, y down the image, z along the optical axis. Pixel
// coordinates are continuous with the origin at the image's top-left corner;
// the image covers 0..width by 0..height.
//
// The 13 intrinsics are always, in this order:
//   f, cx, cy, b1, b2, k1, k2, k3, k4, p1, p2, p3, p4
// f is the focal length in pixels, f + b1 the horizontal one (affinity), b2
// the skew; (cx, cy) the principal point's offset from the image centre;
// k1..k4 radial terms of r^2..r^8; p1, p2 tangential terms, scaled by
// 1 + p3 r^2 + p4 r^4.
//
// The forward model is written once, generic over the scalar type, so that
// bundle adjustment can run it on forward-mode dual numbers and get the very
// same arithmetic as the double callers. The order and grouping of every
// operation is fixed: double results agree bit for bit wherever the model is
// evaluated.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

inline constexpr std::size_t kMetashapeIntrinsicsCount = 13;
static_assert(std::tuple_size_v<IntrinsicsFreeMask> == kMetashapeIntrinsicsCount);

// Indices into the 13 intrinsics.
namespace intrinsic {
inline constexpr std::size_t kF = 0;
inline constexpr std::size_t kCx = 1;
inline constexpr std::size_t kCy = 2;
inline constexpr std::size_t kB1 = 3;
inline constexpr std::size_t kB2 = 4;
inline constexpr std::size_t kK1 = 5;
inline constexpr std::size_t kK2 = 6;
inline constexpr std::size_t kK3 = 7;
inline constexpr std::size_t kK4 = 8;
inline constexpr std::size_t kP1 = 9;
inline constexpr std::size_t kP2 = 10;
inline constexpr std::size_t kP3 = 11;
inline constexpr std::size_t kP4 = 12;
}  // namespace intrinsic

// Lens distortion on the normalised image plane: (x, y) undistorted to
// (xd, yd) distorted. With r2 = x^2 + y^2:
//   R  = 1 + k1 r2 + k2 r2^2 + k3 r2^3 + k4 r2^4
//   T  = 1 + p3 r2 + p4 r2^2
//   xd = R x + (p1 (r2 + 2x^2) + 2 p2 x y) T
//   yd = R y + (p2 (r2 + 2y^2) + 2 p1 x y) T
// Only the distortion terms of `intrinsics` are read.
template <typename T>
inline void distortNormalisedPoint(const T* intrinsics, const T& x, const T& y, T& xd, T& yd) {
    const T& k1 = intrinsics[intrinsic::kK1];
    const T& k2 = intrinsics[intrinsic::kK2];
    const T& k3 = intrinsics[intrinsic::kK3];
    const T& k4 = intrinsics[intrinsic::kK4];
    const T& p1 = intrinsics[intrinsic::kP1];
    const T& p2 = intrinsics[intrinsic::kP2];
    const T& p3 = intrinsics[intrinsic::kP3];
    const T& p4 = intrinsics[intrinsic::kP4];
    const T r2 = x * x + y * y;
    const T r4 = r2 * r2;
    T radial = k1 * r2 + T(1.0);
    radial += k2 * r4;
    radial += (r2 * r4) * k3;
    radial += (r4 * r4) * k4;
    T tangentialScale = p3 * r2 + T(1.0);
    tangentialScale += p4 * r4;
    const T dx = ((p2 + p2) * x * y + p1 * ((x + x) * x + r2)) * tangentialScale;
    const T dy = (p2 * ((y + y) * y + r2) + (p1 + p1) * x * y) * tangentialScale;
    xd = dx + radial * x;
    yd = radial * y + dy;
}

// Normalised point (x, y) to pixel (u, v): distortion, then
//   u = xd (f + b1) + cx + b2 yd,   v = yd f + cy
// where cx, cy of `parameters` are already pixel positions from the origin
// (the projection below shifts them by half the image). Always true: every
// rejection belongs to the projection. Non-finite input gives non-finite
// pixels; callers that need finite pixels test them.
template <typename T>
inline bool applyCameraDistortion(const T* parameters, const T& x, const T& y, T& u, T& v) {
    T xd;
    T yd;
    distortNormalisedPoint(parameters, x, y, xd, yd);
    const T& f = parameters[intrinsic::kF];
    u = (xd * (f + parameters[intrinsic::kB1]) + parameters[intrinsic::kCx]) + parameters[intrinsic::kB2] * yd;
    v = yd * f + parameters[intrinsic::kCy];
    return true;
}

// Camera point (x, y, z) to pixel (u, v) under `projection`, with the 13
// `intrinsics` (principal point relative to the image centre) and the image
// size. False when the point has no image position:
// - Frame: depth z <= 0 (with allowNegativeDepth only z == 0; a point behind
//   the camera then images mirrored through the principal point), or a
//   normalised radius beyond 2 (x^2 + y^2 > 4 after the division by z, about
//   63.4 degrees off axis). A radius rejection writes u = v = 0.
// - Equidistant (rho = theta) and Equisolid (rho = 2 sin(theta / 2)), with
//   theta = atan2(r, z) the angle off the optical axis: every direction maps,
//   beside and behind the camera included, except the optical axis at or
//   behind the centre. allowNegativeDepth is not consulted.
// - Any other projection value.
// Non-finite input is not rejected; a true result may carry non-finite
// pixels.
template <typename T>
inline bool projectPointWithCameraModel(CentralCameraProjection projection,
                                        const T& x,
                                        const T& y,
                                        const T& z,
                                        const T* intrinsics,
                                        const T& width,
                                        const T& height,
                                        T& u,
                                        T& v,
                                        bool allowNegativeDepth) {
    using std::atan2;
    using std::sin;
    using std::sqrt;
    T xn;
    T yn;
    switch (projection) {
        case CentralCameraProjection::Frame: {
            if (allowNegativeDepth ? z == T(0.0) : z <= T(0.0)) {
                return false;
            }
            xn = x / z;
            yn = y / z;
            if (xn * xn + yn * yn > T(4.0)) {
                u = T(0.0);
                v = T(0.0);
                return false;
            }
            break;
        }
        case CentralCameraProjection::Equidistant:
        case CentralCameraProjection::Equisolid: {
            const T r = sqrt(x * x + y * y);
            if (r <= T(0.0)) {
                // On the optical axis: the principal point, unless the point
                // is the centre itself or behind it.
                if (z <= T(0.0)) {
                    return false;
                }
                xn = T(0.0);
                yn = T(0.0);
                break;
            }
            const T theta = atan2(r, z);
            const T rho = projection == CentralCameraProjection::Equidistant ? theta : T(2.0) * sin(theta / T(2.0));
            xn = x * rho / r;
            yn = y * rho / r;
            break;
        }
        default:
            return false;
    }
    // The distortion takes the principal point from the pixel origin; shift a
    // copy, never the caller's values.
    T shifted[kMetashapeIntrinsicsCount];
    for (std::size_t i = 0; i < kMetashapeIntrinsicsCount; ++i) {
        shifted[i] = intrinsics[i];
    }
    shifted[intrinsic::kCx] += width * T(0.5);
    shifted[intrinsic::kCy] += height * T(0.5);
    return applyCameraDistortion(static_cast<const T*>(shifted), xn, yn, u, v);
}

}  // namespace kestrivan::algorithms::sfm

namespace kestrivan::domain {

// How hard the pixel-to-ray inversion tries. The tolerance is on the
// residual of the distortion model in normalised image units. The defaults
// are the 3D view's choice; other callers pass their own.
struct UndistortOptions {
    std::int32_t maxIterations = 50;
    double tolerance = 1e-10;
};

// Pixel (px, py) to undistorted normalised coordinates by a Newton iteration
// on the distortion model of `calibration` (principal point relative to the
// image centre). True with *outX, *outY written on success; false, with
// nothing written, for a non-finite pixel, f not finite or not positive,
// |f + b1| < 1e-12, a singular Jacobian, no convergence within the options,
// or a missing output. Pure; never throws.
bool undistortPixelIteratively(const algorithms::sfm::MetashapeFrameCalibration& calibration,
                               double* outX,
                               double* outY,
                               const UndistortOptions& options,
                               double px,
                               double py);

// Pixel (px, py) to the unit bearing bearing[0..2] in the camera frame:
// frame cameras (x, y, 1) normalised; fisheyes the direction at theta = r
// (equidistant) or theta = 2 asin(r / 2) (equisolid, r < 2) off the axis,
// theta < pi, so fisheye bearings may point behind the image plane. False for
// a null bearing, a failed undistortion, an out-of-range radius or angle and
// an unknown projection; the bearing may then be partly written.
bool cameraPixelToBearing(const algorithms::sfm::MetashapeFrameCalibration& calibration,
                          double* bearing,
                          const UndistortOptions& options,
                          double px,
                          double py);

}  // namespace kestrivan::domain
