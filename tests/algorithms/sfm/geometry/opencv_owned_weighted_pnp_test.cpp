#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"
#include "pnp_test_support.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using pnp_test::centreError;
using pnp_test::makePnpCase;
using pnp_test::PnpCase;
using pnp_test::rotationErrorDegrees;
using pnp_test::sceneConfig;

constexpr double kFocal = 300.0;

CorrespondenceEvidence fiducial(double weight, std::uint64_t group) {
    return {CorrespondenceEvidenceSource::FiducialGeometry, weight, group};
}

// Every fourth true correspondence becomes a fiducial corner of one of
// three markers, weighing 4.
std::vector<CorrespondenceEvidence> sceneEvidence(const PnpCase& c) {
    std::vector<CorrespondenceEvidence> evidence(c.rays.size());
    int seen = 0;
    for (std::size_t i = 0; i < evidence.size(); ++i) {
        if (c.correspondences.outlier[i] == 0 && seen++ % 4 == 0) {
            evidence[i] = fiducial(4.0, 1 + static_cast<std::uint64_t>(seen % 3));
        }
    }
    return evidence;
}

TEST(WeightedOwnedPnp, RecoversTheHeldOutCameraAndReportsWeightedSupport) {
    for (const double outliers : {0.1, 0.3}) {
        const PnpCase c = makePnpCase(outliers);
        const std::vector<CorrespondenceEvidence> evidence = sceneEvidence(c);
        PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedParallel);
        config.maximum_workers = 8;
        config.min_inlier_fiducial_groups = 3;
        const PnpSolverResult result =
            solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, evidence, kFocal);
        SCOPED_TRACE(outliers);
        ASSERT_EQ(result.error_code, "");
        EXPECT_LT(rotationErrorDegrees(result.pose, c.true_pose), 0.1);
        EXPECT_LT(centreError(result.pose, c.true_pose), 0.01 * c.scene_size);
        double support = 0.0;
        for (const std::int32_t index : result.inliers) {
            support += evidence[static_cast<std::size_t>(index)].weight;
            EXPECT_EQ(c.correspondences.outlier[static_cast<std::size_t>(index)], 0);
        }
        EXPECT_EQ(result.weighted_inlier_support, support);
        EXPECT_NEAR(result.inlier_ratio, support / totalEvidenceWeight(evidence), 1e-12);
        EXPECT_EQ(result.inlier_fiducial_groups, 3U);
        // Always serial, whatever the solver and worker settings say.
        EXPECT_EQ(result.workers, 1);
        EXPECT_FALSE(result.parallel_execution_used);
        EXPECT_FALSE(result.owned_epnp_opencv_eigen_mtm);
        EXPECT_EQ(result.batches, 0);

        const PnpSolverResult again =
            solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, evidence, kFocal);
        EXPECT_EQ(again.pose, result.pose);
        EXPECT_EQ(again.sample_ordered_hash, result.sample_ordered_hash);
        EXPECT_EQ(again.rng_final_state, result.rng_final_state);
    }
}

TEST(WeightedOwnedPnp, RequestsReachTheWeightedSolveOnlyWithEvidenceOrGroupMinimums) {
    const PnpCase c = makePnpCase(0.2);
    const std::vector<CorrespondenceEvidence> unit(c.rays.size());
    struct Case {
        const char* name;
        std::uint64_t min_sample_groups;
        std::uint64_t min_inlier_groups;
        bool weighted;
        const char* code;
    };
    const Case cases[] = {
        {"unit evidence", 0, 0, false, ""},
        // Unit evidence has no groups: no hypothesis passes the filter.
        {"inlier groups", 0, 1, true, "WEIGHTED_PNP_FAILED"},
        {"sample groups", 1, 0, true, "WEIGHTED_PNP_FAILED"},
    };
    for (const Case& k : cases) {
        PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
        config.max_iterations = 50;
        config.min_sample_fiducial_groups = k.min_sample_groups;
        config.min_inlier_fiducial_groups = k.min_inlier_groups;
        const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, unit, kFocal);
        EXPECT_EQ(result.error_code, k.code) << k.name;
        // The weighted solve finds nothing to accept and runs to the cap.
        if (k.weighted) {
            EXPECT_EQ(result.iterations, 50) << k.name;
            EXPECT_EQ(result.hypotheses, k.min_sample_groups == 0 ? 50 : 0) << k.name;
        } else {
            EXPECT_LT(result.iterations, 50) << k.name;
        }
    }
}

