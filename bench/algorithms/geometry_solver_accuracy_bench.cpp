// Accuracy of the pose solvers over seeded synthetic problems, beside their
// peers. For each back end and outlier share (0, 10, 30, 50 %; 0.5 px of
// pixel noise; 20 scenes each) a case reports the median rotation error in
// degrees against the truth, the share of trials under 0.5 degrees
// ("success") and the mean time per solve:
//  - PnP: every available PnpSolver back end through the normalized entry
//    point (camera 2 of the scene, 2 px threshold, confidence 0.999);
//  - relative pose: estimateRelativePose (classic RANSAC, USAC),
//    estimateRelativePoseBearings, OpenCV's findEssentialMat + recoverPose
//    and opengv's RANSAC around its Nister five-point problem;
//  - minimal P3P: cv::solveP3P against solveKneipP3p on three exact points,
//    timed per call.

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/relative_pose/CentralRelativePoseSacProblem.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "support/synthetic_scene.h"

namespace {

namespace sfm = kestrivan::algorithms::sfm;
namespace geo = kestrivan::algorithms::sfm::geometry;
namespace ts = kestrivan::test_support;

constexpr int kTrials = 20;
constexpr double kSuccessDegrees = 0.5;
constexpr double kThresholdPx = 2.0;
constexpr double kPi = 3.141592653589793;

using Mat3 = std::array<double, 9>;  // row by row

Mat3 transposed(const Mat3& m) {
    return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

double rotationErrorDegrees(const Mat3& a, const Mat3& b) {
    double trace = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
        trace += a[i] * b[i];
    }
    return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / kPi;
}

// A failed solve counts as an error of 180 degrees, so it sits at the top of
// the median and never counts as a success.
void reportTrials(benchmark::State& state, std::vector<double> errors, double seconds) {
    const std::size_t n = errors.size();
    const auto successes =
        std::count_if(errors.begin(), errors.end(), [](double e) { return e < kSuccessDegrees; });
    std::sort(errors.begin(), errors.end());
    const double median = n % 2 == 1 ? errors[n / 2] : 0.5 * (errors[n / 2 - 1] + errors[n / 2]);
    state.counters["median_rot_err_deg"] = median;
    state.counters["success_rate"] = static_cast<double>(successes) / static_cast<double>(n);
    state.counters["ms_per_solve"] = 1000.0 * seconds / static_cast<double>(n);
}

// ---- PnP ----

struct PnpTrial {
    std::vector<geo::Point3> points;
    std::vector<geo::Point2> rays;
    Mat3 camera_to_world{};
    double focal = 0.0;
};

const std::vector<PnpTrial>& pnpTrials(int outlier_percent) {
    static std::array<std::vector<PnpTrial>, 101> cache;
    std::vector<PnpTrial>& trials = cache[static_cast<std::size_t>(outlier_percent)];
    if (!trials.empty()) {
        return trials;
    }
    for (int t = 0; t < kTrials; ++t) {
        ts::SceneOptions options;
        options.seed = 1000 + static_cast<std::uint64_t>(t);
        options.cameras = 5;
        options.pixel_noise_sigma = 0.5;
        const ts::SyntheticScene scene = ts::makeSyntheticScene(options);
        ts::ScenePnpOptions pnp;
        pnp.seed = 77 + static_cast<std::uint64_t>(t);
        pnp.outlier_fraction = outlier_percent / 100.0;
        const ts::ScenePnpCorrespondences c = ts::makeScenePnpCorrespondences(scene, 2, pnp);
        const ts::SceneCamera& camera = scene.cameras[2];
        PnpTrial trial;
        trial.points = c.points;
        for (const auto& p : c.pixels) {
            trial.rays.push_back({(p[0] - camera.cx) / camera.focal_px, (p[1] - camera.cy) / camera.focal_px});
        }
        trial.camera_to_world = camera.camera_to_world;
        trial.focal = camera.focal_px;
        trials.push_back(std::move(trial));
    }
    return trials;
}

void BM_PnpAccuracy(benchmark::State& state) {
    const auto solver = static_cast<geo::PnpSolver>(state.range(0));
    const int outlier_percent = static_cast<int>(state.range(1));
    if (!geo::pnpSolverAvailable(solver)) {
        state.SkipWithError("back end not available in this build");
        return;
    }
    state.SetLabel(std::string(geo::toString(solver)));
    const std::vector<PnpTrial>& trials = pnpTrials(outlier_percent);
    std::vector<double> errors;
    double seconds = 0.0;
    for (auto _ : state) {
        errors.clear();
        seconds = 0.0;
        for (std::size_t t = 0; t < trials.size(); ++t) {
            geo::PnpSolverConfig config;
            config.solver = solver;
            config.reprojection_error_px = kThresholdPx;
            config.confidence = 0.999;
            config.min_inliers = 6;
            config.max_iterations = 1000;
            config.seed = 2391 + t;
            const auto start = std::chrono::steady_clock::now();
            const geo::PnpSolverResult result =
                geo::solvePnpRansacNormalized(trials[t].points, trials[t].rays, config, {}, trials[t].focal);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            Mat3 r{};
            std::copy_n(result.pose.begin(), 9, r.begin());
            errors.push_back(result.error_code.empty() ? rotationErrorDegrees(r, trials[t].camera_to_world) : 180.0);
        }
    }
    reportTrials(state, errors, seconds);
}

void pnpArgs(benchmark::internal::Benchmark* b) {
    for (int solver = 0; solver <= 8; ++solver) {
        for (int outliers : {0, 10, 30, 50}) {
            b->Args({solver, outliers});
        }
    }
}
BENCHMARK(BM_PnpAccuracy)->ArgNames({"solver", "outlier_pct"})->Apply(pnpArgs)->Iterations(1)->Unit(
    benchmark::kMillisecond);

// ---- Relative pose ----

struct PairTrial {
    std::vector<sfm::NormalizedCorrespondence> normalized;
    std::vector<sfm::BearingCorrespondence> bearings;
    Mat3 rotation{};  // x_b = R x_a + t
    double focal = 0.0;
};

const std::vector<PairTrial>& pairTrials(int outlier_percent) {
    static std::array<std::vector<PairTrial>, 101> cache;
    std::vector<PairTrial>& trials = cache[static_cast<std::size_t>(outlier_percent)];
    if (!trials.empty()) {
        return trials;
    }
    const double share = outlier_percent / 100.0;
    for (int t = 0; t < kTrials; ++t) {
        // The two-view test scene: a 5-megapixel pair 30 degrees apart.
        ts::SceneOptions options;
        options.seed = 500 + static_cast<std::uint64_t>(t);
        options.cameras = 2;
        options.orbit_arc_degrees = 30.0;
        options.image_width = 2560;
        options.image_height = 1920;
        options.focal_px = 2400.0;
        options.walls = 3;
        options.points_per_face = 150;
        options.pixel_noise_sigma = 0.5;
        options.dropout = 0.0;
        // Outliers per true match for the wanted share of the whole.
        options.outlier_fraction = share / (1.0 - share);
        const ts::SyntheticScene scene = ts::makeSyntheticScene(options);
        const ts::SceneCamera& a = scene.cameras[0];
        const ts::SceneCamera& b = scene.cameras[1];
        PairTrial trial;
        std::vector<ts::SceneMatch> matches;
        for (const ts::SceneMatch& m : scene.matches) {
            if (m.camera_a == 0 && m.camera_b == 1) {
                matches.push_back(m);
            }
        }
        std::mt19937_64 rng(options.seed);
        std::shuffle(matches.begin(), matches.end(), rng);
        for (const ts::SceneMatch& m : matches) {
            const sfm::NormalizedCorrespondence c{(m.xa - a.cx) / a.focal_px, (m.ya - a.cy) / a.focal_px,
                                                  (m.xb - b.cx) / b.focal_px, (m.yb - b.cy) / b.focal_px};
            trial.normalized.push_back(c);
            trial.bearings.push_back({{c.x_a, c.y_a, 1.0}, {c.x_b, c.y_b, 1.0}});
        }
        trial.rotation = ts::relativeCameraRotation(a, b);
        trial.focal = a.focal_px;
        trials.push_back(std::move(trial));
    }
    return trials;
}

enum RelativeBackEnd : int { Classic = 0, Usac = 1, Bearings = 2, OpenCvEssential = 3, OpenGvNister = 4 };

const char* relativeName(int backend) {
    switch (backend) {
        case Classic: return "estimateRelativePose_classic";
        case Usac: return "estimateRelativePose_usac";
        case Bearings: return "estimateRelativePoseBearings";
        case OpenCvEssential: return "cv_findEssentialMat_recoverPose";
        default: return "opengv_ransac_nister";
    }
}

// One relative pose solve; false when the solver gives no pose.
bool solveRelative(int backend, const PairTrial& trial, std::uint64_t seed, Mat3& rotation) {
    const double threshold = kThresholdPx / trial.focal;
    if (backend == Classic || backend == Usac || backend == Bearings) {
        sfm::RelativePoseConfig config;
        config.min_inliers = 30;
        config.ransac_threshold_normalized = threshold;
        config.ransac_confidence = 0.999;
        config.ransac_max_iterations = 1000;
        config.ransac_seed = seed;
        config.use_usac = backend == Usac;
        const sfm::RelativePoseResult result = backend == Bearings
                                                   ? sfm::estimateRelativePoseBearings(trial.bearings, config, nullptr, 0)
                                                   : sfm::estimateRelativePose(trial.normalized, config, nullptr, 0);
        rotation = result.rotation;
        return result.success;
    }
    if (backend == OpenCvEssential) {
        std::vector<cv::Point2d> a;
        std::vector<cv::Point2d> b;
        for (const sfm::NormalizedCorrespondence& c : trial.normalized) {
            a.emplace_back(c.x_a, c.y_a);
            b.emplace_back(c.x_b, c.y_b);
        }
        cv::Mat mask;
        const cv::Mat e =
            cv::findEssentialMat(a, b, 1.0, cv::Point2d(0.0, 0.0), cv::RANSAC, 0.999, threshold, 1000, mask);
        if (e.rows != 3 || e.cols != 3) {
            return false;  // several stacked solutions or none
        }
        cv::Mat r;
        cv::Mat t;
        const int inliers = cv::recoverPose(e, a, b, r, t, 1.0, cv::Point2d(0.0, 0.0), mask);
        if (inliers <= 0) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                rotation[static_cast<std::size_t>(i * 3 + j)] = r.at<double>(i, j);
            }
        }
        return true;
    }
    opengv::bearingVectors_t fa;
    opengv::bearingVectors_t fb;
    for (const sfm::BearingCorrespondence& c : trial.bearings) {
        fa.push_back(Eigen::Vector3d(c.bearing_a[0], c.bearing_a[1], c.bearing_a[2]).normalized());
        fb.push_back(Eigen::Vector3d(c.bearing_b[0], c.bearing_b[1], c.bearing_b[2]).normalized());
    }
    using Problem = opengv::sac_problems::relative_pose::CentralRelativePoseSacProblem;
    opengv::relative_pose::CentralRelativeAdapter adapter(fa, fb);
    opengv::sac::Ransac<Problem> ransac;
    ransac.sac_model_ = std::make_shared<Problem>(adapter, Problem::NISTER);
    // opengv's residual is 1 - cos of the angle between the rays.
    ransac.threshold_ = 1.0 - std::cos(std::atan(threshold));
    ransac.max_iterations_ = 1000;
    ransac.probability_ = 0.999;
    if (!ransac.computeModel()) {
        return false;
    }
    // opengv's rotation takes frame-b directions into frame a: the transpose
    // of x_b = R x_a.
    Mat3 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[static_cast<std::size_t>(i * 3 + j)] = ransac.model_coefficients_(i, j);
        }
    }
    rotation = transposed(r);
    return true;
}

