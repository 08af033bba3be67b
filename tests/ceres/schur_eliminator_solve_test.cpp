// Whole Ceres solves through the Schur eliminator compiled into Ceres: a
// BAL-like bundle adjustment of the synthetic scene (angle-axis cameras, one
// shared focal/radial block that every observation touches, points
// eliminated) converges with each Schur linear solver, at one and at eight
// threads, to the same optimum.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include "block_sparse_schur_fixture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::tests::ceres_schur {
namespace {

using kestrivan::test_support::makeSyntheticScene;
using kestrivan::test_support::SceneCamera;
using kestrivan::test_support::SceneObservation;
using kestrivan::test_support::SceneOptions;
using kestrivan::test_support::ScenePoint;
using kestrivan::test_support::SyntheticScene;
using kestrivan::test_support::Vec3;
using kestrivan::test_support::worldToCameraPoint;

// Pixel of a point for a camera (angle-axis world-to-camera rotation and
// translation) and shared intrinsics (focal, k1, k2) around a known
// principal point.
struct SharedIntrinsicsReprojection {
    double observed_x;
    double observed_y;
    double cx;
    double cy;

    template <typename T>
    bool operator()(const T* camera, const T* intrinsics, const T* point, T* residuals) const {
        T p[3];
        ceres::AngleAxisRotatePoint(camera, point, p);
        p[0] += camera[3];
        p[1] += camera[4];
        p[2] += camera[5];
        const T x = p[0] / p[2];
        const T y = p[1] / p[2];
        const T r2 = x * x + y * y;
        const T distortion = T(1.0) + r2 * (intrinsics[1] + intrinsics[2] * r2);
        residuals[0] = T(observed_x) - (intrinsics[0] * distortion * x + T(cx));
        residuals[1] = T(observed_y) - (intrinsics[0] * distortion * y + T(cy));
        return true;
    }
};

struct BalScene {
    std::vector<std::array<double, 6>> cameras;
    std::array<double, 3> intrinsics{};
    std::vector<std::array<double, 3>> points;
    std::vector<SceneObservation> observations;
    double cx = 0.0;
    double cy = 0.0;
};

BalScene perturbedScene() {
    SceneOptions options;
    options.seed = 26;
    options.cameras = 10;
    options.points_per_face = 60;
    options.pixel_noise_sigma = 0.5;
    const SyntheticScene scene = makeSyntheticScene(options);
    BalScene bal;
    std::mt19937 rng(2391);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (const SceneCamera& camera : scene.cameras) {
        // camera_to_world is row-major, so read column-major it is the
        // world-to-camera rotation.
        std::array<double, 6> pose{};
        ceres::RotationMatrixToAngleAxis(ceres::ColumnMajorAdapter3x3(camera.camera_to_world.data()), pose.data());
        const Vec3 t = worldToCameraPoint(camera, Vec3{0.0, 0.0, 0.0});
        pose[3] = t.x;
        pose[4] = t.y;
        pose[5] = t.z;
        bal.cameras.push_back(pose);
    }
    bal.cx = scene.cameras.front().cx;
    bal.cy = scene.cameras.front().cy;
    bal.intrinsics = {scene.cameras.front().focal_px * 1.01, 0.0, 0.0};
    for (std::size_t c = 1; c < bal.cameras.size(); ++c) {
        for (int k = 0; k < 3; ++k) {
            bal.cameras[c][static_cast<std::size_t>(k)] += 0.005 * noise(rng);
            bal.cameras[c][static_cast<std::size_t>(k + 3)] += 0.05 * noise(rng);
        }
    }
    for (const ScenePoint& point : scene.points) {
        bal.points.push_back({point.position.x + 0.05 * noise(rng), point.position.y + 0.05 * noise(rng),
                              point.position.z + 0.05 * noise(rng)});
    }
    bal.observations = scene.observations;
    return bal;
}

struct SolveOutcome {
    ceres::Solver::Summary summary;
    BalScene solved;
};

SolveOutcome solve(const BalScene& start, ceres::LinearSolverType linear_solver, int threads) {
    SolveOutcome outcome{{}, start};
    BalScene& s = outcome.solved;
    ceres::Problem problem;
    for (const SceneObservation& observation : s.observations) {
        auto* cost = new ceres::AutoDiffCostFunction<SharedIntrinsicsReprojection, 2, 6, 3, 3>(
            new SharedIntrinsicsReprojection{observation.x, observation.y, s.cx, s.cy});
        problem.AddResidualBlock(cost, nullptr, s.cameras[static_cast<std::size_t>(observation.camera)].data(),
                                 s.intrinsics.data(), s.points[static_cast<std::size_t>(observation.point)].data());
    }
    // The first camera fixes the gauge but scale, which the damping holds.
    problem.SetParameterBlockConstant(s.cameras.front().data());
    auto* ordering = new ceres::ParameterBlockOrdering;
    for (auto& point : s.points) {
        if (problem.HasParameterBlock(point.data())) {
            ordering->AddElementToGroup(point.data(), 0);
        }
    }
    for (auto& camera : s.cameras) {
        ordering->AddElementToGroup(camera.data(), 1);
    }
    ordering->AddElementToGroup(s.intrinsics.data(), 1);

    ceres::Solver::Options options;
    options.linear_solver_type = linear_solver;
    options.linear_solver_ordering.reset(ordering);
    options.preconditioner_type = ceres::SCHUR_JACOBI;
    options.num_threads = threads;
    options.max_num_iterations = 50;
    options.function_tolerance = 1e-12;
    options.gradient_tolerance = 1e-14;
    options.parameter_tolerance = 1e-12;
    ceres::Solve(options, &problem, &outcome.summary);
    return outcome;
}

TEST(SchurEliminatorSolve, SchurSolversConvergeToTheSameOptimum) {
    const BalScene start = perturbedScene();
    ASSERT_GT(start.observations.size(), 2000u);
    const double sigma = 0.5;
    // At the optimum each residual is about the pixel noise: cost ~ 0.5 *
    // sigma^2 * (2 * observations) less the fitted degrees of freedom.
    const double noise_cost = 0.5 * sigma * sigma * 2.0 * static_cast<double>(start.observations.size());
    testing::internal::CaptureStderr();
    const SolveOutcome reference = solve(start, ceres::SPARSE_SCHUR, 1);
    struct Case {
        ceres::LinearSolverType type;
        int threads;
    };
    const Case cases[] = {{ceres::SPARSE_SCHUR, 8}, {ceres::DENSE_SCHUR, 1}, {ceres::DENSE_SCHUR, 8},
                          {ceres::ITERATIVE_SCHUR, 1}, {ceres::ITERATIVE_SCHUR, 8}};
    std::vector<SolveOutcome> outcomes;
    for (const Case& c : cases) {
        outcomes.push_back(solve(start, c.type, c.threads));
    }
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(reference.summary.IsSolutionUsable()) << reference.summary.FullReport();
    EXPECT_LT(reference.summary.final_cost, 1.2 * noise_cost) << reference.summary.FullReport();
    EXPECT_LT(reference.summary.final_cost, 0.05 * reference.summary.initial_cost);
    EXPECT_NEAR(reference.solved.intrinsics[0], start.intrinsics[0] / 1.01, 0.01 * start.intrinsics[0]);
    // The shared intrinsics block is touched by every observation: at eight
    // threads it is hot.
    bool intrinsics_hot = false;
    for (std::size_t at = log.find("[ceres-hot-schur] retained_slot="); at != std::string::npos;
         at = log.find("[ceres-hot-schur] retained_slot=", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        intrinsics_hot = intrinsics_hot || line.find(" size=3 ") != std::string::npos;
    }
    EXPECT_TRUE(intrinsics_hot) << log;
    EXPECT_NE(log.find("[ceres-hot-schur] preallocate"), std::string::npos);

    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const SolveOutcome& outcome = outcomes[i];
        SCOPED_TRACE(std::string(ceres::LinearSolverTypeToString(cases[i].type)) + " threads " +
                     std::to_string(cases[i].threads));
        EXPECT_TRUE(outcome.summary.IsSolutionUsable()) << outcome.summary.FullReport();
        EXPECT_NEAR(outcome.summary.final_cost, reference.summary.final_cost, 1e-6 * reference.summary.final_cost);
        EXPECT_NEAR(outcome.solved.intrinsics[0], reference.solved.intrinsics[0], 1e-4);
    }
}

}  // namespace
}  // namespace kestrivan::tests::ceres_schur
