#pragma once

// Residual functors of frame-camera observations for Ceres's automatic
// differentiation, for what the analytic frame costs do not cover: fisheye
// observations (equidistant, equisolid) and observations through a rig. The
// residual is written once over the scalar type, so Ceres's dual numbers and
// plain doubles run the same projection, projectHomogeneousPointFrameCamera,
// and take the same validity decisions on the values.
//
// Blocks: pose (qw, qx, qy, qz, Cx, Cy, Cz), camera-to-world quaternion used
// as stored and camera centre; point (X, Y, Z, W), homogeneous; intrinsics
// (f, cx, cy, b1, b2, k1..k4, p1..p4), principal point relative to the image
// centre. Residuals (observed - projected) / sigma_pixels.
//
// Like the analytic costs, the functors never report failure: a point the
// projection rejects yields the observed pixel itself as a constant residual
// with zero derivatives ("constant_fallback_zero_derivative"). Signed depth
// is never allowed here. Unlike the analytic costs there is no finiteness
// test of their own: a projection that succeeds with non-finite pixels gives
// non-finite residuals.
//
// No Ceres header is needed here: Ceres instantiates the operators on its own
// jets where a back-end source wraps a functor in ceres::AutoDiffCostFunction
// (residuals 2; blocks 7, 4, 13 / 7, 4 / 7, 7, 4, 13).

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "algorithms/sfm/camera_insertion_projection.h"
#include "algorithms/sfm/camera_model.h"

namespace kestrivan::algorithms::sfm::ba::ceres_backend {

namespace frame_functor_detail {

template <typename T>
bool centralResidual(std::int32_t projection_kind,
                     double observed_x,
                     double observed_y,
                     double sigma_pixels,
                     double width,
                     double height,
                     const T* pose,
                     const T* point,
                     const T* intrinsics,
                     T* residuals) {
    T u(0.0);
    T v(0.0);
    if (!projectHomogeneousPointFrameCamera(static_cast<int>(projection_kind), pose, point, intrinsics, &u, &v,
                                            width, height, false)) {
        residuals[0] = T(observed_x);
        residuals[1] = T(observed_y);
        return true;
    }
    residuals[0] = (T(observed_x) - u) / T(sigma_pixels);
    residuals[1] = (T(observed_y) - v) / T(sigma_pixels);
    return true;
}

}  // namespace frame_functor_detail

// Pose, point and variable intrinsics (24 derivative components).
class CeresMetashapeReprojectionFunctor {
public:
    CeresMetashapeReprojectionFunctor(double observed_x,
                                      double observed_y,
                                      double sigma_pixels,
                                      double width,
                                      double height,
                                      std::int32_t projection_kind)
        : observed_x_(observed_x),
          observed_y_(observed_y),
          sigma_pixels_(sigma_pixels),
          width_(width),
          height_(height),
          projection_kind_(projection_kind) {}

    template <typename T>
    bool operator()(const T* pose, const T* point, const T* intrinsics, T* residuals) const {
        return frame_functor_detail::centralResidual(projection_kind_, observed_x_, observed_y_, sigma_pixels_, width_,
                                                     height_, pose, point, intrinsics, residuals);
    }

private:
    double observed_x_;
    double observed_y_;
    double sigma_pixels_;
    double width_;
    double height_;
    std::int32_t projection_kind_;
};

// Pose and point over intrinsics copied once, at construction, from the 13
// values at `intrinsics` (11 derivative components). Later changes of the
// source block do not reach the functor.
class CeresMetashapeFixedIntrinsicsReprojectionFunctor {
public:
    CeresMetashapeFixedIntrinsicsReprojectionFunctor(double observed_x,
                                                     double observed_y,
                                                     double sigma_pixels,
                                                     double width,
                                                     double height,
                                                     const double* intrinsics,
                                                     std::int32_t projection_kind)
        : observed_x_(observed_x),
          observed_y_(observed_y),
          sigma_pixels_(sigma_pixels),
          width_(width),
          height_(height),
          projection_kind_(projection_kind) {
        for (std::size_t i = 0; i < kMetashapeIntrinsicsCount; ++i) {
            intrinsics_[i] = intrinsics[i];
        }
    }