void BM_RelativePoseAccuracy(benchmark::State& state) {
    const int backend = static_cast<int>(state.range(0));
    const int outlier_percent = static_cast<int>(state.range(1));
    state.SetLabel(relativeName(backend));
    const std::vector<PairTrial>& trials = pairTrials(outlier_percent);
    std::vector<double> errors;
    double seconds = 0.0;
    for (auto _ : state) {
        errors.clear();
        seconds = 0.0;
        for (std::size_t t = 0; t < trials.size(); ++t) {
            Mat3 r{};
            const auto start = std::chrono::steady_clock::now();
            const bool ok = solveRelative(backend, trials[t], 2391 + t, r);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            errors.push_back(ok ? rotationErrorDegrees(r, trials[t].rotation) : 180.0);
        }
    }
    reportTrials(state, errors, seconds);
}

void relativeArgs(benchmark::internal::Benchmark* b) {
    for (int backend = 0; backend <= 4; ++backend) {
        for (int outliers : {0, 10, 30, 50}) {
            b->Args({backend, outliers});
        }
    }
}
BENCHMARK(BM_RelativePoseAccuracy)->ArgNames({"backend", "outlier_pct"})->Apply(relativeArgs)->Iterations(1)->Unit(
    benchmark::kMillisecond);

// ---- Minimal P3P ----

