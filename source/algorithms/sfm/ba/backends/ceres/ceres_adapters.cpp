#include "algorithms/sfm/ba/backends/ceres/ceres_adapters.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace kestrivan::algorithms::sfm::ba::ceres_backend {
namespace {

// At most the largest finite double in magnitude: false for NaN and
// infinities alike.
bool isFiniteValue(double value) { return std::abs(value) <= std::numeric_limits<double>::max(); }

// The stored points the chart works on. The tolerance on the norm is loose
// enough for what Plus itself writes and for values read back from files,
// and tight enough that a point another parameterization left unnormalised
// is refused rather than silently rescaled.
bool isNormalisedStorage(const double* x) {
    const double w = x[3];
    if (w == 0.0) {
        return false;
    }
    const double n = x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + w * w;
    if (!isFiniteValue(n) || std::abs(n - 1.0) > 1e-10) {
        return false;
    }
    return isFiniteValue(x[0] / w) && isFiniteValue(x[1] / w) && isFiniteValue(x[2] / w);
}

}  // namespace

CeresFactorAdapter::CeresFactorAdapter(const Factor& factor, std::vector<std::int32_t> block_sizes)
    : factor_(factor), block_sizes_(std::move(block_sizes)) {
    set_num_residuals(factor_.residualCount());
    *mutable_parameter_block_sizes() = block_sizes_;
}

bool CeresFactorAdapter::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
    return factor_.evaluate(parameters, residuals, jacobians);
}

CeresLossAdapter::CeresLossAdapter(const ba::LossFunction& loss) : loss_(loss) {}

void CeresLossAdapter::Evaluate(double squared_norm, double out[3]) const {
    const std::array<double, 3> rho = loss_.Evaluate(squared_norm);
    out[0] = rho[0];
    out[1] = rho[1];
    out[2] = rho[2];
}

CeresManifoldAdapter::CeresManifoldAdapter(const Manifold& manifold) : manifold_(manifold) {}

bool CeresManifoldAdapter::Plus(const double* x, const double* delta, double* x_plus_delta) const {
    manifold_.Plus(x, delta, x_plus_delta);
    return true;
}

bool CeresManifoldAdapter::ComputeJacobian(const double* x, double* jacobian) const {
    manifold_.PlusJacobian(x, jacobian);
    return true;
}

int CeresManifoldAdapter::GlobalSize() const { return manifold_.GlobalSize(); }

int CeresManifoldAdapter::LocalSize() const { return manifold_.LocalSize(); }

bool CeresEuclideanPointChart::Plus(const double* x, const double* delta, double* x_plus_delta) const {
    if (!isNormalisedStorage(x)) {
        return false;
    }
    if (!isFiniteValue(delta[0]) || !isFiniteValue(delta[1]) || !isFiniteValue(delta[2])) {
        return false;
    }
    if (delta[0] == 0.0 && delta[1] == 0.0 && delta[2] == 0.0) {
        // Bit for bit: a zero step must not renormalise a point that is unit
        // length only within the tolerance.
        for (int i = 0; i < 4; ++i) {
            x_plus_delta[i] = x[i];
        }
        return true;
    }
    const double w = x[3];
    // W times the homogeneous form of the moved point (X/W + dx, ...).
    const double moved[4] = {x[0] + delta[0] * w, x[1] + delta[1] * w, x[2] + delta[2] * w, w};
    const double m = std::hypot(std::hypot(moved[0], moved[1]), std::hypot(moved[2], moved[3]));
    if (!isFiniteValue(m) || m == 0.0) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        x_plus_delta[i] = moved[i] / m;
    }
    return isNormalisedStorage(x_plus_delta);
}

bool CeresEuclideanPointChart::ComputeJacobian(const double* x, double* jacobian) const {
    if (!isNormalisedStorage(x)) {
        return false;
    }
    const double w = x[3];
    const double f = std::hypot(std::hypot(x[0], x[1]), std::hypot(x[2], w));
    if (!isFiniteValue(f) || f == 0.0 || !isFiniteValue(w)) {
        return false;
    }
    // d(v / |v|)/dv = (I - v v^T / |v|^2) / |v| at v = x, times dv/d delta_j =
    // W e_j.
    const double scale = w / f;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double identity = i == j ? 1.0 : 0.0;
            jacobian[i * 3 + j] = (identity - (x[i] / f) * (x[j] / f)) * scale;
        }
    }
    return true;
}

}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
