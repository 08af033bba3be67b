#include "algorithms/sfm/ba/manifold.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

// Blocks up to this many global and local values take the numeric Jacobian
// on the stack.
constexpr int kStackJacobianLimit = 16;
constexpr double kNumericStep = 1e-6;

}  // namespace

void Manifold::PlusJacobian(const double* x_global, double* J_global_by_local) const {
    const int gs = GlobalSize();
    const int ls = LocalSize();
    RASSERT(gs > 0 && ls > 0, gs, ls);
    RASSERT(x_global != nullptr);
    RASSERT(J_global_by_local != nullptr);

    // Copy of x, the update, and the two results, in one workspace.
    double stack_workspace[3 * kStackJacobianLimit + kStackJacobianLimit];
    std::unique_ptr<double[]> heap_workspace;
    double* workspace = stack_workspace;
    if (gs > kStackJacobianLimit || ls > kStackJacobianLimit) {
        heap_workspace = std::make_unique<double[]>(static_cast<std::size_t>(3 * gs + ls));
        workspace = heap_workspace.get();
    }
    double* x = workspace;
    double* update = x + gs;
    double* plus = update + ls;
    double* minus = plus + gs;
    for (int j = 0; j < gs; ++j) {
        x[j] = x_global[j];
    }
    for (int i = 0; i < ls; ++i) {
        update[i] = 0.0;
    }
    constexpr double kInverseSpan = 1.0 / (2.0 * kNumericStep);
    for (int i = 0; i < ls; ++i) {
        update[i] = kNumericStep;
        Plus(x, update, plus);
        update[i] = -kNumericStep;
        Plus(x, update, minus);
        update[i] = 0.0;
        for (int j = 0; j < gs; ++j) {
            J_global_by_local[j * ls + i] = (plus[j] - minus[j]) * kInverseSpan;
        }
    }
}

EuclideanManifold::EuclideanManifold(int dimension) : dimension_(dimension) { RASSERT(dimension > 0, dimension); }

void EuclideanManifold::Plus(const double* x, const double* delta, double* x_plus_delta) const {
    for (int i = 0; i < dimension_; ++i) {
        x_plus_delta[i] = x[i] + delta[i];
    }
}

std::string EuclideanManifold::describe() const { return "Euclidean<" + std::to_string(dimension_) + ">"; }

void SO3QuaternionManifold::Plus(const double* x, const double* delta, double* x_plus_delta) const {
    const double qw = x[0];
    const double qx = x[1];
    const double qy = x[2];
    const double qz = x[3];
    RASSERT(std::isfinite(qw) && std::isfinite(qx) && std::isfinite(qy) && std::isfinite(qz));

    // d = exp(delta / 2). Below the threshold sin(theta/2)/theta is 1/2 to
    // the last bit; the first-order form avoids dividing by theta.
    const double theta = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
    double dw;
    double dx;
    double dy;
    double dz;
    if (theta < 1e-15) {
        dw = 1.0;
        dx = 0.5 * delta[0];
        dy = 0.5 * delta[1];
        dz = 0.5 * delta[2];
        const double norm = std::sqrt(dw * dw + dx * dx + dy * dy + dz * dz);
        dw /= norm;
        dx /= norm;
        dy /= norm;
        dz /= norm;
    } else {
        const double half_sin = std::sin(0.5 * theta);
        dw = std::cos(0.5 * theta);
        dx = half_sin * delta[0] / theta;
        dy = half_sin * delta[1] / theta;
        dz = half_sin * delta[2] / theta;
    }

    // Hamilton product q ⊗ d.
    double w = qw * dw - qx * dx - qy * dy - qz * dz;
    double xq = qw * dx + qx * dw + qy * dz - qz * dy;
    double yq = qw * dy - qx * dz + qy * dw + qz * dx;
    double zq = qw * dz + qx * dy - qy * dx + qz * dw;
    const double n2 = w * w + xq * xq + yq * yq + zq * zq;
    if (n2 > 1e-30) {
        // A zero quaternion stays zero rather than becoming NaN.
        const double norm = std::sqrt(n2);
        w /= norm;
        xq /= norm;
        yq /= norm;
        zq /= norm;
    }
    x_plus_delta[0] = w;
    x_plus_delta[1] = xq;
    x_plus_delta[2] = yq;
    x_plus_delta[3] = zq;
}

