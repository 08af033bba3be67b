// Owned PnP RANSAC against OpenCV's cv::solvePnPRansac (EPnP) on equal data:
// 1,000 correspondences of one synthetic-scene camera, 700 true (0.5 px
// noise) and 300 outliers, normalized rays, a 2 px gate at the scene's
// 300 px lens, confidence 0.999, at most 1,000 iterations. One run of each;
// the counters give the times and their ratios (owned over OpenCV; below 1
// means the owned solve is faster). The parallel mode runs with 4 and with 8
// workers; its first (cold) run includes starting OpenMP's threads. On a
// loaded machine 8 spinning OpenMP workers can lose far more at the batch
// barriers than the jobs take (OMP_WAIT_POLICY=passive avoids that).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "support/synthetic_scene.h"

namespace {

using kestrivan::algorithms::sfm::geometry::PnpSolver;
using kestrivan::algorithms::sfm::geometry::PnpSolverConfig;
using kestrivan::algorithms::sfm::geometry::PnpSolverResult;
using kestrivan::algorithms::sfm::geometry::Point2;
using kestrivan::algorithms::sfm::geometry::Point3;
using kestrivan::algorithms::sfm::geometry::solveOpenCvOwnedPnpRansacNormalized;

constexpr std::size_t kTrue = 700;
constexpr std::size_t kOutliers = 300;
constexpr double kFocal = 300.0;

struct BenchData {
    std::vector<Point3> points;
    std::vector<Point2> rays;
};

const BenchData& benchData() {
    static const BenchData data = [] {
        kestrivan::test_support::SceneOptions options;
        options.seed = 2391;
        options.points_per_face = 260;
        options.cameras = 5;
        const kestrivan::test_support::SyntheticScene scene = kestrivan::test_support::makeSyntheticScene(options);
        kestrivan::test_support::ScenePnpOptions pnp;
        pnp.seed = 5;
        pnp.outlier_fraction = 0.3;
        const auto c = kestrivan::test_support::makeScenePnpCorrespondences(scene, 2, pnp);
        const auto& camera = scene.cameras[2];
        BenchData built;
        std::size_t inliers = 0;
        std::size_t outliers = 0;
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            std::size_t& taken = c.outlier[i] != 0 ? outliers : inliers;
            if (taken >= (c.outlier[i] != 0 ? kOutliers : kTrue)) {
                continue;
            }
            ++taken;
            built.points.push_back(c.points[i]);
            built.rays.push_back(
                {(c.pixels[i][0] - camera.cx) / camera.focal_px, (c.pixels[i][1] - camera.cy) / camera.focal_px});
        }
        if (built.points.size() != kTrue + kOutliers) {
            throw std::runtime_error("PnP benchmark scene too small");
        }
        return built;
    }();
    return data;
}

