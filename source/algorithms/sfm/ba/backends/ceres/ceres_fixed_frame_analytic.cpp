#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include "algorithms/sfm/camera_insertion_projection.h"
#include "algorithms/sfm/camera_model.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba::ceres_backend {
namespace {

constexpr int kPoseSize = 7;
constexpr int kPointSize = 4;
constexpr int kIntrinsicsSize = static_cast<int>(kMetashapeIntrinsicsCount);

bool isFiniteValue(double value) { return std::abs(value) <= std::numeric_limits<double>::max(); }

void zeroBlock(double* block, int count) {
    if (block == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        block[i] = 0.0;
    }
}

// Everything of the frame projection that the derivatives need, computed
// with the same operations as projectHomogeneousPointFrameCamera so that the
// camera point agrees with the one the value came from.
struct FrameTerms {
    double rt[3][3];  // R(q)^T from the polynomial of the stored quaternion
    double d[3];      // (X, Y, Z) / W - C
    double point[3];  // (X, Y, Z) / W
    double w;
    double xc;
    double yc;
    double zc;
    // Normalised position and the distortion terms, valid when `usable`.
    double x;
    double y;
    double s;
    double rho;
    double g;
    double tx;
    double ty;
    double xd;
    double yd;
    // Derivatives exist: W finite with |W| > 1e-15, and zc finite and passing
    // the depth test.
    bool usable;
};

FrameTerms frameTerms(const double* pose, const double* point, const double* intrinsics, bool allow_signed_depth) {
    FrameTerms t{};
    const double qw = pose[0];
    const double qx = pose[1];
    const double qy = pose[2];
    const double qz = pose[3];
    t.rt[0][0] = 1.0 - 2.0 * (qy * qy + qz * qz);
    t.rt[0][1] = 2.0 * (qx * qy + qw * qz);
    t.rt[0][2] = 2.0 * (qx * qz - qw * qy);
    t.rt[1][0] = 2.0 * (qx * qy - qw * qz);
    t.rt[1][1] = 1.0 - 2.0 * (qx * qx + qz * qz);
    t.rt[1][2] = 2.0 * (qy * qz + qw * qx);
    t.rt[2][0] = 2.0 * (qx * qz + qw * qy);
    t.rt[2][1] = 2.0 * (qy * qz - qw * qx);
    t.rt[2][2] = 1.0 - 2.0 * (qx * qx + qy * qy);
    t.w = point[3];
    const double inverse_w = 1.0 / point[3];
    for (int i = 0; i < 3; ++i) {
        t.point[i] = point[i] * inverse_w;
        t.d[i] = t.point[i] - pose[4 + i];
    }
    t.xc = t.rt[0][0] * t.d[0] + t.rt[0][1] * t.d[1] + t.rt[0][2] * t.d[2];
    t.yc = t.rt[1][0] * t.d[0] + t.rt[1][1] * t.d[1] + t.rt[1][2] * t.d[2];
    t.zc = t.rt[2][0] * t.d[0] + t.rt[2][1] * t.d[1] + t.rt[2][2] * t.d[2];

    const bool depth_ok = allow_signed_depth ? t.zc != 0.0 : t.zc > 0.0;
    t.usable = isFiniteValue(t.w) && std::abs(t.w) > 1e-15 && isFiniteValue(t.zc) && depth_ok;
    if (!t.usable) {
        return t;
    }
    const double k1 = intrinsics[intrinsic::kK1];
    const double k2 = intrinsics[intrinsic::kK2];
    const double k3 = intrinsics[intrinsic::kK3];
    const double k4 = intrinsics[intrinsic::kK4];
    const double p1 = intrinsics[intrinsic::kP1];
    const double p2 = intrinsics[intrinsic::kP2];
    const double p3 = intrinsics[intrinsic::kP3];
    const double p4 = intrinsics[intrinsic::kP4];
    t.x = t.xc / t.zc;
    t.y = t.yc / t.zc;
    const double x = t.x;
    const double y = t.y;
    t.s = x * x + y * y;
    const double s = t.s;
    t.rho = 1.0 + k1 * s + k2 * s * s + k3 * s * s * s + k4 * s * s * s * s;
    t.g = 1.0 + p3 * s + p4 * s * s;
    t.tx = p1 * (3.0 * x * x + y * y) + 2.0 * p2 * x * y;
    t.ty = p2 * (x * x + 3.0 * y * y) + 2.0 * p1 * x * y;
    t.xd = x * t.rho + t.tx * t.g;
    t.yd = y * t.rho + t.ty * t.g;
    return t;
}

// d(u, v)/d(xc, yc, zc), 2 x 3 row-major.
void pixelByCameraPoint(const FrameTerms& t, const double* intrinsics, double* out) {
    const double f = intrinsics[intrinsic::kF];
    const double b1 = intrinsics[intrinsic::kB1];
    const double b2 = intrinsics[intrinsic::kB2];
    const double k1 = intrinsics[intrinsic::kK1];
    const double k2 = intrinsics[intrinsic::kK2];
    const double k3 = intrinsics[intrinsic::kK3];
    const double k4 = intrinsics[intrinsic::kK4];
    const double p1 = intrinsics[intrinsic::kP1];
    const double p2 = intrinsics[intrinsic::kP2];
    const double p3 = intrinsics[intrinsic::kP3];
    const double p4 = intrinsics[intrinsic::kP4];
    const double x = t.x;
    const double y = t.y;
    const double s = t.s;
    const double rho_prime = k1 + 2.0 * k2 * s + 3.0 * k3 * s * s + 4.0 * k4 * s * s * s;
    const double g_prime = p3 + 2.0 * p4 * s;
    const double dxd_dx = t.rho + 2.0 * x * x * rho_prime + (6.0 * p1 * x + 2.0 * p2 * y) * t.g + 2.0 * x * t.tx * g_prime;
    const double dxd_dy = 2.0 * x * y * rho_prime + (2.0 * p1 * y + 2.0 * p2 * x) * t.g + 2.0 * y * t.tx * g_prime;
    const double dyd_dx = 2.0 * x * y * rho_prime + (2.0 * p2 * x + 2.0 * p1 * y) * t.g + 2.0 * x * t.ty * g_prime;
    const double dyd_dy = t.rho + 2.0 * y * y * rho_prime + (6.0 * p2 * y + 2.0 * p1 * x) * t.g + 2.0 * y * t.ty * g_prime;
    const double du_dx = (f + b1) * dxd_dx + b2 * dyd_dx;
    const double du_dy = (f + b1) * dxd_dy + b2 * dyd_dy;
    const double dv_dx = f * dyd_dx;
    const double dv_dy = f * dyd_dy;
    // x = xc / zc, y = yc / zc.
    out[0] = du_dx / t.zc;
    out[1] = du_dy / t.zc;
    out[2] = -(du_dx * x + du_dy * y) / t.zc;
    out[3] = dv_dx / t.zc;
    out[4] = dv_dy / t.zc;
    out[5] = -(dv_dx * x + dv_dy * y) / t.zc;
}

// 2 x n = scale * (2 x 3) * (3 x n), row-major, n columns in `by`.
void chain(const double* pixel_by_camera, const double* by, int n, double scale, double* out) {
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < n; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += pixel_by_camera[r * 3 + k] * by[k * n + c];
            }
            out[r * n + c] = scale * sum;
        }
    }
}

