#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"
#include "pnp_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using pnp_test::centreError;
using pnp_test::makePnpCase;
using pnp_test::PnpCase;
using pnp_test::rotationErrorDegrees;
using pnp_test::sceneConfig;

double focalOf(const PnpCase& c) {
    return c.scene.cameras[static_cast<std::size_t>(c.camera)].focal_px;
}

// Indices of the inliers that are outliers of the scene.
int outliersAmongInliers(const PnpCase& c, const PnpSolverResult& result) {
    int count = 0;
    for (const std::int32_t index : result.inliers) {
        count += c.correspondences.outlier[static_cast<std::size_t>(index)];
    }
    return count;
}

void expectSameAnswer(const PnpSolverResult& a, const PnpSolverResult& b) {
    EXPECT_EQ(a.error_code, b.error_code);
    EXPECT_EQ(a.pose, b.pose);
    EXPECT_EQ(a.inliers, b.inliers);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.hypotheses, b.hypotheses);
    EXPECT_EQ(a.rng_final_state, b.rng_final_state);
    EXPECT_EQ(a.sample_ordered_hash, b.sample_ordered_hash);
}

TEST(OwnedPnpRansac, RecoversTheHeldOutCameraWhateverTheModeAndThreadCount) {
    for (const double outliers : {0.1, 0.2, 0.3}) {
        const PnpCase c = makePnpCase(outliers);
        SCOPED_TRACE(outliers);
        PnpSolverConfig serial_config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
        const PnpSolverResult serial =
            solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, serial_config, {}, focalOf(c));
        ASSERT_EQ(serial.error_code, "");
        EXPECT_LT(rotationErrorDegrees(serial.pose, c.true_pose), 0.1);
        EXPECT_LT(centreError(serial.pose, c.true_pose), 0.01 * c.scene_size);
        EXPECT_EQ(outliersAmongInliers(c, serial), 0);
        EXPECT_GT(serial.inlier_count, static_cast<int>(0.9 * (1.0 - outliers) * c.rays.size()));
        EXPECT_TRUE(serial.refinement_applied);
        EXPECT_FALSE(serial.parallel_execution_used);

        for (const int workers : {1, 3, 8}) {
            PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedParallel);
            config.maximum_workers = workers;
            const PnpSolverResult parallel =
                solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c));
            SCOPED_TRACE(workers);
            // Serial and parallel mode commit the same sample sequence.
            expectSameAnswer(parallel, serial);
            EXPECT_EQ(parallel.parallel_execution_used, workers > 1);
            EXPECT_EQ(parallel.workers, workers);
            EXPECT_EQ(parallel.batch_size, kDeterministicBatchSize);
        }
    }
}

TEST(OwnedPnpRansac, SymmetricDecompositionGivesTheSameAnswerForAnyThreadCount) {
    const PnpCase c = makePnpCase(0.3);
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedParallel);
    config.owned_epnp_use_opencv_symmetric_mtm = true;
    config.owned_epnp_source_recheck_inlier_margin = 3;
    config.maximum_workers = 1;
    const PnpSolverResult one = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c));
    ASSERT_EQ(one.error_code, "");
    EXPECT_LT(rotationErrorDegrees(one.pose, c.true_pose), 0.1);
    EXPECT_GT(one.owned_epnp_source_rechecks, 0);
    EXPECT_TRUE(one.owned_epnp_opencv_eigen_mtm);
    config.maximum_workers = 8;
    const PnpSolverResult eight = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c));
    expectSameAnswer(eight, one);
    EXPECT_EQ(eight.owned_epnp_source_rechecks, one.owned_epnp_source_rechecks);
}

TEST(OwnedPnpRansac, ParallelBatchesDiscardSpeculationPastTheDroppedLimit) {
    const PnpCase c = makePnpCase(0.1);
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedParallel);
    config.maximum_workers = 4;
    const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c));
    ASSERT_EQ(result.error_code, "");
    ASSERT_TRUE(result.parallel_execution_used);
    EXPECT_EQ(result.serial_prefix_iterations, 1);
    EXPECT_EQ(result.parallel_activation_remaining_iterations, 999);
    EXPECT_GT(result.speculative_iterations_discarded, 0);
    EXPECT_EQ(result.speculative_iterations_executed - result.speculative_iterations_discarded, result.iterations);

    // Fewer remaining iterations than the activation threshold: serial.
    config.owned_parallel_minimum_remaining_iterations = 1000;
    const PnpSolverResult serial = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c));
    EXPECT_FALSE(serial.parallel_execution_used);
    EXPECT_EQ(serial.workers, 1);
    expectSameAnswer(serial, result);

    // More workers than a batch has jobs: at most one thread per job.
    config.owned_parallel_minimum_remaining_iterations = 1;
    config.maximum_workers = 64;
    const PnpSolverResult wide = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c));
    EXPECT_EQ(wide.workers, kDeterministicBatchSize);
    expectSameAnswer(wide, result);
}

