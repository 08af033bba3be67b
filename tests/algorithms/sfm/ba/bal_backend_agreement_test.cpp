// The native and Ceres back ends on Ceres's own BAL problem (16 cameras,
// 22,106 points, 83,718 observations, every camera with its own f, k1, k2):
// both must reach the same optimum, where the generated problems of the
// other back-end tests are small and well conditioned.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "algorithms/sfm/ba/ba_problem.h"
#include "support/bal_problem.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

TEST(BalBackendAgreement, NativeAndCeresReachTheSameCost) {
    test_support::BalProblem bal;
    ASSERT_TRUE(test_support::loadBal(KESTRIVAN_BAL_PROBLEM_FILE, &bal)) << KESTRIVAN_BAL_PROBLEM_FILE;
    BaProblem problem;
    ASSERT_EQ(test_support::balToBaProblem(bal, problem), "");

    // Tolerances far below the default stops, so that each solver runs to
    // the optimum rather than to its own stopping point near it.
    BaSolveOptions options;
    options.max_iterations = 100;
    options.num_threads = 8;
    options.function_tolerance = 1e-14;
    options.gradient_tolerance = 1e-14;
    options.parameter_tolerance = 1e-14;

    BaSolveResult results[2];
    const BaBackendKind kinds[2] = {BaBackendKind::Ceres, BaBackendKind::Native};
    for (int i = 0; i < 2; ++i) {
        options.backend = kinds[i];
        std::ostringstream quiet;  // the Ceres back end's configuration lines
        std::streambuf* previous = std::cerr.rdbuf(quiet.rdbuf());
        results[i] = solveBaProblem(problem, options);
        std::cerr.rdbuf(previous);
        ASSERT_TRUE(results[i].usable) << baBackendKindName(kinds[i]) << ": " << results[i].message;
        // The conversion keeps BAL's own cost.
        const double bal_cost = test_support::balCost(bal);
        EXPECT_NEAR(results[i].initial_cost, bal_cost, 1e-9 * bal_cost);
        EXPECT_LT(results[i].final_cost, 0.01 * results[i].initial_cost);
    }
    EXPECT_NEAR(results[1].final_cost, results[0].final_cost, 1e-9 * results[0].final_cost)
        << "Ceres " << results[0].iterations << " iterations, native " << results[1].iterations;
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
