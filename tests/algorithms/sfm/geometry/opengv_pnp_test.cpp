#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "pnp_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using pnp_test::centreError;
using pnp_test::makePnpCase;
using pnp_test::makePose;
using pnp_test::PnpCase;
using pnp_test::rotationErrorDegrees;
using pnp_test::sceneConfig;
using pnp_test::toCamera;

constexpr double kFocal = 300.0;

Point3 unit(const Point3& v) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / length, v[1] / length, v[2] / length};
}

// A random pose and points around it in every direction, so that bearings
// cover the whole sphere.
struct SphereProblem {
    std::array<double, 12> pose{};
    std::vector<Point3> points;
    std::vector<Point3> bearings;
};

SphereProblem sphereProblem(std::mt19937_64& rng, int count) {
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    SphereProblem problem;
    problem.pose = makePose({spread(rng), spread(rng), spread(rng)}, 180.0 * spread(rng),
                            {3 * spread(rng), 3 * spread(rng), 3 * spread(rng)});
    for (int i = 0; i < count; ++i) {
        const Point3 direction = unit({gaussian(rng), gaussian(rng), gaussian(rng)});
        const double depth = 0.5 + 9.5 * (spread(rng) + 1.0) / 2.0;
        // World point = C + R^T (depth * direction)
        const Point3 d{depth * direction[0], depth * direction[1], depth * direction[2]};
        const auto& p = problem.pose;
        problem.points.push_back({p[9] + p[0] * d[0] + p[1] * d[1] + p[2] * d[2],
                                  p[10] + p[3] * d[0] + p[4] * d[1] + p[5] * d[2],
                                  p[11] + p[6] * d[0] + p[7] * d[1] + p[8] * d[2]});
        problem.bearings.push_back(direction);
    }
    return problem;
}

TEST(KneipP3p, TrueCameraIsAmongThePosesOfExactTriples) {
    std::mt19937_64 rng(2391);
    int found = 0;
    constexpr int kTrials = 4000;
    for (int trial = 0; trial < kTrials; ++trial) {
        const SphereProblem problem = sphereProblem(rng, 3);
        std::vector<std::array<double, 12>> poses;
        solveKneipP3p({problem.bearings[0], problem.bearings[1], problem.bearings[2]},
                      {problem.points[0], problem.points[1], problem.points[2]}, poses);
        ASSERT_LE(poses.size(), 4U);
        for (const auto& pose : poses) {
            if (rotationErrorDegrees(pose, problem.pose) < 1e-4 && centreError(pose, problem.pose) < 1e-6) {
                ++found;
                break;
            }
        }
    }
    // Near-degenerate triples of a random draw may lose the root.
    EXPECT_GE(found, kTrials * 999 / 1000);
}

TEST(KneipP3p, DegenerateTriplesGiveNoPose) {
    const Point3 f1 = unit({0.1, 0.0, 1.0});
    const Point3 f2 = unit({-0.1, 0.05, 1.0});
    const Point3 f3 = unit({0.0, -0.1, 1.0});
    struct Case {
        const char* name;
        std::array<Point3, 3> bearings;
        std::array<Point3, 3> points;
    };
    const Case cases[] = {
        {"collinear points", {f1, f2, f3}, {Point3{0, 0, 5}, Point3{1, 0, 5}, Point3{2, 0, 5}}},
        {"parallel bearings", {f1, f1, f3}, {Point3{0, 0, 5}, Point3{1, 0, 5}, Point3{0, 1, 5}}},
        {"coinciding points", {f1, f2, f3}, {Point3{0, 0, 5}, Point3{0, 0, 5}, Point3{0, 1, 5}}},
        {"third bearing in the plane of the first two",
         {f1, f2, unit({0.3, -0.05, 1.0})},
         {Point3{0, 0, 5}, Point3{1, 0, 5}, Point3{0, 1, 5}}},
    };
    for (const Case& c : cases) {
        std::vector<std::array<double, 12>> poses;
        solveKneipP3p(c.bearings, c.points, poses);
        EXPECT_TRUE(poses.empty()) << c.name;
    }
}

