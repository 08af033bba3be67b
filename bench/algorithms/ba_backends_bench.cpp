// solveBaProblem on the Ceres and the native back end over two problems, at
// 1 and 8 threads, beside COLMAP 3.8's bundle_adjuster on the generated one.
//
// - Generated: 60 orbit cameras of the synthetic scene, about 20,000 points
//   seen about six times each, two calibration groups of radial frame
//   cameras (f, k1, k2 only, COLMAP's RADIAL model) with f, k1 and k2 free,
//   0.4 px noise, perturbed poses and points; the first pose is constant and
//   the scale free, as in COLMAP's bundle_adjuster, so both reach one
//   optimum.
// - BAL: Ceres's problem-16-22106-pre (16 cameras, 22,106 points), every
//   camera with its own f, k1, k2, nothing constant. Its initial cost must
//   equal the cost computed directly with BAL's camera, which checks the
//   conversion into our model.
//
// Each case solves once from the same start. The counters give the LM steps
// (Ceres's iteration 0, the start, is not a step; COLMAP counts the same
// way), the time per step and the costs. Built against a stock Ceres 2.1
// the Ceres cases time stock Ceres. Run with OMP_WAIT_POLICY=passive.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/frame_bundle.h"
#include "bal_problem.h"
#include "colmap_bench_support.h"