double ownedSeconds(PnpSolver solver, int workers, PnpSolverResult& result) {
    const BenchData& data = benchData();
    PnpSolverConfig config;
    config.solver = solver;
    config.reprojection_error_px = 2.0;
    config.confidence = 0.999;
    config.min_inliers = 6;
    config.max_iterations = 1000;
    config.seed = 2391;
    config.maximum_workers = workers;
    const auto start = std::chrono::steady_clock::now();
    result = solveOpenCvOwnedPnpRansacNormalized(data.points, data.rays, config, {}, kFocal);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double openCvSeconds(int& inliers) {
    const BenchData& data = benchData();
    std::vector<cv::Point3f> points;
    std::vector<cv::Point2f> rays;
    for (std::size_t i = 0; i < data.points.size(); ++i) {
        points.emplace_back(static_cast<float>(data.points[i][0]), static_cast<float>(data.points[i][1]),
                            static_cast<float>(data.points[i][2]));
        rays.emplace_back(static_cast<float>(data.rays[i][0]), static_cast<float>(data.rays[i][1]));
    }
    cv::Mat rotation;
    cv::Mat translation;
    std::vector<int> found;
    const auto start = std::chrono::steady_clock::now();
    cv::solvePnPRansac(points, rays, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rotation, translation, false, 1000,
                       static_cast<float>(2.0 / kFocal), 0.999, found, cv::SOLVEPNP_EPNP);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    inliers = static_cast<int>(found.size());
    return seconds;
}

void BM_OwnedPnpRansacOverOpenCv(benchmark::State& state) {
    benchData();
    for (auto _ : state) {
        PnpSolverResult serial;
        PnpSolverResult parallel;
        int opencv_inliers = 0;
        const double opencv = openCvSeconds(opencv_inliers);
        const double serial_seconds = ownedSeconds(PnpSolver::OpenCvOwnedSerial, 1, serial);
        // The first parallel solve also starts OpenMP's thread pool; the
        // warm ones are what a running reconstruction sees.
        const double parallel_cold_seconds = ownedSeconds(PnpSolver::OpenCvOwnedParallel, 8, parallel);
        const double parallel4_seconds = ownedSeconds(PnpSolver::OpenCvOwnedParallel, 4, parallel);
        const bool same4 = parallel.pose == serial.pose && parallel.inliers == serial.inliers;
        const double parallel_seconds = ownedSeconds(PnpSolver::OpenCvOwnedParallel, 8, parallel);
        const bool same8 = parallel.pose == serial.pose && parallel.inliers == serial.inliers;
        state.counters["owned_parallel8_cold_ms"] = 1000.0 * parallel_cold_seconds;
        state.counters["owned_parallel4_ms"] = 1000.0 * parallel4_seconds;
        state.counters["parallel4_ratio"] = parallel4_seconds / opencv;
        state.counters["opencv_ms"] = 1000.0 * opencv;
        state.counters["owned_serial_ms"] = 1000.0 * serial_seconds;
        state.counters["owned_parallel8_ms"] = 1000.0 * parallel_seconds;
        state.counters["serial_ratio"] = serial_seconds / opencv;
        state.counters["parallel8_ratio"] = parallel_seconds / opencv;
        state.counters["owned_iterations"] = serial.iterations;
        state.counters["owned_inliers"] = serial.inlier_count;
        state.counters["opencv_inliers"] = opencv_inliers;
        state.counters["parallel_same_answer"] = same4 && same8 ? 1.0 : 0.0;
    }
}
BENCHMARK(BM_OwnedPnpRansacOverOpenCv)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The bearing P3P on 10,000 exact random problems (bearings all around the
// camera, depths 0.5 to 10): time per solve and the share of problems whose
// true pose is among the solutions within 1e-6.
void BM_KneipP3p(benchmark::State& state) {
    using kestrivan::algorithms::sfm::geometry::solveKneipP3p;
    struct Problem {
        std::array<Point3, 3> bearings;
        std::array<Point3, 3> points;
        std::array<double, 12> pose;
    };
    std::vector<Problem> problems;
    std::mt19937_64 rng(2391);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 10000; ++i) {
        Problem problem{};
        cv::Matx33d r;
        cv::Rodrigues(cv::Vec3d(gaussian(rng), gaussian(rng), gaussian(rng)), r);
        const cv::Vec3d centre(gaussian(rng), gaussian(rng), gaussian(rng));
        for (int column = 0; column < 3; ++column) {
            for (int row = 0; row < 3; ++row) {
                problem.pose[static_cast<std::size_t>(3 * column + row)] = r(row, column);
            }
            problem.pose[static_cast<std::size_t>(9 + column)] = centre[column];
        }
        for (std::size_t k = 0; k < 3; ++k) {
            cv::Vec3d f(gaussian(rng), gaussian(rng), gaussian(rng));
            f /= cv::norm(f);
            const cv::Vec3d x = centre + r.t() * (f * (0.5 + 9.5 * unit(rng)));
            problem.bearings[k] = {f[0], f[1], f[2]};
            problem.points[k] = {x[0], x[1], x[2]};
        }
        problems.push_back(problem);
    }
    std::vector<std::array<double, 12>> poses;
    std::size_t found = 0;
    std::size_t solutions = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        found = 0;
        solutions = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const Problem& problem : problems) {
            poses.clear();
            solveKneipP3p(problem.bearings, problem.points, poses);
            solutions += poses.size();
            benchmark::DoNotOptimize(poses.data());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const Problem& problem : problems) {
            poses.clear();
            solveKneipP3p(problem.bearings, problem.points, poses);
            for (const auto& pose : poses) {
                double error = 0.0;
                for (std::size_t i = 0; i < 12; ++i) {
                    error = std::max(error, std::abs(pose[i] - problem.pose[i]));
                }
                if (error < 1e-6) {
                    ++found;
                    break;
                }
            }
        }
    }
    state.counters["ns_per_solve"] =
        1e9 * seconds / static_cast<double>(problems.size() * static_cast<std::size_t>(state.iterations()));
    state.counters["true_pose_found"] = static_cast<double>(found) / static_cast<double>(problems.size());
    state.counters["poses_per_solve"] = static_cast<double>(solutions) / static_cast<double>(problems.size());
}
BENCHMARK(BM_KneipP3p)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The bearing P3P loop on the 1,000 correspondences above: time per scored
// correspondence and pose (scoring dominates the loop).
void BM_BearingPnpLoop(benchmark::State& state) {
    using kestrivan::algorithms::sfm::geometry::solveOpenGv;
    const BenchData& data = benchData();
    std::vector<Point3> bearings;
    for (const Point2& r : data.rays) {
        const double length = std::sqrt(r[0] * r[0] + r[1] * r[1] + 1.0);
        bearings.push_back({r[0] / length, r[1] / length, 1.0 / length});
    }
    PnpSolverConfig config;
    config.solver = PnpSolver::OpenGvKneip;
    config.reprojection_error_px = 2.0;
    config.confidence = 0.999;
    config.max_iterations = 1000;
    config.seed = 2391;
    double seconds = 0.0;
    double scored = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const PnpSolverResult result = solveOpenGv(data.points, bearings, config, {}, kFocal);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        scored += static_cast<double>(result.hypotheses) * static_cast<double>(data.points.size());
        state.counters["iterations"] = result.iterations;
    }
    state.counters["ns_per_correspondence_pose"] = 1e9 * seconds / scored;
}
BENCHMARK(BM_BearingPnpLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
