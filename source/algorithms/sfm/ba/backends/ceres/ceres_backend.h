#pragma once

// The Ceres Solver back end of bundle adjustment. Each solve validates the
// problem, translates it into a fresh Ceres problem over working copies of
// the parameter values, runs Ceres and returns Ceres's summary and the solved
// values; the caller's problem is never changed. Ceres itself stays out of
// this header.

#include <memory>
#include <string>

#include "algorithms/sfm/ba/ba_problem.h"

namespace kestrivan::algorithms::sfm::ba {

struct CeresProblemState;

class CeresBackend : public BaBackend {
public:
    CeresBackend();
    ~CeresBackend() override;
    CeresBackend(const CeresBackend&) = delete;
    CeresBackend& operator=(const CeresBackend&) = delete;

    // Refusals (LAPACK unavailable, invalid problem, failed translation) come
    // back as status 4 with nothing solved; an exception that Ceres's solve
    // lets out (its linear solvers refuse a set-up by throwing) as status 3
    // with the exception's text. Runtime check failures propagate.
    BaSolveResult solve(const BaProblem& problem, const BaSolveOptions& options) override;
    std::string name() const override;

private:
    std::unique_ptr<CeresProblemState> state;
};

}  // namespace kestrivan::algorithms::sfm::ba
