#pragma once

// Ceres costs of frame-camera (pinhole, projection kind 0) observations with
// hand-derived Jacobians: the residual of projectHomogeneousPointFrameCamera
// and the exact derivatives of the same arithmetic, without the cost of
// automatic differentiation. Fisheye kinds use the automatic-differentiation
// functors instead.
//
// Blocks: pose (qw, qx, qy, qz, Cx, Cy, Cz), camera-to-world quaternion used
// as stored (not normalised) and camera centre; point (X, Y, Z, W),
// homogeneous; intrinsics (f, cx, cy, b1, b2, k1..k4, p1..p4), principal
// point relative to the image centre. Residuals weight * (observed -
// projected); Jacobians row-major, row 0 for u, row 1 for v.
//
// The costs never report failure to Ceres. An observation the model cannot
// project (behind the camera, beyond normalised radius 2, at infinity, a
// non-finite pixel) yields the observed pixel itself as a constant residual
// with zero derivatives ("constant_fallback_zero_derivative"), so one bad
// observation does not abort a whole evaluation.
//
// This header pulls in Ceres; only the Ceres back end's own sources include
// it. Evaluation is const and reads only its arguments and the intrinsics,
// so Ceres may evaluate many residual blocks at once.

#include <ceres/sized_cost_function.h>

namespace kestrivan::algorithms::sfm::ba::ceres_backend {

// One observation against pose and point, the intrinsics read through a
// pointer on every evaluation (not owned; must not be null: runtime check).
class FrameAnalyticEvaluator {
public:
    FrameAnalyticEvaluator(double observed_x,
                           double observed_y,
                           double weight,
                           double width,
                           double height,
                           const double* intrinsics,
                           bool allow_signed_depth);

    // Residuals always; pose (2 x 7) and point (2 x 4) Jacobians where the
    // pointers are not null; *valid (when given) whether the projection
    // succeeded with a finite pixel. Always true. A valid projection whose
    // derivatives do not exist (|W| <= 1e-15, or a depth the test refuses)
    // keeps its residuals and gets zero Jacobian blocks.
    bool evaluate(const double* pose,
                  const double* point,
                  double* residuals,
                  double* pose_jacobian,
                  double* point_jacobian,
                  bool* valid) const;

private:
    double observed_x_;
    double observed_y_;
    double weight_;
    double width_;
    double height_;
    const double* intrinsics_;
    // Any non-zero depth projects (a point behind the camera images mirrored
    // through the principal point), instead of positive depth only.
    bool allow_signed_depth_;
};

// Constant intrinsics: blocks pose and point only; the intrinsics come from
// the pointer (the working copy of the constant block).
class CeresFixedFrameAnalyticCost : public ceres::SizedCostFunction<2, 7, 4> {
public:
    CeresFixedFrameAnalyticCost(double observed_x,
                                double observed_y,
                                double weight,
                                double width,
                                double height,
                                const double* intrinsics,
                                bool allow_signed_depth);

    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

    // Evaluate, also telling whether the projection was valid.
    bool evaluateWithValidity(double const* const* parameters,
                              double* residuals,
                              double** jacobians,
                              bool* valid) const;

private:
    FrameAnalyticEvaluator evaluator_;
};

// Variable intrinsics: blocks pose, point and intrinsics.
//
// lightweight: evaluate through a bare evaluator rather than a temporary
// fixed cost; the numbers are the same, only an allocation per call goes.
// consistent_invalid_jacobian: zero the intrinsics Jacobian of an invalid
// evaluation like the other blocks; when off, an observation the projection
// rejects with a usable camera point (for example beyond radius 2) still
// gets intrinsics derivatives while its pose and point blocks are zero.
// allow_signed_depth: as in the evaluator.
class CeresFrameAnalyticCost : public ceres::SizedCostFunction<2, 7, 4, 13> {
public:
    CeresFrameAnalyticCost(double observed_x,
                           double observed_y,
                           double sigma_pixels,
                           double width,
                           double height,
                           bool lightweight,
                           bool consistent_invalid_jacobian,
                           bool allow_signed_depth);

    // A null parameters[2] fails the evaluator's runtime check.
    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

private:
    double observed_x_;
    double observed_y_;
    double sigma_pixels_;
    double width_;
    double height_;
    bool lightweight_;
    bool consistent_invalid_jacobian_;
    bool allow_signed_depth_;
};

}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