TEST(WeightedOwnedPnp, GroupMinimumsWithoutEvidenceFailWithoutAPose) {
    // No item can name a group, so no weighted answer exists; the request
    // fails like a weighted solve that found nothing.
    const PnpCase c = makePnpCase(0.2);
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.min_inlier_fiducial_groups = 1;
    const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, kFocal);
    EXPECT_EQ(result.error_code, "WEIGHTED_PNP_FAILED");
    EXPECT_EQ(result.pose, PnpSolverResult{}.pose);
    EXPECT_TRUE(result.inliers.empty());
}

TEST(WeightedOwnedPnp, SupportDecidesBeforeCountAndTheMinimumComparesWeight) {
    // Five exact correspondences weighing 0.5 each: every hypothesis has all
    // five as inliers, but 2.5 units of support fall short of 3.
    std::vector<Point3> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    const std::array<double, 12> pose = pnp_test::makePose({0.0, 1.0, 0.2}, 15.0, {0.3, 0.2, -5.0});
    std::vector<Point2> rays;
    for (const Point3& p : points) {
        const Point3 x = pnp_test::toCamera(pose, p);
        rays.push_back({x[0] / x[2], x[1] / x[2]});
    }
    std::vector<CorrespondenceEvidence> evidence(5, fiducial(0.5, 1));
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.min_inliers = 3;
    const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(points, rays, config, evidence, kFocal);
    EXPECT_EQ(result.error_code, "INSUFFICIENT_WEIGHTED_INLIERS");
    EXPECT_EQ(result.inlier_count, 5);
    EXPECT_EQ(result.weighted_inlier_support, 2.5);
    EXPECT_EQ(result.inlier_ratio, 1.0);
    // The first hypothesis holds all the weight, so the loop ends with it.
    EXPECT_EQ(result.iterations, 1);
    EXPECT_LT(rotationErrorDegrees(result.pose, pose), 1e-3);

    // Four correspondences cannot make a weighted sample: a failure, no pose.
    points.pop_back();
    rays.pop_back();
    evidence.pop_back();
    const PnpSolverResult four = solveOpenCvOwnedPnpRansacNormalized(points, rays, config, evidence, kFocal);
    EXPECT_EQ(four.error_code, "WEIGHTED_PNP_FAILED");
    EXPECT_EQ(four.pose, PnpSolverResult{}.pose);
    EXPECT_TRUE(four.inliers.empty());
}

TEST(WeightedOwnedPnp, HeavierSupportWinsOverMoreInliers) {
    // Two poses explain disjoint sets: six light natural correspondences of
    // one, five heavy fiducial ones of the other. The heavy set wins.
    const std::array<double, 12> light_pose = pnp_test::makePose({0.0, 1.0, 0.0}, 0.0, {0.0, 0.0, -6.0});
    const std::array<double, 12> heavy_pose = pnp_test::makePose({0.0, 1.0, 0.0}, 25.0, {1.5, 0.5, -5.0});
    const std::vector<Point3> light_points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {-1, 0.5, 0.3}};
    const std::vector<Point3> heavy_points{
        {0.2, 0.1, 0.5}, {1.2, -0.3, 0.1}, {-0.5, 1.1, 0.4}, {0.3, 0.2, 1.4}, {0.9, 0.8, -0.6}};
    std::vector<Point3> points;
    std::vector<Point2> rays;
    std::vector<CorrespondenceEvidence> evidence;
    for (const Point3& p : light_points) {
        const Point3 x = pnp_test::toCamera(light_pose, p);
        points.push_back(p);
        rays.push_back({x[0] / x[2], x[1] / x[2]});
        evidence.push_back({});
    }
    for (const Point3& p : heavy_points) {
        const Point3 x = pnp_test::toCamera(heavy_pose, p);
        points.push_back(p);
        rays.push_back({x[0] / x[2], x[1] / x[2]});
        evidence.push_back(fiducial(2.0, 7));
    }
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.min_inliers = 5;
    const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(points, rays, config, evidence, kFocal);
    EXPECT_EQ(result.error_code, "");
    EXPECT_EQ(result.inliers, (std::vector<std::int32_t>{6, 7, 8, 9, 10}));
    EXPECT_EQ(result.weighted_inlier_support, 10.0);
    EXPECT_EQ(result.inlier_fiducial_groups, 1U);
    EXPECT_LT(rotationErrorDegrees(result.pose, heavy_pose), 1e-3);
}

TEST(WeightedOwnedPnp, SeedZeroStaysZero) {
    const PnpCase c = makePnpCase(0.2);
    const std::vector<CorrespondenceEvidence> evidence = sceneEvidence(c);
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.seed = 0;
    const PnpSolverResult zero = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, evidence, kFocal);
    config.seed = 0xffffffffULL;
    const PnpSolverResult other = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, evidence, kFocal);
    EXPECT_EQ(zero.error_code, "");
    EXPECT_EQ(zero.rng_seed, 0U);
    EXPECT_NE(zero.sample_ordered_hash, other.sample_ordered_hash);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