TEST(OpenGvPnp, AngularResidualIsTheTangentDistanceInPixels) {
    const std::array<double, 12> identity = PnpSolverResult{}.pose;
    const double inf = std::numeric_limits<double>::infinity();
    const double degree = pnp_test::kPi / 180.0;
    struct Case {
        Point3 point;
        Point3 bearing;
        double expected;
    };
    const Case cases[] = {
        {{0, 0, 2}, {0, 0, 1}, 0.0},
        {{0, 0, 2}, {std::sin(89 * degree), 0, std::cos(89 * degree)}, kFocal * std::tan(89 * degree)},
        {{0, 0, 2}, {1, 0, 0}, inf},             // 90 degrees
        {{0, 0, -2}, {0, 0, 1}, inf},            // behind the camera
        {{0, 0, 2}, {0.1, 0, 1}, kFocal * 0.1},  // bearing length does not matter
        {{0, 0, 0}, {0, 0, 1}, inf},             // point at the centre
        {{0, 0, 2}, {0, 0, 0}, inf},             // no direction
        {{0, 0, 2}, {std::nan(""), 0, 1}, inf},
    };
    for (const Case& c : cases) {
        const double e = angularReprojectionErrorPx(identity, c.point, c.bearing, kFocal);
        if (std::isinf(c.expected)) {
            EXPECT_TRUE(std::isinf(e)) << c.bearing[0];
        } else {
            EXPECT_NEAR(e, c.expected, 1e-9 * std::max(1.0, c.expected)) << c.bearing[0];
        }
    }
}

TEST(OpenGvPnp, RecoversTheHeldOutCameraFromBearings) {
    for (const double outliers : {0.1, 0.3}) {
        // This loop returns the best minimal-sample pose unrefined (the
        // bundle adjustment refines it), after the handful of iterations the
        // adaptive limit allows, so it is held to a minimal-sample bound: a
        // 1200 px lens with 0.5 px noise, within 0.3 degrees.
        const PnpCase c = makePnpCase(outliers, 7, 120, 1200.0);
        const double focal = c.scene.cameras[static_cast<std::size_t>(c.camera)].focal_px;
        PnpSolverConfig config = sceneConfig(PnpSolver::OpenGvKneip);
        config.reprojection_error_px = 2.0;
        const PnpSolverResult result = solveOpenGv(c.points_3d(), c.bearings, config, {}, focal);
        SCOPED_TRACE(outliers);
        ASSERT_EQ(result.error_code, "");
        EXPECT_LT(rotationErrorDegrees(result.pose, c.true_pose), 0.3);
        EXPECT_LT(centreError(result.pose, c.true_pose), 0.01 * c.scene_size);
        EXPECT_GT(result.inlier_count, static_cast<int>(0.9 * (1.0 - outliers) * c.rays.size()));
        EXPECT_TRUE(result.refinement_deferred_to_bundle);
        EXPECT_FALSE(result.refinement_attempted);
        EXPECT_EQ(result.weighted_inlier_support, result.inlier_count);
        EXPECT_EQ(result.inlier_ratio, static_cast<double>(result.inlier_count) / c.rays.size());
        EXPECT_GT(result.median_inlier_error_px, 0.0);
        EXPECT_GE(result.p95_inlier_error_px, result.median_inlier_error_px);
        EXPECT_LE(result.p95_inlier_error_px, config.reprojection_error_px);
        int wrong = 0;
        for (const std::int32_t index : result.inliers) {
            wrong += c.correspondences.outlier[static_cast<std::size_t>(index)];
        }
        EXPECT_EQ(wrong, 0);
        const PnpSolverResult again = solveOpenGv(c.points_3d(), c.bearings, config, {}, focal);
        EXPECT_EQ(again.pose, result.pose);
        EXPECT_EQ(again.inliers, result.inliers);
        EXPECT_EQ(again.iterations, result.iterations);
    }
}