std::string SO3QuaternionManifold::describe() const { return "SO3Quaternion(right-mult)"; }

void SE3Manifold::Plus(const double* x, const double* delta, double* x_plus_delta) const {
    SO3QuaternionManifold().Plus(x, delta, x_plus_delta);
    for (int i = 0; i < 3; ++i) {
        x_plus_delta[4 + i] = x[4 + i] + delta[3 + i];
    }
}

std::string SE3Manifold::describe() const { return "SE3(quat-right-mult + euclidean T)"; }

void SE3FixedTranslationNormManifold::Plus(const double* x, const double* delta, double* x_plus_delta) const {
    SO3QuaternionManifold().Plus(x, delta, x_plus_delta);

    const double tx = x[4];
    const double ty = x[5];
    const double tz = x[6];
    const double radius = std::sqrt(tx * tx + ty * ty + tz * tz);
    RASSERT(std::isfinite(radius) && radius > 1e-12, radius, tx, ty, tz);
    const double n[3] = {tx / radius, ty / radius, tz / radius};

    // Tangent basis of the sphere at t: Gram-Schmidt of an axis that is far
    // from n, then n x b1.
    const double a[3] = {std::abs(n[0]) < 0.9 ? 1.0 : 0.0, std::abs(n[0]) < 0.9 ? 0.0 : 1.0, 0.0};
    const double n_dot_a = n[0] * a[0] + n[1] * a[1] + n[2] * a[2];
    double b1[3] = {a[0] - n_dot_a * n[0], a[1] - n_dot_a * n[1], a[2] - n_dot_a * n[2]};
    const double b1_norm = std::sqrt(b1[0] * b1[0] + b1[1] * b1[1] + b1[2] * b1[2]);
    RASSERT(std::isfinite(b1_norm) && b1_norm > 1e-12, b1_norm, n[0], n[1], n[2]);
    for (double& value : b1) {
        value /= b1_norm;
    }
    const double b2[3] = {n[1] * b1[2] - n[2] * b1[1], n[2] * b1[0] - n[0] * b1[2], n[0] * b1[1] - n[1] * b1[0]};

    const double u[3] = {tx + delta[3] * b1[0] + delta[4] * b2[0], ty + delta[3] * b1[1] + delta[4] * b2[1],
                         tz + delta[3] * b1[2] + delta[4] * b2[2]};
    const double updated_norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    RASSERT(std::isfinite(updated_norm) && updated_norm > 1e-12, updated_norm, u[0], u[1], u[2]);
    const double scale = radius / updated_norm;
    for (int i = 0; i < 3; ++i) {
        x_plus_delta[4 + i] = u[i] * scale;
    }
}

std::string SE3FixedTranslationNormManifold::describe() const { return "SE3(quat-right-mult + fixed-|T| sphere)"; }

std::array<double, 12> TangentBasis(const double* x_normalized) {
    RASSERT(x_normalized != nullptr);
    const double* x = x_normalized;
    // Columns 1..3 of the identity.
    const std::array<double, 12> fallback{0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    const double nrm = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3]);
    if (nrm < 1e-15) {
        return fallback;
    }
    // v = x + sign(x0) |x| e0 (x0 = 0 takes the minus sign): the reflection
    // H = I - 2 v v^T / |v|^2 maps x onto the first axis, so H's other
    // columns span the complement of x. The sign choice keeps |v| away from
    // zero.
    const double v[4] = {x[0] > 0.0 ? x[0] + nrm : x[0] - nrm, x[1], x[2], x[3]};
    const double s = v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3];
    if (s < 1e-30) {
        return fallback;
    }
    std::array<double, 12> basis{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            const double identity = r == c + 1 ? 1.0 : 0.0;
            basis[static_cast<std::size_t>(r * 3 + c)] = identity - (2.0 / s) * v[r] * v[c + 1];
        }
    }
    return basis;
}

