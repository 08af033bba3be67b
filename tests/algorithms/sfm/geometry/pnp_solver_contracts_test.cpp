#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

TEST(PnpSolverContracts, NamesAvailabilityAndBearingSolverPerValue) {
    struct Case {
        std::int32_t value;
        const char* name;
        bool available;
        std::int32_t bearing_solver;
    };
    const Case cases[] = {
        {0, "opencv_current", true, 5},
        {1, "opencv_iterative", true, 1},
        {2, "opencv_epnp", true, 2},
        {3, "opencv_owned_serial", true, 3},
        {4, "opencv_owned_parallel", true, 4},
        {5, "opengv_kneip", true, 5},
        {6, "opengv_gao", false, 6},
        {7, "opengv_epnp", false, 7},
        {8, "poselib_ding", false, 8},
        {9, "invalid", false, 9},
        {-1, "invalid", false, -1},
    };
    for (const Case& c : cases) {
        const auto solver = static_cast<PnpSolver>(c.value);
        SCOPED_TRACE(c.value);
        EXPECT_EQ(toString(solver), c.name);
        EXPECT_EQ(pnpSolverAvailable(solver), c.available);
        EXPECT_EQ(static_cast<std::int32_t>(bearingPnpSolver(solver)), c.bearing_solver);
    }
}

TEST(PnpSolverContracts, PercentileInterpolatesBetweenNeighbours) {
    struct Case {
        std::vector<double> values;
        double q;
        double expected;
    };
    const Case cases[] = {
        {{4.0, 1.0, 3.0, 2.0}, 0.5, 2.5},  // sorted first
        {{1.0, 2.0, 3.0, 4.0}, 0.95, 3.85},
        {{1.0, 2.0, 3.0, 4.0}, 0.0, 1.0},
        {{1.0, 2.0, 3.0, 4.0}, 1.0, 4.0},
        {{7.0}, 0.0, 7.0},
        {{7.0}, 0.5, 7.0},
        {{7.0}, 1.0, 7.0},
        {{}, 0.5, -1.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(percentile(c.values, c.q), c.expected, 1e-12) << c.q;
    }
}

TEST(PnpSolverContracts, PercentileOutsideTheUnitIntervalIsABrokenPrecondition) {
    for (const double q : {-0.1, 1.5, 1e300, std::nan("")}) {
        EXPECT_EQ(test_support::failedCondition([q] {
                      percentile({1.0, 2.0}, q);
                  }),
                  "lower < values.size() && upper < values.size()")
            << q;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