// d(camera point)/d(pose), 3 x 7: the four stored quaternion components of
// the polynomial R(q)^T d exactly as written (no normalisation; the pose
// manifold maps to its tangent), then -R(q)^T for the centre.
void cameraPointByPose(const FrameTerms& t, const double* pose, double* out) {
    const double qw = pose[0];
    const double qx = pose[1];
    const double qy = pose[2];
    const double qz = pose[3];
    // dR^T/dq_i, row-major 3 x 3 each.
    const double dw[9] = {0.0, 2.0 * qz, -2.0 * qy, -2.0 * qz, 0.0, 2.0 * qx, 2.0 * qy, -2.0 * qx, 0.0};
    const double dx[9] = {0.0, 2.0 * qy, 2.0 * qz, 2.0 * qy, -4.0 * qx, 2.0 * qw, 2.0 * qz, -2.0 * qw, -4.0 * qx};
    const double dy[9] = {-4.0 * qy, 2.0 * qx, -2.0 * qw, 2.0 * qx, 0.0, 2.0 * qz, 2.0 * qw, 2.0 * qz, -4.0 * qy};
    const double dz[9] = {-4.0 * qz, 2.0 * qw, 2.0 * qx, -2.0 * qw, -4.0 * qz, 2.0 * qy, 2.0 * qx, 2.0 * qy, 0.0};
    const double* by_component[4] = {dw, dx, dy, dz};
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 4; ++i) {
            const double* m = by_component[i];
            out[r * 7 + i] = m[r * 3 + 0] * t.d[0] + m[r * 3 + 1] * t.d[1] + m[r * 3 + 2] * t.d[2];
        }
        for (int j = 0; j < 3; ++j) {
            out[r * 7 + 4 + j] = -t.rt[r][j];
        }
    }
}

