#include "algorithms/sfm/ba/rig_reprojection_factor.h"

#include <array>
#include <cmath>

#include "algorithms/sfm/ba/ceres_forward_mode_jacobian.h"
#include "algorithms/sfm/camera_insertion_projection.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/pose_algebra.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

constexpr int kPoseSize = 7;
constexpr int kPointSize = 4;
constexpr int kIntrinsicsSize = static_cast<int>(kMetashapeIntrinsicsCount);

// The rig camera's pose on dual numbers. The rotation is the plain product
// q_c q_r, not renormalised: the projection's unit-quaternion formula gives
// the same rotation as the double path for unit quaternions, and a
// normalisation would only add derivative work. The role offset is rotated by
// the normalised capture quaternion, as the double path does.
template <int N>
void composeCameraPoseOnJets(const ForwardJet<N>* capture, const ForwardJet<N>* role, ForwardJet<N>* camera) {
    using Jet = ForwardJet<N>;
    const Jet& aw = capture[0];
    const Jet& ax = capture[1];
    const Jet& ay = capture[2];
    const Jet& az = capture[3];
    const Jet& bw = role[0];
    const Jet& bx = role[1];
    const Jet& by = role[2];
    const Jet& bz = role[3];
    camera[0] = aw * bw - ax * bx - ay * by - az * bz;
    camera[1] = aw * bx + ax * bw + ay * bz - az * by;
    camera[2] = aw * by - ax * bz + ay * bw + az * bx;
    camera[3] = aw * bz + ax * by - ay * bx + az * bw;

    const Jet norm = sqrt(aw * aw + ax * ax + ay * ay + az * az);
    const Jet w = aw / norm;
    const Jet x = ax / norm;
    const Jet y = ay / norm;
    const Jet z = az / norm;
    const Jet one(1.0);
    const Jet two(2.0);
    const Jet& tx = role[4];
    const Jet& ty = role[5];
    const Jet& tz = role[6];
    camera[4] = capture[4] + ((one - two * (y * y + z * z)) * tx + two * (x * y - w * z) * ty +
                              two * (x * z + w * y) * tz);
    camera[5] = capture[5] + (two * (x * y + w * z) * tx + (one - two * (x * x + z * z)) * ty +
                              two * (y * z - w * x) * tz);
    camera[6] = capture[6] + (two * (x * z - w * y) * tx + two * (y * z + w * x) * ty +
                              (one - two * (x * x + y * y)) * tz);
}

// Blocks with a negative offset enter as constants.
template <int N>
bool evaluateRigWithJets(const RigReprojectionFactor& factor,
                         const double* const* parameters,
                         const int (&offsets)[4],
                         double* residuals,
                         double** jacobians) {
    using Jet = ForwardJet<N>;
    Jet capture[kPoseSize];
    Jet role[kPoseSize];
    Jet point[kPointSize];
    Jet intrinsics[kIntrinsicsSize];
    initializeForwardJetBlock<N>(parameters[0], kPoseSize, offsets[0], capture);
    initializeForwardJetBlock<N>(parameters[1], kPoseSize, offsets[1], role);
    initializeForwardJetBlock<N>(parameters[2], kPointSize, offsets[2], point);
    initializeForwardJetBlock<N>(parameters[3], kIntrinsicsSize, offsets[3], intrinsics);
    Jet camera[kPoseSize];
    composeCameraPoseOnJets<N>(capture, role, camera);
    Jet u;
    Jet v;
    if (!projectHomogeneousPointFrameCamera(factor.projectionKind(), static_cast<const Jet*>(camera),
                                            static_cast<const Jet*>(point), static_cast<const Jet*>(intrinsics), &u,
                                            &v, factor.width(), factor.height(), false)) {
        return false;
    }
    const Jet weight(factor.weight());
    const Jet r0 = (Jet(factor.observedX()) - u) * weight;
    const Jet r1 = (Jet(factor.observedY()) - v) * weight;
    const int sizes[4] = {kPoseSize, kPoseSize, kPointSize, kIntrinsicsSize};
    exportTwoResidualForwardJacobians<N, 4>(r0, r1, sizes, offsets, residuals, jacobians);
    return true;
}

}  // namespace