TEST(OwnedPnpRansac, SamplerDrawsLikeOpenCvsGenerator) {
    for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{2391}, std::uint64_t{123456789},
                                     std::uint64_t{0xffffffffULL}, std::uint64_t{0x123456789abcdefULL}}) {
        for (const int n : {6, 97, 1000}) {
            cv::RNG rng(seed);
            std::uint64_t state = seed;
            for (int draw = 0; draw < 200; ++draw) {
                ASSERT_EQ(uniformIndex(state, n), rng.uniform(0, n)) << seed << " " << n << " " << draw;
            }
            EXPECT_EQ(state, rng.state);
        }
    }
    // OpenCV replaces a zero seed by 0xffffffff, and so does the RANSAC.
    const PnpCase c = makePnpCase(0.2);
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.seed = 0;
    const PnpSolverResult zero = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c));
    config.seed = 0xffffffffULL;
    const PnpSolverResult replaced = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c));
    expectSameAnswer(zero, replaced);
    EXPECT_EQ(cv::RNG(0).state, 0xffffffffULL);
}

TEST(OwnedPnpRansac, SampleHoldsFiveDistinctIndicesAndRejectedDrawsAdvanceTheState) {
    std::uint64_t state = 2391;
    std::array<int, 5> sample{};
    uniform(state, 5, sample);
    std::array<int, 5> sorted = sample;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::array<int, 5>{0, 1, 2, 3, 4}));
    // Replaying the raw draws: the sample is the first occurrence of each.
    cv::RNG rng(2391);
    std::vector<int> firsts;
    while (firsts.size() < 5) {
        const int index = rng.uniform(0, 5);
        if (std::find(firsts.begin(), firsts.end(), index) == firsts.end()) {
            firsts.push_back(index);
        }
    }
    EXPECT_EQ(std::vector<int>(sample.begin(), sample.end()), firsts);
    EXPECT_EQ(state, rng.state);
}

TEST(OwnedPnpRansac, IterationLimitFollowsOpenCvsBound) {
    struct Case {
        int maximum;
        double confidence;
        double outlier_ratio;
        int expected;
    };
    const Case cases[] = {
        {100, 0.999, 0.0, 0},    // no outliers: stop
        {100, 0.999, 0.3, 38},   // ln(0.001) / ln(1 - 0.7^5) = 37.54
        {30, 0.999, 0.3, 30},    // never above the current limit
        {100, 0.999, 0.9, 100},  // needs far more than allowed
        {100, 0.999, 1.0, 100},  // every point an outlier
        {100, 1.5, -0.5, 0},     // both clamped to [0, 1]
        {1000, 0.99, 0.5, 145},  // ln(0.01) / ln(31/32) = 145.05
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updateIterationLimit(c.maximum, c.confidence, c.outlier_ratio), c.expected)
            << c.maximum << " " << c.confidence << " " << c.outlier_ratio;
    }
    EXPECT_EQ(test_support::failedCondition([] { updateIterationLimit(0, 0.99, 0.5); }),
              "model_points > 0 && maximum_iterations > 0");
}