namespace {

namespace ba = kestrivan::algorithms::sfm::ba;
namespace fs = std::filesystem;

#ifndef KESTRIVAN_BAL_PROBLEM_FILE
#define KESTRIVAN_BAL_PROBLEM_FILE ""
#endif

constexpr std::int32_t kMaxIterations = 50;

const ba::testing::FrameBundle& benchBundle() {
    static const ba::testing::FrameBundle bundle = [] {
        ba::testing::FrameBundleOptions options;
        options.seed = 2391;
        options.cameras = 60;
        options.orbit_arc_degrees = 300.0;
        options.points_per_face = 1800;
        options.dropout = 0.8;
        options.lens = ba::testing::FrameLens::Radial;
        options.free_mask = kestrivan::algorithms::sfm::focalK1K2IntrinsicsFreeMask();
        options.groups = 2;
        options.constant_poses = 1;
        return ba::testing::makeFrameBundle(options);
    }();
    return bundle;
}

struct BalBench {
    kestrivan::bench::BalProblem bal;
    ba::BaProblem problem;
    double bal_cost = 0.0;
    std::string error;
};

const BalBench& balBench() {
    static const BalBench* bench = [] {
        auto* loaded = new BalBench;
        if (!kestrivan::bench::loadBal(KESTRIVAN_BAL_PROBLEM_FILE, &loaded->bal)) {
            loaded->error = "cannot read " KESTRIVAN_BAL_PROBLEM_FILE;
            return loaded;
        }
        loaded->bal_cost = kestrivan::bench::balCost(loaded->bal);
        loaded->error = kestrivan::bench::balToBaProblem(loaded->bal, loaded->problem);
        return loaded;
    }();
    return *bench;
}

// Arguments: problem (0 generated, 1 BAL), back end (0 Ceres, 1 native), threads.
void BM_SolveBaProblem(benchmark::State& state) {
    const bool bal = state.range(0) == 1;
    if (bal && !balBench().error.empty()) {
        state.SkipWithError(balBench().error.c_str());
        return;
    }
    const ba::BaProblem& problem = bal ? balBench().problem : benchBundle().problem;
    ba::BaSolveOptions options;
    options.backend = static_cast<ba::BaBackendKind>(state.range(1));
    options.num_threads = static_cast<std::int32_t>(state.range(2));
    options.max_iterations = kMaxIterations;
    ba::BaSolveResult result;
    for (auto _ : state) {
        // The Ceres back end's configuration lines are not part of the run.
        std::ostringstream quiet;
        std::streambuf* previous = std::cerr.rdbuf(quiet.rdbuf());
        result = ba::solveBaProblem(problem, options);
        std::cerr.rdbuf(previous);
    }
    if (bal) {
        // The converted problem must start where BAL's own camera says.
        const double expected = balBench().bal_cost;
        state.counters["bal_cost"] = expected;
        if (!(std::abs(result.initial_cost - expected) <= 1e-9 * expected)) {
            state.SkipWithError("the initial cost differs from the BAL cost: the conversion is wrong");
        }
    }
    const int steps = options.backend == ba::BaBackendKind::Ceres ? result.iterations - 1 : result.iterations;
    state.counters["blocks"] = static_cast<double>(problem.parameterBlockCount());
    state.counters["observations"] = static_cast<double>(problem.factorCount());
    state.counters["steps"] = steps;
    state.counters["total_s"] = result.total_time_seconds;
    state.counters["s_per_step"] = result.total_time_seconds / (steps > 0 ? steps : 1);
    state.counters["linear_solver_s"] = result.linear_solver_time_seconds;
    state.counters["jacobian_s"] = result.jacobian_evaluation_time_seconds;
    state.counters["initial_cost"] = result.initial_cost;
    state.counters["final_cost"] = result.final_cost;
    state.counters["status"] = static_cast<double>(result.status);
    state.SetLabel(std::string(bal ? "BAL " : "generated ") + ba::baBackendKindName(options.backend));
}

BENCHMARK(BM_SolveBaProblem)
    ->ArgNames({"problem", "backend", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// COLMAP 3.8's bundle_adjuster on the generated problem written as a COLMAP
// text model, with our tolerances and iteration limit, refining f, k1 and k2
// (RADIAL's extra parameters) as ours does. COLMAP has no thread option (it
// uses every core): argument 1 pins it to one core with taskset, 8 leaves it
// all eight.
void BM_ColmapBundleAdjuster(benchmark::State& state) {
    const std::optional<fs::path> colmap = kestrivan::bench::findColmap();
    if (!colmap) {
        state.SkipWithError("colmap is not on PATH");
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "kestrivan-colmap-ba-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    const fs::path root = pattern;
    const fs::path input = root / "input";
    const fs::path output = root / "output";
    fs::create_directory(input);
    fs::create_directory(output);
    std::string error = kestrivan::bench::writeColmapTextModel(benchBundle().problem, input);
    std::vector<std::string> arguments;
    if (state.range(0) == 1) {
        arguments = {"/usr/bin/taskset", "-c", "0"};
    }
    const std::vector<std::string> colmap_arguments = {
        colmap->string(), "bundle_adjuster", "--input_path", input.string(), "--output_path", output.string(),
        "--BundleAdjustment.max_num_iterations", std::to_string(kMaxIterations),
        "--BundleAdjustment.function_tolerance", "1e-6", "--BundleAdjustment.gradient_tolerance", "1e-10",
        "--BundleAdjustment.parameter_tolerance", "1e-8", "--BundleAdjustment.refine_focal_length", "1",
        "--BundleAdjustment.refine_principal_point", "0", "--BundleAdjustment.refine_extra_params", "1"};
    arguments.insert(arguments.end(), colmap_arguments.begin(), colmap_arguments.end());
    kestrivan::bench::ColmapBaReport report;
    for (auto _ : state) {
        if (error.empty()) {
            error = kestrivan::bench::runInFolder(arguments, root, root / "colmap.log");
        }
        if (error.empty()) {
            report = kestrivan::bench::readColmapBaReport(root / "colmap.log");
            error = report.error;
        }
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // COLMAP must start from our problem's cost, or the model was written
    // wrongly (its printed cost carries six digits).
    const ba::BaProblem& problem = benchBundle().problem;
    ba::BaSolveResult start;
    for (const ba::ParameterBlock& block : problem.parameterBlocks()) {
        start.solved_values.push_back(block.values);
    }
    problem.evaluateResiduals(start);
    const double our_initial_cost = 0.5 * start.reprojection_cost;
    state.counters["our_initial_cost"] = our_initial_cost;
    if (!(std::abs(report.initialCost() - our_initial_cost) <= 1e-5 * our_initial_cost)) {
        state.SkipWithError("COLMAP's initial cost differs from ours: the model was written wrongly");
    }
    state.counters["residuals"] = static_cast<double>(report.residuals);
    state.counters["steps"] = report.iterations;
    state.counters["total_s"] = report.seconds;
    state.counters["s_per_step"] = report.seconds / (report.iterations > 0 ? report.iterations : 1);
    state.counters["initial_cost"] = report.initialCost();
    state.counters["final_cost"] = report.finalCost();
    state.SetLabel("COLMAP 3.8 " + report.termination);
}

BENCHMARK(BM_ColmapBundleAdjuster)
    ->ArgNames({"cores"})
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
