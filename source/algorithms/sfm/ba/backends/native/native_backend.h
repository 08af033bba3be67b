#pragma once

// The system's own bundle adjustment solver: a trust-region
// Levenberg-Marquardt loop over the tangent coordinates of the free blocks.
// With free points and free cameras/intrinsics the points are eliminated by
// a point Schur complement and the retained system is solved densely;
// otherwise the damped full sparse normal matrix is factorised by a sparse
// LDLT. The problem is only read: solved values come back in the result,
// whose message ends with a one-line statistics report.

#include <string>

#include "algorithms/sfm/ba/ba_problem.h"

namespace kestrivan::algorithms::sfm::ba {

class NativeBackend : public BaBackend {
public:
    ~NativeBackend() override {}
    BaSolveResult solve(const BaProblem& problem, const BaSolveOptions& options) override;
    std::string name() const override { return "KestrivanNativeLM"; }
};

}  // namespace kestrivan::algorithms::sfm::ba
