#pragma once

// Ceres's view of the back-end-neutral BA objects: cost, loss and local
// parameterization adapters that forward every call to a BA factor, loss or
// manifold without changing a number, and a chart that moves homogeneous
// points by a displacement in world coordinates.
//
// This header pulls in Ceres; only the Ceres back end's own sources include
// it. None of the adapters owns what it wraps: the BA problem must outlive
// the Ceres problem built from it. All operations are const and stateless,
// so Ceres may call them from its worker threads at once (the wrapped
// objects must allow that too).

#include <cstdint>
#include <vector>

#include <ceres/cost_function.h>
#include <ceres/local_parameterization.h>
#include <ceres/loss_function.h>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/reprojection_factor.h"

namespace kestrivan::algorithms::sfm::ba::ceres_backend {

// A BA factor as a Ceres cost over blocks of `block_sizes` values (the
// factor's blocks in its own order), with the factor's residual count.
class CeresFactorAdapter : public ceres::CostFunction {
public:
    CeresFactorAdapter(const Factor& factor, std::vector<std::int32_t> block_sizes);

    // The factor's evaluate on the same three arguments, and its verdict.
    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

private:
    const Factor& factor_;
    std::vector<std::int32_t> block_sizes_;
};

// A BA loss as a Ceres loss: (rho, rho', rho'') of the squared norm.
class CeresLossAdapter : public ceres::LossFunction {
public:
    explicit CeresLossAdapter(const ba::LossFunction& loss);

    void Evaluate(double squared_norm, double out[3]) const override;

private:
    const ba::LossFunction& loss_;
};

// A BA manifold as a Ceres local parameterization. BA manifolds cannot fail,
// so Plus and ComputeJacobian always report success.
class CeresManifoldAdapter : public ceres::LocalParameterization {
public:
    explicit CeresManifoldAdapter(const Manifold& manifold);

    bool Plus(const double* x, const double* delta, double* x_plus_delta) const override;
    bool ComputeJacobian(const double* x, double* jacobian) const override;
    int GlobalSize() const override;
    int LocalSize() const override;

private:
    const Manifold& manifold_;
};

// Homogeneous point (X, Y, Z, W), kept at unit length, moved by a world
// displacement (dx, dy, dz) of its Euclidean position (X/W, Y/W, Z/W):
//   x' = (X + dx W, Y + dy W, Z + dz W, W) / |(X + dx W, Y + dy W, Z + dz W, W)|
// which keeps W's sign. Unlike the BA homogeneous manifold it cannot reach
// points at infinity, but a step is a step in metres whatever the point's
// distance. A stored point it accepts ("normalised storage") has W != 0, a
// finite squared norm within 1e-10 of 1 and a finite Euclidean position;
// any other point, and any non-finite step, makes Plus and ComputeJacobian
// return false, which Ceres takes as a failed step or evaluation.
class CeresEuclideanPointChart : public ceres::LocalParameterization {
public:
    bool Plus(const double* x, const double* delta, double* x_plus_delta) const override;
    // 4 x 3, row-major: the derivative of Plus at delta = 0,
    //   J[i][j] = (delta_ij - (x_i / f) (x_j / f)) (W / f),  f = |x|.
    bool ComputeJacobian(const double* x, double* jacobian) const override;
    int GlobalSize() const override { return 4; }
    int LocalSize() const override { return 3; }
};

}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