    template <typename T>
    bool operator()(const T* pose, const T* point, T* residuals) const {
        T intrinsics[kMetashapeIntrinsicsCount];
        for (std::size_t i = 0; i < kMetashapeIntrinsicsCount; ++i) {
            intrinsics[i] = T(intrinsics_[i]);
        }
        return frame_functor_detail::centralResidual(projection_kind_, observed_x_, observed_y_, sigma_pixels_, width_,
                                                     height_, pose, point, static_cast<const T*>(intrinsics),
                                                     residuals);
    }

private:
    double observed_x_;
    double observed_y_;
    double sigma_pixels_;
    double width_;
    double height_;
    std::array<double, kMetashapeIntrinsicsCount> intrinsics_{};
    std::int32_t projection_kind_;
};

// A camera of a rig: capture (rig) pose, role pose (the camera's orientation
// and position in rig coordinates), point and intrinsics (31 derivative
// components). The camera pose is
//   q = q_r (x) q_c, the Hamilton product, not normalised (its norm is the
//       product of the two norms, which the projection's polynomial sees);
//   C = C_r + R(q_r / |q_r|) C_c, the role centre turned by the normalised
//       capture rotation, so that a capture quaternion off unit length does
//       not stretch the rig.
class CeresRigReprojectionFunctor {
public:
    CeresRigReprojectionFunctor(double observed_x,
                                double observed_y,
                                double sigma_pixels,
                                double width,
                                double height,
                                std::int32_t projection_kind)
        : observed_x_(observed_x),
          observed_y_(observed_y),
          sigma_pixels_(sigma_pixels),
          width_(width),
          height_(height),
          projection_kind_(projection_kind) {}

    template <typename T>
    bool operator()(const T* capture_pose, const T* role_pose, const T* point, const T* intrinsics,
                    T* residuals) const {
        using std::sqrt;
        const T& a0 = capture_pose[0];
        const T& a1 = capture_pose[1];
        const T& a2 = capture_pose[2];
        const T& a3 = capture_pose[3];
        const T& b0 = role_pose[0];
        const T& b1 = role_pose[1];
        const T& b2 = role_pose[2];
        const T& b3 = role_pose[3];
        T pose[7];
        pose[0] = a0 * b0 - a1 * b1 - a2 * b2 - a3 * b3;
        pose[1] = a0 * b1 + a1 * b0 + a2 * b3 - a3 * b2;
        pose[2] = a0 * b2 - a1 * b3 + a2 * b0 + a3 * b1;
        pose[3] = a0 * b3 + a1 * b2 - a2 * b1 + a3 * b0;

        const T norm = sqrt(a0 * a0 + a1 * a1 + a2 * a2 + a3 * a3);
        const T w = a0 / norm;
        const T x = a1 / norm;
        const T y = a2 / norm;
        const T z = a3 / norm;
        const T one(1.0);
        const T two(2.0);
        const T& cx = role_pose[4];
        const T& cy = role_pose[5];
        const T& cz = role_pose[6];
        // R(q) of the unit capture quaternion, row by row.
        pose[4] = capture_pose[4] + ((one - two * (y * y + z * z)) * cx + two * (x * y - w * z) * cy +
                                     two * (x * z + w * y) * cz);
        pose[5] = capture_pose[5] + (two * (x * y + w * z) * cx + (one - two * (x * x + z * z)) * cy +
                                     two * (y * z - w * x) * cz);
        pose[6] = capture_pose[6] + (two * (x * z - w * y) * cx + two * (y * z + w * x) * cy +
                                     (one - two * (x * x + y * y)) * cz);
        return frame_functor_detail::centralResidual(projection_kind_, observed_x_, observed_y_, sigma_pixels_, width_,
                                                     height_, static_cast<const T*>(pose), point, intrinsics,
                                                     residuals);
    }

private:
    double observed_x_;
    double observed_y_;
    double sigma_pixels_;
    double width_;
    double height_;
    std::int32_t projection_kind_;
};

}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
