#pragma once

// Residual terms of camera rigs: the reprojection of a point in a rig member
// camera, whose pose is the rig's pose at one capture composed with the
// camera's pose inside the rig, and a prior on the distance between two
// poses (the baseline of a rig).
//
// Pose blocks hold (qw, qx, qy, qz, tx, ty, tz): the quaternion rotates the
// block's own frame into its parent frame and t is the own origin in the
// parent frame, so a parent point X has own coordinates R(q)^T (X - t). The
// capture pose's parent is the world, the role pose's parent the rig.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/reprojection_factor.h"

namespace kestrivan::algorithms::sfm::ba {

// Blocks, in slot order: 0 capture pose (7), 1 role pose (7), 2 homogeneous
// point (4), 3 frame intrinsics f, cx, cy, b1, b2, k1..k4, p1..p4 (13), the
// principal point relative to the image centre.
// The camera is at normalise(normalise(q_c) q_r), t_c + R(normalise(q_c)) t_r;
// the point projects with the frame-camera model of `projection_kind` (0
// frame, 1 equidistant, 2 equisolid). Residuals weight * (observed -
// projected); exact Jacobians by forward-mode dual numbers, carrying only
// the derivatives of the blocks whose Jacobians are asked for.
class RigReprojectionFactor : public Factor {
public:
    // sigma_pixels must be finite and positive (runtime check).
    RigReprojectionFactor(std::int32_t projection_kind,
                          double observed_x,
                          double observed_y,
                          double sigma_pixels,
                          double width,
                          double height);

    FactorKind kind() const override { return FactorKind::RigReprojection; }
    std::vector<int> parameterSlots() const override { return {0, 1, 2, 3}; }
    int residualCount() const override { return 2; }
    // False, with nothing written, when the camera model does not project the
    // point. A zero or non-finite capture quaternion, or null parameters or
    // residuals, fail runtime checks.
    bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const override;
    bool isReprojection() const override { return true; }
    bool observation(int count, double* out) const override;
    std::string describe() const override;

    double observedX() const { return observed_x_; }
    double observedY() const { return observed_y_; }
    double weight() const { return weight_; }
    double width() const { return width_; }
    double height() const { return height_; }
    std::int32_t projectionKind() const { return projection_kind_; }

private:
    double observed_x_;
    double observed_y_;
    double weight_;
    double width_;
    double height_;
    std::int32_t projection_kind_;
};

// (|t_1 - t_0| - target_baseline) / sigma over two pose blocks; only their
// positions are read. A distance that is not finite or at most 1e-15 cannot
// be evaluated (its direction is undefined).
class RigBaselinePriorFactor : public Factor {
public:
    // target_baseline and sigma must be finite and positive (runtime check).
    RigBaselinePriorFactor(double target_baseline, double sigma);

    FactorKind kind() const override { return FactorKind::NormPrior; }
    std::vector<int> parameterSlots() const override { return {0, 1}; }
    int residualCount() const override { return 1; }
    bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const override;
    bool isReprojection() const override { return false; }
    std::string describe() const override;

    double targetBaseline() const { return target_baseline_; }
    double weight() const { return weight_; }

private:
    double target_baseline_;
    double weight_;
};

}  // namespace kestrivan::algorithms::sfm::ba