struct P3pProblem {
    std::array<geo::Point3, 3> points{};
    std::array<geo::Point3, 3> bearings{};
    Mat3 world_to_camera{};
};

// Random cameras looking at three points in front of them, exact bearings.
const std::vector<P3pProblem>& p3pProblems() {
    static const std::vector<P3pProblem> problems = [] {
        std::vector<P3pProblem> out;
        std::mt19937_64 rng(2391);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        std::uniform_real_distribution<double> depth(2.0, 8.0);
        for (int k = 0; k < 256; ++k) {
            const ts::Vec3 axis{unit(rng), unit(rng), unit(rng)};
            const Mat3 r = ts::axisAngleRotation(axis, 180.0 * unit(rng));  // world to camera
            const std::array<double, 3> c{unit(rng) * 3.0, unit(rng) * 3.0, unit(rng) * 3.0};
            P3pProblem p;
            p.world_to_camera = r;
            for (int i = 0; i < 3; ++i) {
                // A camera point in a 60 degree cone, then X = R^T x + C.
                const double z = depth(rng);
                const std::array<double, 3> x{unit(rng) * 0.5 * z, unit(rng) * 0.5 * z, z};
                const double n = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
                p.bearings[static_cast<std::size_t>(i)] = {x[0] / n, x[1] / n, x[2] / n};
                for (int row = 0; row < 3; ++row) {
                    p.points[static_cast<std::size_t>(i)][static_cast<std::size_t>(row)] =
                        r[static_cast<std::size_t>(0 * 3 + row)] * x[0] + r[static_cast<std::size_t>(3 + row)] * x[1] +
                        r[static_cast<std::size_t>(6 + row)] * x[2] + c[static_cast<std::size_t>(row)];
                }
            }
            out.push_back(p);
        }
        return out;
    }();
    return problems;
}

