#pragma once

// Robust losses: rho(s) of the squared residual norm s of a factor, with its
// first and second derivatives, so that large residuals (outliers) weigh
// less than in plain least squares. Losses are immutable and shared between
// factors.

#include <array>
#include <memory>
#include <string>

namespace kestrivan::algorithms::sfm::ba {

class LossFunction {
public:
    virtual ~LossFunction() = default;

    // (rho(s), rho'(s), rho''(s)). Never fails: a negative or NaN s simply
    // runs through the formulas.
    virtual std::array<double, 3> Evaluate(double s) const = 0;
    virtual std::string describe() const = 0;
};

// rho(s) = s.
class TrivialLoss : public LossFunction {
public:
    std::array<double, 3> Evaluate(double s) const override;
    std::string describe() const override;
};

// Quadratic up to s = delta^2, then linear in the residual norm.
class HuberLoss : public LossFunction {
public:
    explicit HuberLoss(double delta) : delta_(delta) {}
    std::array<double, 3> Evaluate(double s) const override;
    std::string describe() const override;
    double delta() const { return delta_; }

private:
    double delta_;
};

// rho(s) = c^2 ln(1 + s / c^2).
class CauchyLoss : public LossFunction {
public:
    explicit CauchyLoss(double c) : c_(c) {}
    std::array<double, 3> Evaluate(double s) const override;
    std::string describe() const override;
    double c() const { return c_; }

private:
    double c_;
};

// The Huber loss of `width`, for priors that hold a value near `center`;
// the centre lives in the residual of the factor that uses the loss and
// appears here only in the description.
class StickyPriorLoss : public LossFunction {
public:
    StickyPriorLoss(double center, double width) : center_(center), width_(width) {}
    std::array<double, 3> Evaluate(double s) const override;
    std::string describe() const override;
    double center() const { return center_; }
    double width() const { return width_; }

private:
    double center_;
    double width_;
};

// weight * inner. The inner loss must be present and the weight finite and
// positive (runtime check).
class ScaledLoss : public LossFunction {
public:
    ScaledLoss(std::shared_ptr<const LossFunction> inner, double weight);
    std::array<double, 3> Evaluate(double s) const override;
    std::string describe() const override;
    const std::shared_ptr<const LossFunction>& inner() const { return inner_; }
    double weight() const { return weight_; }

private:
    std::shared_ptr<const LossFunction> inner_;
    double weight_;
};

// `inner` scaled by `weight` (present, finite and positive: runtime check).
// A weight of exactly 1 returns `inner` itself.
std::shared_ptr<const LossFunction> scaledLoss(std::shared_ptr<const LossFunction> inner, double weight);

}  // namespace kestrivan::algorithms::sfm::ba
