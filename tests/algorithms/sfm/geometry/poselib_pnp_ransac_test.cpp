#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algorithms/sfm/geometry/poselib_pnp_ransac.h"
#include "pnp_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

TEST(PoseLibDingBackEnd, ReportsItselfUnavailableWithTheDefaultPose) {
    const pnp_test::PnpCase c = pnp_test::makePnpCase(0.1);
    const PnpSolverConfig config = pnp_test::sceneConfig(PnpSolver::PoseLibDing);
    const PnpSolverResult results[] = {
        solvePoseLibDingRansacBearings({}, {}, config, 300.0),
        solvePoseLibDingRansacBearings(c.points_3d(), c.bearings, config, 300.0),
        solvePoseLibDingRansacNormalized(c.points_3d(), c.rays, config, 300.0),
    };
    for (const PnpSolverResult& result : results) {
        EXPECT_EQ(result.error_code, "POSELIB_NOT_AVAILABLE");
        EXPECT_EQ(result.pose, PnpSolverResult{}.pose);
        EXPECT_TRUE(result.inliers.empty());
        EXPECT_EQ(result.solver, PnpSolver::PoseLibDing);
        EXPECT_EQ(result.batch_size, 32);
        EXPECT_TRUE(result.refinement_deferred_to_bundle);
        EXPECT_EQ(result.workers, 1);
        EXPECT_EQ(result.median_inlier_error_px, -1.0);
        EXPECT_EQ(result.p95_inlier_error_px, -1.0);
    }
    EXPECT_FALSE(pnpSolverAvailable(PnpSolver::PoseLibDing));
}

TEST(PoseLibDingBackEnd, NonFiniteRayIsABrokenPrecondition) {
    const std::vector<Point3> points{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    for (const Point2 bad : {Point2{std::nan(""), 0.0}, Point2{0.0, INFINITY}}) {
        const std::vector<Point2> rays{{0, 0}, bad, {0, 1}};
        EXPECT_EQ(test_support::failedCondition([&] {
                      solvePoseLibDingRansacNormalized(points, rays, pnp_test::sceneConfig(PnpSolver::PoseLibDing),
                                                       300.0);
                  }),
                  "std::isfinite(norm) && norm > 1e-12");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