void HomogeneousPoint3DManifold::Plus(const double* x, const double* delta, double* x_plus_delta) const {
    const std::array<double, 12> basis = TangentBasis(x);
    double y[4];
    for (int r = 0; r < 4; ++r) {
        y[r] = x[r] + basis[static_cast<std::size_t>(r * 3)] * delta[0] +
               basis[static_cast<std::size_t>(r * 3 + 1)] * delta[1] +
               basis[static_cast<std::size_t>(r * 3 + 2)] * delta[2];
    }
    const double n2 = y[0] * y[0] + y[1] * y[1] + y[2] * y[2] + y[3] * y[3];
    RASSERT(n2 > 1e-30, n2);
    const double norm = std::sqrt(n2);
    for (int r = 0; r < 4; ++r) {
        x_plus_delta[r] = y[r] / norm;
    }
}

void HomogeneousPoint3DManifold::PlusJacobian(const double* x_global, double* J_global_by_local) const {
    const std::array<double, 12> basis = TangentBasis(x_global);
    for (std::size_t i = 0; i < basis.size(); ++i) {
        J_global_by_local[i] = basis[i];
    }
}

std::string HomogeneousPoint3DManifold::describe() const { return "HomogeneousPoint3D(Householder B.2)"; }

}  // namespace kestrivan::algorithms::sfm::ba

namespace kestrivan::algorithms::sfm::ba {

FreezeSubsetManifold::FreezeSubsetManifold(std::unique_ptr<Manifold> parent, std::vector<int> free)
    : parent_(std::move(parent)), free_(std::move(free)) {
    RASSERT(parent_ != nullptr);
    RASSERT(!free_.empty());
    for (std::size_t i = 0; i < free_.size(); ++i) {
        RASSERT(free_[i] >= 0 && free_[i] < parent_->GlobalSize(), free_[i], parent_->GlobalSize());
    }
}

void FreezeSubsetManifold::Plus(const double* x, const double* delta, double* x_plus_delta) const {
    std::vector<double> full(static_cast<std::size_t>(parent_->GlobalSize()), 0.0);
    for (std::size_t i = 0; i < free_.size(); ++i) {
        full[static_cast<std::size_t>(free_[i])] = delta[i];
    }
    parent_->Plus(x, full.data(), x_plus_delta);
}

void FreezeSubsetManifold::PlusJacobian(const double* x_global, double* J_global_by_local) const {
    const std::size_t n = static_cast<std::size_t>(parent_->GlobalSize());
    const std::size_t k = free_.size();
    // The parent's tangent is its ambient space (Euclidean parents), so its
    // Jacobian is n x n.
    std::vector<double> full(n * n, 0.0);
    parent_->PlusJacobian(x_global, full.data());
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t j = 0; j < k; ++j) {
            J_global_by_local[r * k + j] = full[r * n + static_cast<std::size_t>(free_[j])];
        }
    }
}

std::string FreezeSubsetManifold::describe() const { return "FreezeSubset<" + parent_->describe() + ">"; }

std::unique_ptr<Manifold> makeFreezeSubsetManifold(std::unique_ptr<Manifold> parent, std::vector<int>&& free) {
    return std::make_unique<FreezeSubsetManifold>(std::move(parent), std::move(free));
}

std::unique_ptr<Manifold> makeFreezeSubsetManifold(std::unique_ptr<Manifold> parent, const std::vector<int>& free) {
    return std::make_unique<FreezeSubsetManifold>(std::move(parent), free);
}

}  // namespace kestrivan::algorithms::sfm::ba