// d(camera point)/d(X, Y, Z, W), 3 x 4: R^T / W, and -R^T (X, Y, Z) / W^2.
void cameraPointByPoint(const FrameTerms& t, double* out) {
    for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < 3; ++j) {
            out[r * 4 + j] = t.rt[r][j] / t.w;
        }
        out[r * 4 + 3] =
            -(t.rt[r][0] * t.point[0] + t.rt[r][1] * t.point[1] + t.rt[r][2] * t.point[2]) / t.w;
    }
}

// The 2 x 13 intrinsics block, each column times `scale`.
void intrinsicsJacobian(const FrameTerms& t, const double* intrinsics, double scale, double* out) {
    const double f = intrinsics[intrinsic::kF];
    const double fx = f + intrinsics[intrinsic::kB1];
    const double b2 = intrinsics[intrinsic::kB2];
    const double x = t.x;
    const double y = t.y;
    const double s = t.s;
    double* u = out;
    double* v = out + kIntrinsicsSize;
    u[intrinsic::kF] = t.xd;
    v[intrinsic::kF] = t.yd;
    u[intrinsic::kCx] = 1.0;
    v[intrinsic::kCx] = 0.0;
    u[intrinsic::kCy] = 0.0;
    v[intrinsic::kCy] = 1.0;
    u[intrinsic::kB1] = t.xd;
    v[intrinsic::kB1] = 0.0;
    u[intrinsic::kB2] = t.yd;
    v[intrinsic::kB2] = 0.0;
    double sn = s;
    for (std::size_t n = 0; n < 4; ++n) {
        u[intrinsic::kK1 + n] = fx * x * sn + b2 * y * sn;
        v[intrinsic::kK1 + n] = f * y * sn;
        sn *= s;
    }
    const double xy2 = 2.0 * x * y;
    u[intrinsic::kP1] = fx * (3.0 * x * x + y * y) * t.g + b2 * xy2 * t.g;
    v[intrinsic::kP1] = f * xy2 * t.g;
    u[intrinsic::kP2] = fx * xy2 * t.g + b2 * (x * x + 3.0 * y * y) * t.g;
    v[intrinsic::kP2] = f * (x * x + 3.0 * y * y) * t.g;
    u[intrinsic::kP3] = s * (fx * t.tx + b2 * t.ty);
    v[intrinsic::kP3] = f * s * t.ty;
    u[intrinsic::kP4] = s * s * (fx * t.tx + b2 * t.ty);
    v[intrinsic::kP4] = f * s * s * t.ty;
    for (int i = 0; i < 2 * kIntrinsicsSize; ++i) {
        out[i] *= scale;
    }
}

}  // namespace

FrameAnalyticEvaluator::FrameAnalyticEvaluator(double observed_x,
                                               double observed_y,
                                               double weight,
                                               double width,
                                               double height,
                                               const double* intrinsics,
                                               bool allow_signed_depth)
    : observed_x_(observed_x),
      observed_y_(observed_y),
      weight_(weight),
      width_(width),
      height_(height),
      intrinsics_(intrinsics),
      allow_signed_depth_(allow_signed_depth) {
    RASSERT(intrinsics_ != nullptr);
}