TEST(OpenGvPnp, BearingsAllAroundTheCameraAreSolved) {
    std::mt19937_64 rng(8);
    const SphereProblem problem = sphereProblem(rng, 40);
    const PnpSolverResult result =
        solveOpenGv(problem.points, problem.bearings, sceneConfig(PnpSolver::OpenGvKneip), {}, kFocal);
    ASSERT_EQ(result.error_code, "");
    EXPECT_EQ(result.inlier_count, 40);
    EXPECT_EQ(result.iterations, 1);  // every point an inlier: done
    EXPECT_LT(rotationErrorDegrees(result.pose, problem.pose), 1e-4);
}

TEST(OpenGvPnp, ThreeCorrespondencesStopAfterTheFirstIteration) {
    std::mt19937_64 rng(21);
    const SphereProblem problem = sphereProblem(rng, 3);
    PnpSolverConfig config = sceneConfig(PnpSolver::OpenGvKneip);
    config.min_inliers = 3;
    const PnpSolverResult result = solveOpenGv(problem.points, problem.bearings, config, {}, kFocal);
    EXPECT_EQ(result.error_code, "");
    EXPECT_EQ(result.iterations, 1);
    EXPECT_EQ(result.inlier_count, 3);
    EXPECT_FALSE(result.refinement_deferred_to_bundle);
    EXPECT_GE(result.hypotheses, 1);
}

TEST(OpenGvPnp, FailuresAndTheirResults) {
    std::mt19937_64 rng(4);
    const SphereProblem problem = sphereProblem(rng, 8);
    const double nan = std::nan("");
    struct Case {
        const char* name;
        PnpSolver solver;
        std::size_t count;
        int bad_point;
        int bad_bearing;
        const char* code;
    };
    const Case cases[] = {
        {"two points", PnpSolver::OpenGvKneip, 2, -1, -1, "NOT_ENOUGH_POINTS"},
        {"five for EPnP", PnpSolver::OpenGvEpnp, 5, -1, -1, "NOT_ENOUGH_POINTS"},
        {"zero bearing", PnpSolver::OpenGvKneip, 8, -1, 3, "NON_FINITE_NORMALIZED_RAY"},
        {"point", PnpSolver::OpenGvKneip, 8, 3, -1, "NON_FINITE_3D_POINT"},
        {"bearing before point at one index", PnpSolver::OpenGvKneip, 8, 3, 3, "NON_FINITE_NORMALIZED_RAY"},
        {"first index decides", PnpSolver::OpenGvKneip, 8, 2, 5, "NON_FINITE_3D_POINT"},
        // Refused minimal solvers: every iteration without a hypothesis.
        {"gao", PnpSolver::OpenGvGao, 8, -1, -1, "PNP_FAILED"},
    };
    for (const Case& c : cases) {
        std::vector<Point3> points(problem.points.begin(), problem.points.begin() + static_cast<long>(c.count));
        std::vector<Point3> bearings(problem.bearings.begin(), problem.bearings.begin() + static_cast<long>(c.count));
        if (c.bad_point >= 0) {
            points[static_cast<std::size_t>(c.bad_point)][1] = nan;
        }
        if (c.bad_bearing >= 0) {
            bearings[static_cast<std::size_t>(c.bad_bearing)] = {0, 0, 0};
        }
        PnpSolverConfig config = sceneConfig(c.solver);
        config.max_iterations = 25;
        const PnpSolverResult result = solveOpenGv(points, bearings, config, {}, kFocal);
        EXPECT_EQ(result.error_code, c.code) << c.name;
        EXPECT_EQ(result.pose, PnpSolverResult{}.pose) << c.name;
        EXPECT_EQ(result.hypotheses, 0) << c.name;
        EXPECT_EQ(result.iterations, std::string(c.code) == "PNP_FAILED" ? 25 : 0) << c.name;
    }
}

