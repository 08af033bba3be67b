#include "algorithms/sfm/ba/loss_function.h"

#include <cmath>
#include <utility>

#include "algorithms/sfm/ba/describe_number.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

std::array<double, 3> huber(double delta, double s) {
    // Any s that fails the quadratic test (NaN included) takes the
    // square-root branch.
    if (s <= delta * delta) {
        return {s, 1.0, 0.0};
    }
    const double r = std::sqrt(s);
    return {2.0 * delta * r - delta * delta, delta / r, -0.5 * delta / (s * r)};
}

}  // namespace

std::array<double, 3> TrivialLoss::Evaluate(double s) const { return {s, 1.0, 0.0}; }

std::string TrivialLoss::describe() const { return "TrivialLoss"; }

std::array<double, 3> HuberLoss::Evaluate(double s) const { return huber(delta_, s); }

std::string HuberLoss::describe() const { return "HuberLoss(\xCE\xB4=" + describeNumber(delta_) + ")"; }

std::array<double, 3> CauchyLoss::Evaluate(double s) const {
    const double c2 = c_ * c_;
    const double u = s / c2 + 1.0;
    const double inverse = 1.0 / u;
    return {c2 * std::log(u), inverse, -(inverse * inverse) / c2};
}

std::string CauchyLoss::describe() const { return "CauchyLoss(c=" + describeNumber(c_) + ")"; }

std::array<double, 3> StickyPriorLoss::Evaluate(double s) const { return huber(width_, s); }

std::string StickyPriorLoss::describe() const {
    return "StickyPrior(center=" + describeNumber(center_) + ", width=" + describeNumber(width_) + ")";
}

ScaledLoss::ScaledLoss(std::shared_ptr<const LossFunction> inner, double weight)
    : inner_(std::move(inner)), weight_(weight) {
    RASSERT(inner_ != nullptr && std::isfinite(weight_) && weight_ > 0.0, inner_ != nullptr, weight_);
}

std::array<double, 3> ScaledLoss::Evaluate(double s) const {
    const std::array<double, 3> rho = inner_->Evaluate(s);
    return {weight_ * rho[0], weight_ * rho[1], weight_ * rho[2]};
}

std::string ScaledLoss::describe() const {
    return "ScaledLoss(weight=" + describeNumber(weight_) + ",inner=" + inner_->describe() + ")";
}

std::shared_ptr<const LossFunction> scaledLoss(std::shared_ptr<const LossFunction> inner, double weight) {
    RASSERT(inner != nullptr && std::isfinite(weight) && weight > 0.0, inner != nullptr, weight);
    if (weight == 1.0) {
        return inner;
    }
    return std::make_shared<const ScaledLoss>(std::move(inner), weight);
}

}  // namespace kestrivan::algorithms::sfm::ba