bool FrameAnalyticEvaluator::evaluate(const double* pose,
                                      const double* point,
                                      double* residuals,
                                      double* pose_jacobian,
                                      double* point_jacobian,
                                      bool* valid) const {
    double u = 0.0;
    double v = 0.0;
    const bool projected = projectHomogeneousPointFrameCamera(static_cast<int>(CentralCameraProjection::Frame), pose,
                                                              point, intrinsics_, &u, &v, width_, height_,
                                                              allow_signed_depth_);
    const bool is_valid = projected && isFiniteValue(u) && isFiniteValue(v);
    if (valid != nullptr) {
        *valid = is_valid;
    }
    if (!is_valid) {
        residuals[0] = observed_x_;
        residuals[1] = observed_y_;
        zeroBlock(pose_jacobian, 2 * kPoseSize);
        zeroBlock(point_jacobian, 2 * kPointSize);
        return true;
    }
    residuals[0] = (observed_x_ - u) * weight_;
    residuals[1] = (observed_y_ - v) * weight_;
    if (pose_jacobian == nullptr && point_jacobian == nullptr) {
        return true;
    }
    const FrameTerms t = frameTerms(pose, point, intrinsics_, allow_signed_depth_);
    if (!t.usable) {
        zeroBlock(pose_jacobian, 2 * kPoseSize);
        zeroBlock(point_jacobian, 2 * kPointSize);
        return true;
    }
    double pixel_by_camera[6];
    pixelByCameraPoint(t, intrinsics_, pixel_by_camera);
    // The residual is observed minus projected.
    if (pose_jacobian != nullptr) {
        double by_pose[3 * kPoseSize];
        cameraPointByPose(t, pose, by_pose);
        chain(pixel_by_camera, by_pose, kPoseSize, -weight_, pose_jacobian);
    }
    if (point_jacobian != nullptr) {
        double by_point[3 * kPointSize];
        cameraPointByPoint(t, by_point);
        chain(pixel_by_camera, by_point, kPointSize, -weight_, point_jacobian);
    }
    return true;
}

CeresFixedFrameAnalyticCost::CeresFixedFrameAnalyticCost(double observed_x,
                                                         double observed_y,
                                                         double weight,
                                                         double width,
                                                         double height,
                                                         const double* intrinsics,
                                                         bool allow_signed_depth)
    : evaluator_(observed_x, observed_y, weight, width, height, intrinsics, allow_signed_depth) {}

bool CeresFixedFrameAnalyticCost::Evaluate(double const* const* parameters,
                                           double* residuals,
                                           double** jacobians) const {
    return evaluateWithValidity(parameters, residuals, jacobians, nullptr);
}

bool CeresFixedFrameAnalyticCost::evaluateWithValidity(double const* const* parameters,
                                                       double* residuals,
                                                       double** jacobians,
                                                       bool* valid) const {
    double* pose_jacobian = jacobians != nullptr ? jacobians[0] : nullptr;
    double* point_jacobian = jacobians != nullptr ? jacobians[1] : nullptr;
    return evaluator_.evaluate(parameters[0], parameters[1], residuals, pose_jacobian, point_jacobian, valid);
}

CeresFrameAnalyticCost::CeresFrameAnalyticCost(double observed_x,
                                               double observed_y,
                                               double sigma_pixels,
                                               double width,
                                               double height,
                                               bool lightweight,
                                               bool consistent_invalid_jacobian,
                                               bool allow_signed_depth)
    : observed_x_(observed_x),
      observed_y_(observed_y),
      sigma_pixels_(sigma_pixels),
      width_(width),
      height_(height),
      lightweight_(lightweight),
      consistent_invalid_jacobian_(consistent_invalid_jacobian),
      allow_signed_depth_(allow_signed_depth) {}

bool CeresFrameAnalyticCost::Evaluate(double const* const* parameters,
                                      double* residuals,
                                      double** jacobians) const {
    const double weight = 1.0 / sigma_pixels_;
    const double* intrinsics = parameters[2];
    bool valid = false;
    bool result = false;
    if (lightweight_) {
        const FrameAnalyticEvaluator evaluator(observed_x_, observed_y_, weight, width_, height_, intrinsics,
                                               allow_signed_depth_);
        result = evaluator.evaluate(parameters[0], parameters[1], residuals,
                                    jacobians != nullptr ? jacobians[0] : nullptr,
                                    jacobians != nullptr ? jacobians[1] : nullptr, &valid);
    } else {
        // The original evaluation path: a whole fixed cost per call. Kept as
        // the default while the lightweight path is being proven.
        const auto temporary = std::make_unique<CeresFixedFrameAnalyticCost>(
            observed_x_, observed_y_, weight, width_, height_, intrinsics, allow_signed_depth_);
        result = temporary->evaluateWithValidity(parameters, residuals, jacobians, &valid);
    }
    if (jacobians == nullptr || jacobians[2] == nullptr) {
        return result;
    }
    double* intrinsics_jacobian = jacobians[2];
    zeroBlock(intrinsics_jacobian, 2 * kIntrinsicsSize);
    if (consistent_invalid_jacobian_ && !valid) {
        return result;
    }
    const FrameTerms t = frameTerms(parameters[0], parameters[1], intrinsics, allow_signed_depth_);
    if (t.usable) {
        intrinsicsJacobian(t, intrinsics, -1.0 / sigma_pixels_, intrinsics_jacobian);
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