TEST(OpenGvPnp, FiducialGroupMinimums) {
    std::mt19937_64 rng(12);
    const SphereProblem problem = sphereProblem(rng, 12);
    std::vector<CorrespondenceEvidence> evidence(12);
    for (std::size_t i = 0; i < 4; ++i) {
        evidence[i] = {CorrespondenceEvidenceSource::FiducialGeometry, 3.0, 1 + i % 2};
    }
    struct Case {
        const char* name;
        bool weighted;
        std::uint64_t min_sample_groups;
        std::uint64_t min_inlier_groups;
        const char* code;
        int iterations;
    };
    const Case cases[] = {
        {"weighted", true, 2, 2, "", -1},
        // Two groups exist: no sample can span three.
        {"samples never span enough groups", true, 3, 0, "PNP_FAILED", 30},
        {"inliers span too few groups", true, 0, 3, "INSUFFICIENT_INLIERS", -1},
        // Unit evidence counts no groups.
        {"unit evidence", false, 0, 1, "INSUFFICIENT_INLIERS", -1},
    };
    for (const Case& c : cases) {
        PnpSolverConfig config = sceneConfig(PnpSolver::OpenGvKneip);
        config.max_iterations = 30;
        config.min_sample_fiducial_groups = c.min_sample_groups;
        config.min_inlier_fiducial_groups = c.min_inlier_groups;
        const std::vector<CorrespondenceEvidence> used =
            c.weighted ? evidence : std::vector<CorrespondenceEvidence>(12);
        const PnpSolverResult result = solveOpenGv(problem.points, problem.bearings, config, used, kFocal);
        EXPECT_EQ(result.error_code, c.code) << c.name;
        if (c.iterations > 0) {
            EXPECT_EQ(result.iterations, c.iterations) << c.name;
            EXPECT_EQ(result.hypotheses, 0) << c.name;
        } else {
            EXPECT_EQ(result.inlier_count, 12) << c.name;
            EXPECT_LT(rotationErrorDegrees(result.pose, problem.pose), 1e-4) << c.name;
        }
        if (c.weighted && c.iterations < 0) {
            EXPECT_EQ(result.weighted_inlier_support, 4 * 3.0 + 8) << c.name;
            EXPECT_EQ(result.inlier_ratio, 1.0) << c.name;
            EXPECT_EQ(result.inlier_fiducial_groups, 2U) << c.name;
        }
    }
}

TEST(OpenGvPnp, ModelStepRefusesWhatItCannotSolve) {
    std::mt19937_64 rng(30);
    const SphereProblem problem = sphereProblem(rng, 6);
    std::vector<Point3> bearings = problem.bearings;
    bearings[4] = {0, 0, 0};
    struct Case {
        int method;
        std::vector<int> sample;
        std::size_t bearing_count;
        const char* error;
    };
    const Case cases[] = {
        {0, {0, 1, 2}, 5, "INVALID_OPENGV_INPUT_SIZES"},
        {0, {}, 6, "INVALID_OPENGV_INPUT_SIZES"},
        {0, {0, 1, 6}, 6, "OPENGV_SAMPLE_INDEX_OUT_OF_RANGE"},
        {0, {0, -1, 2}, 6, "OPENGV_SAMPLE_INDEX_OUT_OF_RANGE"},
        {1, {0, 1, 2}, 6, "OPENGV_METHOD_DISABLED_UNSAFE_UPSTREAM"},
        {2, {0, 1, 2, 3, 5, 4}, 6, "OPENGV_METHOD_DISABLED_UNSAFE_UPSTREAM"},
        {0, {0, 1, 2, 3}, 6, "OPENGV_KNEIP_REQUIRES_THREE_POINTS"},
        {0, {0, 4, 2}, 6, "INVALID_OPENGV_KNEIP_BEARING"},
        {0, {0, 1, 2}, 6, ""},
    };
    for (const Case& c : cases) {
        const OpenGvModelSet models = computeOpenGvModels(
            c.method, problem.points, std::span<const Point3>(bearings).first(c.bearing_count), c.sample);
        EXPECT_EQ(models.error, c.error);
        EXPECT_EQ(models.poses.empty(), std::string(c.error) != "");
        EXPECT_FALSE(models.backend_serialized);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
