#pragma once

// What the Ceres back end keeps between translating a BA problem and solving
// it, and the two steps themselves. This header pulls in Ceres; only the
// Ceres back end's sources and its tests include it.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ceres/local_parameterization.h>
#include <ceres/problem.h>

#include "algorithms/sfm/ba/ba_problem.h"

namespace kestrivan::algorithms::sfm::ba {

namespace ceres_backend {
class CeresTrialDiagnostics;
}

// Declaration order is destruction order reversed: the Ceres problem goes
// first (it deletes its cost functions and loss adapters, and refers to
// everything below), then the observer, the parameterizations and the
// working copies.
struct CeresProblemState {
    CeresProblemState();
    ~CeresProblemState();

    // BA block id -> index of its working copy in block_values.
    std::unordered_map<ParameterBlockId, std::uint32_t> block_index;
    // The values Ceres optimises; each buffer keeps its address from
    // registration until the next build.
    std::vector<std::vector<double>> block_values;
    // One per BA manifold, at its ManifoldId.
    std::vector<std::unique_ptr<ceres::LocalParameterization>> manifold_adapters;
    std::unique_ptr<ceres_backend::CeresTrialDiagnostics> trial_diagnostics;
    std::unique_ptr<ceres::Problem> problem;
};

// Translates `problem` into state.problem: working copies, one
// parameterization per manifold, one cost per factor chosen by its kind, one
// loss adapter per distinct loss object, and the diagnostic variants that
// the "KESTRIVAN_CERES_" environment switches select (read on every call;
// each accepts exactly "0" or "1"). Writes its configuration lines to
// standard error. Returns the empty text when the Ceres problem is complete,
// otherwise the reason. The BA problem must be valid (validateBaProblem) and
// outlive the state: the costs refer to its factors and losses.
std::string build(CeresProblemState& state, const BaProblem& problem, const BaSolveOptions& options);

// Solves the problem of a successful build and fills a result from Ceres's
// summary, the working copies and the residual statistics.
BaSolveResult runCeresSolve(CeresProblemState& state, const BaProblem& problem, const BaSolveOptions& options);

}  // namespace kestrivan::algorithms::sfm::ba