TEST(OwnedPnpRansac, InputFailuresReturnTheInitialResultWithTheirCode) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Point3> six_points{{0, 0, 5}, {1, 0, 5}, {0, 1, 6}, {1, 1, 4}, {2, 1, 5}, {1, 2, 7}};
    const std::vector<Point2> six_rays{{0, 0}, {0.2, 0}, {0, 0.16}, {0.25, 0.25}, {0.4, 0.2}, {0.14, 0.28}};
    struct Case {
        const char* name;
        std::vector<Point3> points;
        std::vector<Point2> rays;
        const char* code;
    };
    auto with_point = [&](std::size_t i, Point3 p) {
        auto points = six_points;
        points[i] = p;
        return points;
    };
    auto with_ray = [&](std::size_t i, Point2 r) {
        auto rays = six_rays;
        rays[i] = r;
        return rays;
    };
    const Case cases[] = {
        {"three",
         {six_points.begin(), six_points.begin() + 3},
         {six_rays.begin(), six_rays.begin() + 3},
         "NOT_ENOUGH_POINTS"},
        {"mismatch before count", {six_points.begin(), six_points.begin() + 3}, six_rays, "MISMATCHED_ARRAY_SIZES"},
        {"point", with_point(2, {0, inf, 5}), six_rays, "NON_FINITE_3D_POINT"},
        {"ray", six_points, with_ray(2, {nan, 0}), "NON_FINITE_NORMALIZED_RAY"},
        {"point first", with_point(1, {nan, 0, 5}), with_ray(1, {inf, 0}), "NON_FINITE_3D_POINT"},
        {"earlier ray wins", with_point(4, {nan, 0, 5}), with_ray(1, {inf, 0}), "NON_FINITE_NORMALIZED_RAY"},
    };
    for (const Case& c : cases) {
        const PnpSolverResult result =
            solveOpenCvOwnedPnpRansacNormalized(c.points, c.rays, sceneConfig(PnpSolver::OpenCvOwnedSerial), {}, 300.0);
        EXPECT_EQ(result.error_code, c.code) << c.name;
        EXPECT_TRUE(result.inliers.empty()) << c.name;
        EXPECT_EQ(result.iterations, 0) << c.name;
        EXPECT_EQ(result.pose, PnpSolverResult{}.pose) << c.name;
        EXPECT_TRUE(result.rng_owned) << c.name;
        EXPECT_EQ(result.sample_ordered_hash, kSampleHashStart) << c.name;
    }
}

TEST(OwnedPnpRansac, ConfigurationOutsideItsBoundsIsABrokenInvariant) {
    const PnpCase c = makePnpCase(0.1);
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.owned_epnp_use_opencv_symmetric_mtm = true;  // parallel mode only
    EXPECT_NE(test_support::failedCondition(
                  [&] { solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c)); }),
              "");
    config = sceneConfig(PnpSolver::OpenCvOwnedParallel);
    config.owned_parallel_serial_prefix_iterations = 0;
    EXPECT_NE(test_support::failedCondition(
                  [&] { solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c)); }),
              "");
}

// Five exact correspondences of a pose and what a direct solve makes of
// them: with four or five there is no RANSAC.
struct SmallCase {
    std::vector<Point3> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {-1, 0.5, 0.3}};
    std::vector<Point2> rays;
    std::array<double, 12> pose = pnp_test::makePose({0.2, 1.0, 0.1}, 20.0, {0.5, -0.4, -6.0});
    SmallCase() {
        for (const Point3& p : points) {
            const Point3 x = pnp_test::toCamera(pose, p);
            rays.push_back({x[0] / x[2], x[1] / x[2]});
        }
    }
};

TEST(OwnedPnpRansac, FourOrFiveCorrespondencesAreSolvedDirectlyAndOnlyFittingOnesReported) {
    SmallCase s;
    for (const std::size_t n : {std::size_t{4}, std::size_t{5}}) {
        std::vector<Point3> points(s.points.begin(), s.points.begin() + static_cast<long>(n));
        std::vector<Point2> rays(s.rays.begin(), s.rays.begin() + static_cast<long>(n));
        PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
        config.min_inliers = 0;
        const PnpSolverResult exact = solveOpenCvOwnedPnpRansacNormalized(points, rays, config, {}, 300.0);
        EXPECT_EQ(exact.error_code, "") << n;
        EXPECT_EQ(exact.inlier_count, static_cast<int>(n));
        EXPECT_EQ(exact.iterations, 1);
        EXPECT_EQ(exact.hypotheses, 1);
        EXPECT_EQ(exact.rng_final_state, 0U);
        EXPECT_LT(rotationErrorDegrees(exact.pose, s.pose), 1e-3) << n;
        EXPECT_LT(centreError(exact.pose, s.pose), 1e-3) << n;
    }
    // An outlier among five pulls the pose off; it must not be reported as
    // an inlier, and the count falls below a minimum of five.
    std::vector<Point3> points(s.points.begin(), s.points.begin() + 5);
    std::vector<Point2> rays(s.rays.begin(), s.rays.begin() + 5);
    rays[3][0] += 0.3;
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.min_inliers = 5;
    const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(points, rays, config, {}, 300.0);
    EXPECT_EQ(result.error_code, "INSUFFICIENT_INLIERS");
    EXPECT_LT(result.inlier_count, 5);
    EXPECT_EQ(static_cast<int>(result.inliers.size()), result.inlier_count);
    EXPECT_EQ(std::count(result.inliers.begin(), result.inliers.end(), 3), 0);
}

