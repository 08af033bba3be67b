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
// runStagedBA runs on the generated problem turned into a reconstruction
// (cameras, points, keypoints, tracks, two calibration groups with f, k1 and
// k2 free) in the frame of its first camera, the seed its gauge needs; its
// result is scored back on the generated problem, so its final cost and
// COLMAP's are the same sum.
//
// Each case solves once from the same start. The counters give the LM steps
// (Ceres's iteration 0, the start, is not a step; COLMAP counts the same
// way), the time per step and the costs. Built against a stock Ceres 2.1
// the Ceres cases time stock Ceres. Run with OMP_WAIT_POLICY=passive.

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <map>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/frame_bundle.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/bal_problem.h"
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
    kestrivan::test_support::BalProblem bal;
    ba::BaProblem problem;
    double bal_cost = 0.0;
    std::string error;
};

const BalBench& balBench() {
    static const BalBench* bench = [] {
        auto* loaded = new BalBench;
        if (!kestrivan::test_support::loadBal(KESTRIVAN_BAL_PROBLEM_FILE, &loaded->bal)) {
            loaded->error = "cannot read " KESTRIVAN_BAL_PROBLEM_FILE;
            return loaded;
        }
        loaded->bal_cost = kestrivan::test_support::balCost(loaded->bal);
        loaded->error = kestrivan::test_support::balToBaProblem(loaded->bal, loaded->problem);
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

namespace sfm = kestrivan::algorithms::sfm;

// A rigid motion x -> R^T (x - C) that takes the first camera to the origin,
// and back.
struct FirstCameraFrame {
    Eigen::Matrix3d r;
    Eigen::Vector3d c;
    Eigen::Vector3d to(const Eigen::Vector3d& x) const { return r.transpose() * (x - c); }
    Eigen::Vector3d from(const Eigen::Vector3d& x) const { return r * x + c; }
};

struct StagedBench {
    sfm::StagedBaInput input;
    FirstCameraFrame frame;
    std::map<ba::ParameterBlockId, std::size_t> camera_by_block;
    std::map<ba::ParameterBlockId, std::size_t> point_by_block;
    std::string error;
};

Eigen::Quaterniond quaternionOf(const std::array<double, 7>& pose) {
    return Eigen::Quaterniond(pose[0], pose[1], pose[2], pose[3]).normalized();
}

const StagedBench& stagedBench() {
    static const StagedBench* bench = [] {
        auto* made = new StagedBench;
        const ba::testing::FrameBundle& bundle = benchBundle();
        const ba::BaProblem& problem = bundle.problem;
        const std::array<double, 7> first =
            sfm::baPoseToRegisteredCamera(problem.parameterBlock(bundle.poses.front()).values, 1);
        made->frame.r = quaternionOf(first).toRotationMatrix();
        made->frame.c = Eigen::Vector3d(first[4], first[5], first[6]);
        sfm::StagedBaInput& input = made->input;
        for (std::size_t c = 0; c < bundle.poses.size(); ++c) {
            const std::array<double, 7> pose =
                sfm::baPoseToRegisteredCamera(problem.parameterBlock(bundle.poses[c]).values, 1);
            const Eigen::Quaterniond q(made->frame.r.transpose() * quaternionOf(pose).toRotationMatrix());
            const Eigen::Vector3d centre = made->frame.to(Eigen::Vector3d(pose[4], pose[5], pose[6]));
            input.cameras.push_back(sfm::RegisteredCamera{static_cast<std::int32_t>(c),
                                                          {q.w(), q.x(), q.y(), q.z(), centre.x(), centre.y(),
                                                           centre.z()}});
            made->camera_by_block[bundle.poses[c]] = c;
        }
        input.cameras.front().pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        for (std::size_t p = 0; p < bundle.points.size(); ++p) {
            const std::vector<double>& h = problem.parameterBlock(bundle.points[p]).values;
            const Eigen::Vector3d x = made->frame.to(Eigen::Vector3d(h[0] / h[3], h[1] / h[3], h[2] / h[3]));
            sfm::TriangulatedPoint point;
            point.track_id = static_cast<std::int32_t>(p);
            point.xyz = {x.x(), x.y(), x.z()};
            input.points.push_back(point);
            made->point_by_block[bundle.points[p]] = p;
            sfm::FeatureTrack track;
            track.track_id = p;
            input.tracks.push_back(track);
        }
        std::vector<std::uint64_t> next_keypoint(bundle.poses.size(), 0);
        for (const ba::FactorEntry& entry : problem.factors()) {
            const auto* factor = static_cast<const ba::MetashapeReprojectionFactor*>(entry.implementation.get());
            const std::size_t camera = made->camera_by_block.at(static_cast<ba::ParameterBlockId>(entry.parameters[0]));
            const std::size_t point = made->point_by_block.at(static_cast<ba::ParameterBlockId>(entry.parameters[1]));
            const std::uint64_t keypoint = next_keypoint[camera]++;
            input.keypoints.insert(camera, keypoint, {factor->observedX(), factor->observedY()});
            input.tracks[point].observations.push_back(sfm::FeatureTrackObservation{camera, keypoint});
        }
        // The groups as a reconstruction holds them: principal point from the
        // top-left corner (the problem's blocks measure it from the centre).
        for (const sfm::SfmCalibrationGroup& group : bundle.calibration.groups) {
            sfm::FrameCalibrationGroup frame = group;
            frame.calibration.cx += 0.5 * group.calibration.width;
            frame.calibration.cy += 0.5 * group.calibration.height;
            input.frame_calibration_groups.push_back(frame);
            const sfm::PinholeIntrinsicsValues start{frame.calibration.f, frame.calibration.cx, frame.calibration.cy,
                                                     frame.calibration.k1, frame.calibration.k2};
            input.calibration_groups.push_back(sfm::PinholeCalibrationGroup{group.group_id, start, start});
        }
        for (const auto& [image, group] : bundle.calibration.group_by_image) {
            input.calibration_group_by_image[image] = group;
        }
        input.bootstrap_intrinsics = input.calibration_groups.front().current;
        input.seed_image_a = 0;
        input.seed_image_b = 1;
        return made;
    }();
    return *bench;
}

// Our cameras, points and groups as values of the generated problem's
// blocks, in its frame, scored there: 1/2 the sum of squared residuals.
double costOnGeneratedProblem(const std::vector<sfm::RegisteredCamera>& cameras,
                              const std::vector<sfm::TriangulatedPoint>& points,
                              const std::vector<sfm::FrameCalibrationGroup>& groups) {
    const StagedBench& bench = stagedBench();
    const ba::testing::FrameBundle& bundle = benchBundle();
    const ba::BaProblem& problem = bundle.problem;
    ba::BaSolveResult values;
    for (const ba::ParameterBlock& block : problem.parameterBlocks()) {
        values.solved_values.push_back(block.values);
    }
    for (const sfm::RegisteredCamera& camera : cameras) {
        const Eigen::Quaterniond q(bench.frame.r * quaternionOf(camera.pose).toRotationMatrix());
        const Eigen::Vector3d c = bench.frame.from(Eigen::Vector3d(camera.pose[4], camera.pose[5], camera.pose[6]));
        const sfm::RegisteredCamera world{camera.image_id, {q.w(), q.x(), q.y(), q.z(), c.x(), c.y(), c.z()}};
        const std::array<double, 7> block = sfm::registeredCameraToBaPose(world, 1).values;
        values.solved_values[bundle.poses[static_cast<std::size_t>(camera.image_id)]].assign(block.begin(),
                                                                                             block.end());
    }
    for (const sfm::TriangulatedPoint& point : points) {
        const Eigen::Vector3d x = bench.frame.from(Eigen::Vector3d(point.xyz[0], point.xyz[1], point.xyz[2]));
        const double n = std::sqrt(x.squaredNorm() + 1.0);
        values.solved_values[bundle.points[static_cast<std::size_t>(point.track_id)]] = {x.x() / n, x.y() / n,
                                                                                          x.z() / n, 1.0 / n};
    }
    for (const sfm::FrameCalibrationGroup& group : groups) {
        std::array<double, 13> v = sfm::frameIntrinsicsValues(group.calibration);
        v[1] -= 0.5 * group.calibration.width;
        v[2] -= 0.5 * group.calibration.height;
        values.solved_values[bundle.calibration.block_by_group.at(group.group_id)].assign(v.begin(), v.end());
    }
    problem.evaluateResiduals(values);
    return 0.5 * values.reprojection_cost;
}

// runStagedBA as the engine's final adjustment would run it on a
// reconstruction whose lens model is known (explicit f, k1, k2 masks per
// group, no refit), at 1 and 8 solver threads.
void BM_StagedBundleAdjustment(benchmark::State& state) {
    const StagedBench& bench = stagedBench();
    sfm::StagedBaConfig config;
    config.num_threads = static_cast<int>(state.range(0));
    for (const sfm::PinholeCalibrationGroup& group : bench.input.calibration_groups) {
        config.explicit_group_free_masks[group.group_id] = sfm::focalK1K2IntrinsicsFreeMask();
    }
    sfm::StagedBaResult result;
    for (auto _ : state) {
        std::ostringstream quiet;
        std::streambuf* previous = std::cerr.rdbuf(quiet.rdbuf());
        result = sfm::runStagedBA(bench.input, config);
        std::cerr.rdbuf(previous);
    }
    if (!result.success) {
        state.SkipWithError(("runStagedBA failed: " + result.reason).c_str());
        return;
    }
    // The reconstruction must start at the generated problem's cost, or the
    // conversion is wrong.
    const double initial = costOnGeneratedProblem(bench.input.cameras, bench.input.points,
                                                  bench.input.frame_calibration_groups);
    ba::BaSolveResult start;
    for (const ba::ParameterBlock& block : benchBundle().problem.parameterBlocks()) {
        start.solved_values.push_back(block.values);
    }
    benchBundle().problem.evaluateResiduals(start);
    if (!(std::abs(initial - 0.5 * start.reprojection_cost) <= 1e-6 * initial)) {
        state.SkipWithError("the reconstruction does not start at the problem's cost: the conversion is wrong");
    }
    int steps = 0;
    for (const sfm::StagedBaStageReport& stage : result.stage_reports) {
        steps += stage.solver_iterations;
    }
    state.counters["cameras"] = static_cast<double>(bench.input.cameras.size());
    state.counters["points"] = static_cast<double>(bench.input.points.size());
    state.counters["stages"] = static_cast<double>(result.stage_reports.size());
    state.counters["steps"] = steps;
    state.counters["total_s"] = result.elapsed_ms / 1000.0;
    state.counters["initial_cost"] = initial;
    state.counters["final_cost"] =
        costOnGeneratedProblem(result.cameras, result.points, result.optimized_frame_calibration_groups);
    state.SetLabel("runStagedBA");
}

BENCHMARK(BM_StagedBundleAdjustment)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(8)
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