// Success: some solution within 0.5 degrees of the truth.
void BM_P3pMinimalKneip(benchmark::State& state) {
    const std::vector<P3pProblem>& problems = p3pProblems();
    std::vector<std::array<double, 12>> poses;
    std::size_t k = 0;
    for (auto _ : state) {
        poses.clear();
        const P3pProblem& p = problems[k++ % problems.size()];
        geo::solveKneipP3p(p.bearings, p.points, poses);
        benchmark::DoNotOptimize(poses.data());
    }
    std::int64_t hits = 0;
    for (const P3pProblem& p : problems) {
        poses.clear();
        geo::solveKneipP3p(p.bearings, p.points, poses);
        double best = 180.0;
        for (const auto& pose : poses) {
            Mat3 r{};
            std::copy_n(pose.begin(), 9, r.begin());  // camera to world
            best = std::min(best, rotationErrorDegrees(r, transposed(p.world_to_camera)));
        }
        hits += best < kSuccessDegrees ? 1 : 0;
    }
    state.counters["success_rate"] = static_cast<double>(hits) / static_cast<double>(problems.size());
}
BENCHMARK(BM_P3pMinimalKneip);

void BM_P3pMinimalOpenCv(benchmark::State& state) {
    const std::vector<P3pProblem>& problems = p3pProblems();
    std::vector<std::vector<cv::Point3d>> objects;
    std::vector<std::vector<cv::Point2d>> images;
    for (const P3pProblem& p : problems) {
        std::vector<cv::Point3d> o;
        std::vector<cv::Point2d> im;
        for (std::size_t i = 0; i < 3; ++i) {
            o.emplace_back(p.points[i][0], p.points[i][1], p.points[i][2]);
            im.emplace_back(p.bearings[i][0] / p.bearings[i][2], p.bearings[i][1] / p.bearings[i][2]);
        }
        objects.push_back(o);
        images.push_back(im);
    }
    const cv::Mat k = cv::Mat::eye(3, 3, CV_64F);
    std::vector<cv::Mat> rvecs;
    std::vector<cv::Mat> tvecs;
    std::size_t index = 0;
    for (auto _ : state) {
        const std::size_t i = index++ % problems.size();
        const int n = cv::solveP3P(objects[i], images[i], k, cv::noArray(), rvecs, tvecs, cv::SOLVEPNP_P3P);
        benchmark::DoNotOptimize(n);
    }
    std::int64_t hits = 0;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const int n = cv::solveP3P(objects[i], images[i], k, cv::noArray(), rvecs, tvecs, cv::SOLVEPNP_P3P);
        double best = 180.0;
        for (int s = 0; s < n; ++s) {
            cv::Mat rm;
            cv::Rodrigues(rvecs[static_cast<std::size_t>(s)], rm);
            Mat3 r{};
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    r[static_cast<std::size_t>(a * 3 + b)] = rm.at<double>(a, b);
                }
            }
            best = std::min(best, rotationErrorDegrees(r, problems[i].world_to_camera));
        }
        hits += best < kSuccessDegrees ? 1 : 0;
    }
    state.counters["success_rate"] = static_cast<double>(hits) / static_cast<double>(problems.size());
}
BENCHMARK(BM_P3pMinimalOpenCv);

}  // namespace