TEST(OwnedPnpRansac, FiveInliersKeepTheRansacPoseWhenTheRefitCannotStart) {
    // Five consistent, non-planar correspondences among random ones: the
    // iterative refit needs six points for its start and raises, so the
    // RANSAC pose stands as the refit.
    SmallCase s;
    std::vector<Point3> points(s.points.begin(), s.points.begin() + 5);
    std::vector<Point2> rays(s.rays.begin(), s.rays.begin() + 5);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    for (int i = 0; i < 3; ++i) {
        points.push_back({spread(rng), spread(rng), spread(rng)});
        rays.push_back({spread(rng), spread(rng)});
    }
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.min_inliers = 5;
    const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(points, rays, config, {}, 300.0);
    EXPECT_EQ(result.error_code, "");
    EXPECT_EQ(result.inliers, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(result.refinement_attempted);
    EXPECT_TRUE(result.refinement_applied);
    EXPECT_LT(rotationErrorDegrees(result.pose, s.pose), 1e-3);
}

TEST(OwnedPnpRansac, AHypothesisWithoutOutliersEndsTheLoop) {
    // Exact correspondences: the first sample explains all of them, the
    // bound drops to 0 and no second sample is drawn, in either mode.
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    const std::array<double, 12> pose = pnp_test::makePose({1.0, 0.3, 0.0}, 30.0, {0.2, -0.1, -5.0});
    std::vector<Point3> points;
    std::vector<Point2> rays;
    for (int i = 0; i < 20; ++i) {
        const Point3 p{spread(rng), spread(rng), spread(rng)};
        const Point3 x = pnp_test::toCamera(pose, p);
        points.push_back(p);
        rays.push_back({x[0] / x[2], x[1] / x[2]});
    }
    for (const PnpSolver solver : {PnpSolver::OpenCvOwnedSerial, PnpSolver::OpenCvOwnedParallel}) {
        PnpSolverConfig config = sceneConfig(solver);
        config.maximum_workers = 4;
        const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(points, rays, config, {}, 300.0);
        EXPECT_EQ(result.error_code, "") << toString(solver);
        EXPECT_EQ(result.iterations, 1) << toString(solver);
        EXPECT_EQ(result.inlier_count, 20) << toString(solver);
        EXPECT_LT(rotationErrorDegrees(result.pose, pose), 1e-3) << toString(solver);
    }
}

TEST(OwnedPnpRansac, NoHypothesisBeyondFourInliersFailsAfterEveryIteration) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    std::vector<Point3> points;
    std::vector<Point2> rays;
    for (int i = 0; i < 12; ++i) {
        points.push_back({spread(rng), spread(rng), 5.0 + spread(rng)});
        rays.push_back({spread(rng), spread(rng)});
    }
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.max_iterations = 40;
    config.reprojection_error_px = 0.01;
    const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(points, rays, config, {}, 300.0);
    EXPECT_EQ(result.error_code, "PNP_FAILED");
    EXPECT_EQ(result.iterations, 40);
    EXPECT_TRUE(result.inliers.empty());
    EXPECT_NE(result.rng_final_state, 0U);
}

TEST(OwnedPnpRansac, TooFewInliersKeepPoseAndInliers) {
    const PnpCase c = makePnpCase(0.2);
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    config.min_inliers = static_cast<int>(c.rays.size()) + 1;
    const PnpSolverResult result = solveOpenCvOwnedPnpRansacNormalized(c.points_3d(), c.rays, config, {}, focalOf(c));
    EXPECT_EQ(result.error_code, "INSUFFICIENT_INLIERS");
    EXPECT_FALSE(result.inliers.empty());
    EXPECT_LT(rotationErrorDegrees(result.pose, c.true_pose), 0.1);
}

TEST(OwnedPnpRansac, APointInTheCameraPlaneIsScoredWithoutDivision) {
    const std::vector<cv::Point3f> points{cv::Point3f(0.001F, 0.002F, 0.0F), cv::Point3f(0.5F, 0.25F, 2.0F)};
    const std::vector<cv::Point2f> rays{cv::Point2f(0.001F, 0.002F), cv::Point2f(0.25F, 0.125F)};
    const cv::Mat rotation = cv::Mat::zeros(3, 1, CV_64F);
    const cv::Mat translation = cv::Mat::zeros(3, 1, CV_64F);
    std::vector<std::uint8_t> mask;
    EXPECT_EQ(scoreHypothesisDirectNormalized(points, rays, rotation, translation, mask, 1e-8F), 2);
    EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 1}));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
