// Relative pose of two views from 1,000 correspondences of which 30 % are
// outliers: the bearing estimator (own RANSAC around opengv's five-point
// problem, refined on its inliers), the normalized-coordinate estimator
// (OpenCV's essential matrix, classic RANSAC and USAC, then pose recovery)
// and the bare OpenCV calls findEssentialMat + recoverPose it wraps. Each
// case reports its rotation and baseline direction errors against the truth
// in degrees, its inlier count and, for the bearing form, its RANSAC
// iterations.
//
// The scene: two orbit cameras of the synthetic scene (2560 x 1920 pixels,
// focal length 2400, 30 degrees apart on the orbit), 700 true matches with
// 0.5 px of noise and 300 matches between observations of different points,
// shuffled; the threshold is 2 px, the confidence 0.999, at most 1000
// iterations, seed 2391.

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "support/synthetic_scene.h"

namespace {

namespace sfm = kestrivan::algorithms::sfm;
namespace ts = kestrivan::test_support;

constexpr std::size_t kTrueMatches = 700;
constexpr std::size_t kOutliers = 300;
constexpr double kFocal = 2400.0;
constexpr double kThresholdPx = 2.0;

struct BenchPair {
    std::vector<sfm::NormalizedCorrespondence> normalized;
    std::vector<sfm::BearingCorrespondence> bearings;
    std::array<double, 9> rotation{};     // x_b = R x_a + t, row by row
    std::array<double, 3> translation{};  // unit
};

const BenchPair& benchPair() {
    static const BenchPair pair = [] {
        ts::SceneOptions options;
        options.seed = 7;
        options.cameras = 2;
        options.orbit_arc_degrees = 30.0;
        options.image_width = 2560;
        options.image_height = 1920;
        options.focal_px = kFocal;
        options.walls = 3;
        options.points_per_face = 300;
        options.pixel_noise_sigma = 0.5;
        options.dropout = 0.0;
        options.outlier_fraction = 0.5;
        const ts::SyntheticScene scene = ts::makeSyntheticScene(options);
        std::vector<ts::SceneMatch> inliers;
        std::vector<ts::SceneMatch> outliers;
        for (const ts::SceneMatch& m : scene.matches) {
            (m.point >= 0 ? inliers : outliers).push_back(m);
        }
        std::mt19937_64 rng(2391);
        std::shuffle(inliers.begin(), inliers.end(), rng);
        std::shuffle(outliers.begin(), outliers.end(), rng);
        inliers.resize(std::min(inliers.size(), kTrueMatches));
        outliers.resize(std::min(outliers.size(), kOutliers));
        std::vector<ts::SceneMatch> matches = inliers;
        matches.insert(matches.end(), outliers.begin(), outliers.end());
        std::shuffle(matches.begin(), matches.end(), rng);

        BenchPair built;
        const ts::SceneCamera& a = scene.cameras[0];
        const ts::SceneCamera& b = scene.cameras[1];
        for (const ts::SceneMatch& m : matches) {
            const sfm::NormalizedCorrespondence c{(m.xa - a.cx) / a.focal_px, (m.ya - a.cy) / a.focal_px,
                                                  (m.xb - b.cx) / b.focal_px, (m.yb - b.cy) / b.focal_px};
            built.normalized.push_back(c);
            built.bearings.push_back({{c.x_a, c.y_a, 1.0}, {c.x_b, c.y_b, 1.0}});
        }
        built.rotation = ts::relativeCameraRotation(a, b);
        const auto& rb = b.camera_to_world;
        const double d[3] = {a.centre.x - b.centre.x, a.centre.y - b.centre.y, a.centre.z - b.centre.z};
        double norm = 0.0;
        for (int i = 0; i < 3; ++i) {
            built.translation[i] = rb[i] * d[0] + rb[3 + i] * d[1] + rb[6 + i] * d[2];
            norm += built.translation[i] * built.translation[i];
        }
        for (double& v : built.translation) {
            v /= std::sqrt(norm);
        }
        return built;
    }();
    return pair;
}

sfm::RelativePoseConfig benchConfig() {
    sfm::RelativePoseConfig config;
    config.min_inliers = 30;
    config.ransac_threshold_normalized = kThresholdPx / kFocal;
    config.ransac_confidence = 0.999;
    config.ransac_max_iterations = 1000;
    config.ransac_seed = 2391;
    return config;
}

double rotationErrorDegrees(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    double trace = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
        trace += a[i] * b[i];
    }
    return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / 3.141592653589793;
}

double directionErrorDegrees(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double c = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb);
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / 3.141592653589793;
}

void report(benchmark::State& state,
            const std::array<double, 9>& rotation,
            const std::array<double, 3>& translation,
            int inliers,
            int iterations) {
    const BenchPair& pair = benchPair();
    state.counters["rot_err_deg"] = rotationErrorDegrees(rotation, pair.rotation);
    state.counters["dir_err_deg"] = directionErrorDegrees(translation, pair.translation);
    state.counters["inliers"] = inliers;
    state.counters["iterations"] = iterations;
}

void BM_RelativePoseBearings(benchmark::State& state) {
    const BenchPair& pair = benchPair();
    sfm::RelativePoseResult result;
    for (auto _ : state) {
        result = sfm::estimateRelativePoseBearings(pair.bearings, benchConfig(), nullptr, 0);
        benchmark::DoNotOptimize(result);
    }
    report(state, result.rotation, result.translation, result.inliers, result.iterations);
}
BENCHMARK(BM_RelativePoseBearings)->Unit(benchmark::kMillisecond);

void BM_RelativePoseNormalized(benchmark::State& state) {
    const BenchPair& pair = benchPair();
    sfm::RelativePoseConfig config = benchConfig();
    config.use_usac = state.range(0) != 0;
    sfm::RelativePoseResult result;
    for (auto _ : state) {
        result = sfm::estimateRelativePose(pair.normalized, config, nullptr, 0);
        benchmark::DoNotOptimize(result);
    }
    report(state, result.rotation, result.translation, result.inliers, 0);
}
BENCHMARK(BM_RelativePoseNormalized)->ArgName("usac")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpenCvFindEssentialMatRecoverPose(benchmark::State& state) {
    const BenchPair& pair = benchPair();
    std::vector<cv::Point2d> a;
    std::vector<cv::Point2d> b;
    for (const sfm::NormalizedCorrespondence& c : pair.normalized) {
        a.emplace_back(c.x_a, c.y_a);
        b.emplace_back(c.x_b, c.y_b);
    }
    cv::Mat rotation;
    cv::Mat translation;
    int inliers = 0;
    for (auto _ : state) {
        cv::Mat mask;
        const cv::Mat e = cv::findEssentialMat(a, b, 1.0, cv::Point2d(0.0, 0.0), cv::RANSAC, 0.999,
                                               kThresholdPx / kFocal, 1000, mask);
        inliers = cv::recoverPose(e, a, b, rotation, translation, 1.0, cv::Point2d(0.0, 0.0), mask);
        benchmark::DoNotOptimize(inliers);
    }
    std::array<double, 9> r{};
    std::array<double, 3> t{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[static_cast<std::size_t>(i * 3 + j)] = rotation.at<double>(i, j);
        }
        t[static_cast<std::size_t>(i)] = translation.at<double>(i);
    }
    report(state, r, t, inliers, 0);
}
BENCHMARK(BM_OpenCvFindEssentialMatRecoverPose)->Unit(benchmark::kMillisecond);

}  // namespace
