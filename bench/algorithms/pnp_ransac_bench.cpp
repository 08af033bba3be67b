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

#include <chrono>
#include <stdexcept>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"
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
            built.rays.push_back({(c.pixels[i][0] - camera.cx) / camera.focal_px,
                                  (c.pixels[i][1] - camera.cy) / camera.focal_px});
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

}  // namespace
