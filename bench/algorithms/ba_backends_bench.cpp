// solveBaProblem on the Ceres and the native back end over one generated
// frame-camera problem: 60 orbit cameras of the synthetic scene, about
// 20,000 points seen about six times each, two calibration groups of distorted frame cameras with f
// and k1 free, perturbed poses and points. Each case solves once from the
// same start; the counters give the iterations, the time per iteration and
// the final cost, which both back ends should agree on.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iostream>
#include <sstream>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/frame_bundle.h"

namespace {

namespace ba = kestrivan::algorithms::sfm::ba;

const ba::testing::FrameBundle& benchBundle() {
    static const ba::testing::FrameBundle bundle = [] {
        ba::testing::FrameBundleOptions options;
        options.seed = 2391;
        options.cameras = 60;
        options.orbit_arc_degrees = 300.0;
        options.points_per_face = 1800;
        options.dropout = 0.8;
        options.lens = ba::testing::FrameLens::Distorted;
        options.groups = 2;
        return ba::testing::makeFrameBundle(options);
    }();
    return bundle;
}

// Arguments: back end (0 Ceres, 1 native), threads.
void BM_SolveBaProblem(benchmark::State& state) {
    const ba::testing::FrameBundle& bundle = benchBundle();
    ba::BaSolveOptions options;
    options.backend = static_cast<ba::BaBackendKind>(state.range(0));
    options.num_threads = static_cast<std::int32_t>(state.range(1));
    options.max_iterations = 50;
    ba::BaSolveResult result;
    for (auto _ : state) {
        // The Ceres back end's configuration lines are not part of the run.
        std::ostringstream quiet;
        std::streambuf* previous = std::cerr.rdbuf(quiet.rdbuf());
        result = ba::solveBaProblem(bundle.problem, options);
        std::cerr.rdbuf(previous);
    }
    const double iterations = result.iterations > 0 ? result.iterations : 1.0;
    state.counters["points"] = static_cast<double>(bundle.points.size());
    state.counters["observations"] = static_cast<double>(bundle.problem.factorCount());
    state.counters["iterations"] = result.iterations;
    state.counters["seconds_per_iteration"] = result.total_time_seconds / iterations;
    state.counters["linear_solver_seconds"] = result.linear_solver_time_seconds;
    state.counters["jacobian_seconds"] = result.jacobian_evaluation_time_seconds;
    state.counters["initial_cost"] = result.initial_cost;
    state.counters["final_cost"] = result.final_cost;
    state.counters["status"] = static_cast<double>(result.status);
    state.SetLabel(ba::baBackendKindName(options.backend));
}

BENCHMARK(BM_SolveBaProblem)
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