RigReprojectionFactor::RigReprojectionFactor(std::int32_t projection_kind,
                                             double observed_x,
                                             double observed_y,
                                             double sigma_pixels,
                                             double width,
                                             double height)
    : observed_x_(observed_x),
      observed_y_(observed_y),
      weight_(1.0 / sigma_pixels),
      width_(width),
      height_(height),
      projection_kind_(projection_kind) {
    RASSERT(std::isfinite(sigma_pixels) && sigma_pixels > 0.0, sigma_pixels);
}

bool RigReprojectionFactor::evaluate(const double* const* parameters, double* residuals, double** jacobians) const {
    RASSERT(parameters != nullptr && residuals != nullptr);
    std::array<double, 7> capture{};
    std::array<double, 7> role{};
    for (int i = 0; i < kPoseSize; ++i) {
        capture[static_cast<std::size_t>(i)] = parameters[0][i];
        role[static_cast<std::size_t>(i)] = parameters[1][i];
    }
    // normalise(normalise(q_c) q_r) and t_c + R(normalise(q_c)) t_r.
    const std::array<double, 7> camera = composePose(capture, role);
    double u = 0.0;
    double v = 0.0;
    if (!projectHomogeneousPointFrameCamera(projection_kind_, camera.data(), parameters[2], parameters[3], &u, &v,
                                            width_, height_, false)) {
        return false;
    }
    residuals[0] = (observed_x_ - u) * weight_;
    residuals[1] = (observed_y_ - v) * weight_;
    if (jacobians == nullptr) {
        return true;
    }
    // The capture pose and the point are always differentiated; the role
    // pose and the intrinsics only when their Jacobians are wanted, so that
    // the common evaluations carry 11 or 18 derivatives instead of 31.
    if (jacobians[3] != nullptr) {
        constexpr int offsets[4] = {0, kPoseSize, 2 * kPoseSize, 2 * kPoseSize + kPointSize};
        return evaluateRigWithJets<2 * kPoseSize + kPointSize + kIntrinsicsSize>(*this, parameters, offsets,
                                                                                 residuals, jacobians);
    }
    if (jacobians[1] != nullptr) {
        constexpr int offsets[4] = {0, kPoseSize, 2 * kPoseSize, -1};
        return evaluateRigWithJets<2 * kPoseSize + kPointSize>(*this, parameters, offsets, residuals, jacobians);
    }
    constexpr int offsets[4] = {0, -1, kPoseSize, -1};
    return evaluateRigWithJets<kPoseSize + kPointSize>(*this, parameters, offsets, residuals, jacobians);
}

bool RigReprojectionFactor::observation(int count, double* out) const {
    if (count != 2 || out == nullptr) {
        return false;
    }
    out[0] = observed_x_;
    out[1] = observed_y_;
    return true;
}

std::string RigReprojectionFactor::describe() const { return "RigReprojection"; }

RigBaselinePriorFactor::RigBaselinePriorFactor(double target_baseline, double sigma)
    : target_baseline_(target_baseline), weight_(1.0 / sigma) {
    RASSERT(std::isfinite(target_baseline) && target_baseline > 0.0 && std::isfinite(sigma) && sigma > 0.0,
            target_baseline, sigma);
}

bool RigBaselinePriorFactor::evaluate(const double* const* parameters, double* residuals, double** jacobians) const {
    RASSERT(parameters != nullptr && residuals != nullptr);
    const double dx = parameters[1][4] - parameters[0][4];
    const double dy = parameters[1][5] - parameters[0][5];
    const double dz = parameters[1][6] - parameters[0][6];
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (!std::isfinite(length) || length <= 1e-15) {
        return false;
    }
    residuals[0] = (length - target_baseline_) * weight_;
    if (jacobians == nullptr) {
        return true;
    }
    // d|d|/dt_1 = d / |d| = -d|d|/dt_0; the quaternions do not enter.
    const double direction[3] = {dx / length * weight_, dy / length * weight_, dz / length * weight_};
    for (int block = 0; block < 2; ++block) {
        double* jacobian = jacobians[block];
        if (jacobian == nullptr) {
            continue;
        }
        const double sign = block == 0 ? -1.0 : 1.0;
        for (int i = 0; i < 4; ++i) {
            jacobian[i] = 0.0;
        }
        for (int i = 0; i < 3; ++i) {
            jacobian[4 + i] = sign * direction[i];
        }
    }
    return true;
}

std::string RigBaselinePriorFactor::describe() const { return "RigBaselinePrior"; }

}  // namespace kestrivan::algorithms::sfm::ba
