#pragma once

// A factor with chosen kind, block count and fixed residuals, for problem
// tests that care about structure and statistics rather than geometry. It
// can count its destruction and tell whether it was asked to evaluate.

#include <string>
#include <utility>
#include <vector>

#include "algorithms/sfm/ba/reprojection_factor.h"

namespace kestrivan::algorithms::sfm::ba::testing {

class StubFactor : public Factor {
public:
    StubFactor(FactorKind kind, int blocks, std::vector<double> residuals, bool evaluable = true,
               int* destroyed = nullptr)
        : kind_(kind), blocks_(blocks), residuals_(std::move(residuals)), evaluable_(evaluable),
          destroyed_(destroyed) {}
    ~StubFactor() override {
        if (destroyed_ != nullptr) {
            ++*destroyed_;
        }
    }

    FactorKind kind() const override { return kind_; }
    std::vector<int> parameterSlots() const override {
        std::vector<int> slots;
        for (int i = 0; i < blocks_; ++i) {
            slots.push_back(i);
        }
        return slots;
    }
    int residualCount() const override { return static_cast<int>(residuals_.size()); }
    bool evaluate(const double* const* /*parameters*/, double* residuals, double** /*jacobians*/) const override {
        if (!evaluable_) {
            return false;
        }
        for (std::size_t i = 0; i < residuals_.size(); ++i) {
            residuals[i] = residuals_[i];
        }
        return true;
    }
    std::string describe() const override { return "Stub"; }

private:
    FactorKind kind_;
    int blocks_;
    std::vector<double> residuals_;
    bool evaluable_;
    int* destroyed_;
};

}  // namespace kestrivan::algorithms::sfm::ba::testing
