// Linear solver time of Ceres's Schur-complement solve (elimination, reduced
// factorisation, back substitution) on the BAL problem problem-16-22106-pre
// (16 cameras, 22,106 points, 83,718 observations) at 1 and 8 threads.
// The same file, built against a stock Ceres 2.1 and against the Ceres that
// carries our Schur eliminator, compares the two.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include "bal_problem.h"

namespace {

using kestrivan::bench::BalProblem;
using kestrivan::bench::loadBal;

#ifndef KESTRIVAN_BAL_PROBLEM_FILE
#define KESTRIVAN_BAL_PROBLEM_FILE ""
#endif

// The BAL camera: angle-axis rotation, translation, focal length and two
// radial terms; the image plane is at z = -1.
struct BalReprojectionError {
    double observed_x;
    double observed_y;

    template <typename T>
    bool operator()(const T* camera, const T* point, T* residuals) const {
        T p[3];
        ceres::AngleAxisRotatePoint(camera, point, p);
        p[0] += camera[3];
        p[1] += camera[4];
        p[2] += camera[5];
        const T xp = -p[0] / p[2];
        const T yp = -p[1] / p[2];
        const T r2 = xp * xp + yp * yp;
        const T distortion = T(1.0) + r2 * (camera[7] + camera[8] * r2);
        residuals[0] = camera[6] * distortion * xp - T(observed_x);
        residuals[1] = camera[6] * distortion * yp - T(observed_y);
        return true;
    }
};

const BalProblem* balProblem() {
    static const BalProblem* problem = [] {
        auto* loaded = new BalProblem;
        if (!loadBal(KESTRIVAN_BAL_PROBLEM_FILE, loaded)) {
            delete loaded;
            return static_cast<BalProblem*>(nullptr);
        }
        return loaded;
    }();
    return problem;
}

void BM_CeresSchurLinearSolver(benchmark::State& state) {
    const BalProblem* bal = balProblem();
    if (bal == nullptr) {
        state.SkipWithError("cannot read " KESTRIVAN_BAL_PROBLEM_FILE);
        return;
    }
    const auto linear_solver = static_cast<ceres::LinearSolverType>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    double iterations = 0.0;
    double total_seconds = 0.0;
    for (auto _ : state) {
        std::vector<double> parameters = bal->parameters;
        double* cameras = parameters.data();
        double* points = cameras + 9 * bal->num_cameras;
        ceres::Problem problem;
        for (std::size_t i = 0; i < bal->camera_index.size(); ++i) {
            auto* cost = new ceres::AutoDiffCostFunction<BalReprojectionError, 2, 9, 3>(
                new BalReprojectionError{bal->observations[2 * i], bal->observations[2 * i + 1]});
            problem.AddResidualBlock(cost, nullptr, cameras + 9 * bal->camera_index[i],
                                     points + 3 * bal->point_index[i]);
        }
        auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
        for (int p = 0; p < bal->num_points; ++p) {
            ordering->AddElementToGroup(points + 3 * p, 0);
        }
        for (int c = 0; c < bal->num_cameras; ++c) {
            ordering->AddElementToGroup(cameras + 9 * c, 1);
        }
        ceres::Solver::Options options;
        options.linear_solver_type = linear_solver;
        options.linear_solver_ordering = ordering;
        options.num_threads = threads;
        options.max_num_iterations = 10;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        state.SetIterationTime(summary.linear_solver_time_in_seconds);
        iterations += static_cast<double>(summary.iterations.size());
        total_seconds += summary.total_time_in_seconds;
    }
    state.counters["lm_iterations"] = benchmark::Counter(iterations, benchmark::Counter::kAvgIterations);
    state.counters["total_s"] = benchmark::Counter(total_seconds, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_CeresSchurLinearSolver)
    ->Args({ceres::SPARSE_SCHUR, 1})
    ->Args({ceres::SPARSE_SCHUR, 8})
    ->Args({ceres::DENSE_SCHUR, 1})
    ->Args({ceres::DENSE_SCHUR, 8})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
