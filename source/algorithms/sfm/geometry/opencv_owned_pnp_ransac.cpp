#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include <opencv2/calib3d.hpp>

#include "algorithms/sfm/geometry/opencv_owned_epnp.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The record every call starts from; a failure returns it with its code.
PnpSolverResult initialResult(const PnpSolverConfig& config) {
    PnpSolverResult result;
    result.solver = config.solver;
    result.rng_owned = true;
    result.rng_seed = config.seed;
    result.sample_ordered_hash = kSampleHashStart;
    result.workers = 1;
    result.owned_epnp_opencv_eigen_mtm = config.owned_epnp_use_opencv_symmetric_mtm;
    result.median_inlier_error_px = -1.0;
    result.p95_inlier_error_px = -1.0;
    return result;
}

float squaredThreshold(const PnpSolverConfig& config, double focal_length_px) {
    const auto t = static_cast<float>(config.reprojection_error_px / focal_length_px);
    return t * t;
}

// One speculative or serial hypothesis.
struct Hypothesis {
    bool solved = false;
    cv::Mat rotation_vector;
    cv::Mat translation_vector;
    std::vector<std::uint8_t> mask;
    int count = 0;
    double seconds = 0.0;
};

struct Best {
    int count = 0;
    cv::Mat rotation_vector;
    cv::Mat translation_vector;
    std::vector<std::uint8_t> mask;
};

// Keeps a hypothesis with at least five inliers and more than the best so
// far (ties keep the earlier one), and lowers the limit accordingly.
void updateBest(Best& best, const Hypothesis& hypothesis, int n, double confidence, int& iteration_limit) {
    const int c = hypothesis.count;
    if (c > std::max(best.count, 4)) {
        best.count = c;
        hypothesis.rotation_vector.copyTo(best.rotation_vector);
        hypothesis.translation_vector.copyTo(best.translation_vector);
        best.mask = hypothesis.mask;
        iteration_limit =
            updateIterationLimit(iteration_limit, confidence, static_cast<double>(n - c) / static_cast<double>(n));
    }
}

// Solves and scores one sample directly (no projection facility).
void evaluateDirect(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                    const std::array<int, 5>& sample, bool symmetric, float squared_threshold, Hypothesis& hypothesis) {
    hypothesis.solved =
        solveHypothesisEpnp(points, rays, sample, symmetric, hypothesis.rotation_vector, hypothesis.translation_vector);
    hypothesis.count = 0;
    hypothesis.mask.clear();
    if (hypothesis.solved) {
        hypothesis.count =
            scoreHypothesisDirectNormalized(points, rays, hypothesis.rotation_vector, hypothesis.translation_vector,
                                            hypothesis.mask, squared_threshold);
    }
}

// The symmetric eigen decomposition is fast but may rank a near-best sample
// differently from the SVD; such samples are solved once more the SVD way.
void sourceRecheck(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                   const std::array<int, 5>& sample, const PnpSolverConfig& config, float squared_threshold,
                   int best_count, Hypothesis& hypothesis, PnpSolverResult& result) {
    if (!config.owned_epnp_use_opencv_symmetric_mtm || !hypothesis.solved) {
        return;
    }
    if (!(std::max(best_count, 4) < config.owned_epnp_source_recheck_inlier_margin + hypothesis.count)) {
        return;
    }
    evaluateDirect(points, rays, sample, false, squared_threshold, hypothesis);
    result.owned_epnp_source_rechecks += 1;
}

struct RansacState {
    std::uint64_t state = 0;
    int iteration = 0;
    int iteration_limit = 1;
    Best best;
};

void serialMode(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                const PnpSolverConfig& config, float squared_threshold, RansacState& ransac, PnpSolverResult& result) {
    const int n = static_cast<int>(points.size());
    std::array<int, 5> sample{};
    Hypothesis hypothesis;
    while (ransac.iteration < ransac.iteration_limit) {
        uniform(ransac.state, n, sample);
        mixSampleIndex(result.sample_ordered_hash, sample);
        const Clock::time_point start = Clock::now();
        hypothesis.solved = solveHypothesisEpnp(points, rays, sample, config.owned_epnp_use_opencv_symmetric_mtm,
                                                hypothesis.rotation_vector, hypothesis.translation_vector);
        if (hypothesis.solved) {
            hypothesis.count = scoreHypothesis(points, rays, hypothesis.rotation_vector, hypothesis.translation_vector,
                                               hypothesis.mask, squared_threshold);
            result.hypotheses += 1;
            result.hypothesis_cumulative_seconds += secondsSince(start);
            updateBest(ransac.best, hypothesis, n, config.confidence, ransac.iteration_limit);
        }
        ransac.iteration += 1;
    }
    result.hypothesis_wall_seconds = result.hypothesis_cumulative_seconds;
    result.workers = 1;
}

void serialStep(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                const PnpSolverConfig& config, float squared_threshold, RansacState& ransac, PnpSolverResult& result) {
    const int iteration = ransac.iteration;
    const int iteration_limit = ransac.iteration_limit;
    RASSERT(iteration < iteration_limit, iteration, iteration_limit);
    const int n = static_cast<int>(points.size());
    std::array<int, 5> sample{};
    uniform(ransac.state, n, sample);
    mixSampleIndex(result.sample_ordered_hash, sample);
    const Clock::time_point start = Clock::now();
    Hypothesis hypothesis;
    evaluateDirect(points, rays, sample, config.owned_epnp_use_opencv_symmetric_mtm, squared_threshold, hypothesis);
    sourceRecheck(points, rays, sample, config, squared_threshold, ransac.best.count, hypothesis, result);
    const double seconds = secondsSince(start);
    result.speculative_iterations_executed += 1;
    result.batches += 1;
    result.serial_prefix_iterations += 1;
    result.hypothesis_cumulative_seconds += seconds;
    result.hypothesis_wall_seconds += seconds;
    if (hypothesis.solved) {
        result.hypotheses += 1;
        updateBest(ransac.best, hypothesis, n, config.confidence, ransac.iteration_limit);
    }
    ransac.iteration += 1;
}

void parallelMode(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                  const PnpSolverConfig& config, float squared_threshold, RansacState& ransac,
                  PnpSolverResult& result) {
    const int n = static_cast<int>(points.size());
    result.batch_size = kDeterministicBatchSize;
    result.minimum_parallel_remaining_iterations = config.owned_parallel_minimum_remaining_iterations;
    const int worker_count = std::clamp(config.maximum_workers, 1, kDeterministicBatchSize);

    while (ransac.iteration < ransac.iteration_limit &&
           result.serial_prefix_iterations < config.owned_parallel_serial_prefix_iterations) {
        serialStep(points, rays, config, squared_threshold, ransac, result);
    }
    result.parallel_activation_remaining_iterations = std::max(ransac.iteration_limit - ransac.iteration, 0);
    if (worker_count == 1 ||
        result.parallel_activation_remaining_iterations < config.owned_parallel_minimum_remaining_iterations) {
        while (ransac.iteration < ransac.iteration_limit) {
            serialStep(points, rays, config, squared_threshold, ransac, result);
        }
        result.workers = 1;
        return;
    }

    result.parallel_execution_used = true;
    std::array<std::array<int, 5>, kDeterministicBatchSize> samples{};
    std::array<std::uint64_t, kDeterministicBatchSize> sample_states_after{};
    std::array<Hypothesis, kDeterministicBatchSize> jobs;
    int batch_jobs = 0;
    bool stop = false;
    bool failed = false;
    std::exception_ptr captured;
    std::mutex capture_mutex;
    int threads_used = 1;
    const auto capture = [&]() {
        const std::lock_guard<std::mutex> lock(capture_mutex);
        if (!captured) {
            captured = std::current_exception();
        }
        failed = true;
    };

    const Clock::time_point region_start = Clock::now();
#pragma omp parallel num_threads(worker_count)
    {
#pragma omp single
        threads_used = omp_get_num_threads();
        while (true) {
#pragma omp single
            {
                // Draw the batch from a copy of the generator; the shared
                // state moves only when a sample is committed.
                try {
                    if (failed || ransac.iteration >= ransac.iteration_limit) {
                        stop = true;
                    } else {
                        batch_jobs = std::min(kDeterministicBatchSize, ransac.iteration_limit - ransac.iteration);
                        RASSERT(batch_jobs >= 1 && batch_jobs <= kDeterministicBatchSize, batch_jobs);
                        std::uint64_t state = ransac.state;
                        for (int j = 0; j < batch_jobs; ++j) {
                            uniform(state, n, samples[j]);
                            sample_states_after[j] = state;
                            jobs[j].solved = false;
                            jobs[j].count = 0;
                            jobs[j].seconds = 0.0;
                        }
                    }
                } catch (...) {
                    capture();
                    stop = true;
                }
            }
            if (stop) {
                break;
            }
#pragma omp for schedule(dynamic, 1)
            for (int j = 0; j < batch_jobs; ++j) {
                try {
                    const Clock::time_point start = Clock::now();
                    evaluateDirect(points, rays, samples[j], config.owned_epnp_use_opencv_symmetric_mtm,
                                   squared_threshold, jobs[j]);
                    jobs[j].seconds = secondsSince(start);
                } catch (...) {
                    capture();
                }
            }
#pragma omp single
            {
                try {
                    if (!failed) {
                        result.speculative_iterations_executed += batch_jobs;
                        for (int j = 0; j < batch_jobs; ++j) {
                            result.hypothesis_cumulative_seconds += jobs[j].seconds;
                        }
                        int local_limit = ransac.iteration_limit;
                        int committed = 0;
                        for (int j = 0; j < batch_jobs && ransac.iteration < local_limit; ++j) {
                            mixSampleIndex(result.sample_ordered_hash, samples[j]);
                            ransac.state = sample_states_after[j];
                            if (config.owned_epnp_use_opencv_symmetric_mtm) {
                                const Clock::time_point start = Clock::now();
                                sourceRecheck(points, rays, samples[j], config, squared_threshold, ransac.best.count,
                                              jobs[j], result);
                                result.hypothesis_cumulative_seconds += secondsSince(start);
                            }
                            if (jobs[j].solved) {
                                result.hypotheses += 1;
                                updateBest(ransac.best, jobs[j], n, config.confidence, local_limit);
                            }
                            ransac.iteration += 1;
                            committed += 1;
                        }
                        RASSERT(committed >= 1 && committed <= batch_jobs, committed, batch_jobs);
                        result.speculative_iterations_discarded += batch_jobs - committed;
                        ransac.iteration_limit = local_limit;
                        result.batches += 1;
                    }
                } catch (...) {
                    capture();
                }
            }
        }
    }
    result.hypothesis_wall_seconds += secondsSince(region_start);
    result.workers = threads_used;
    if (captured) {
        std::rethrow_exception(captured);
    }
}

bool isDltTooFewPointsError(const cv::Exception& error) {
    return std::string(error.what()).find("DLT algorithm needs at least 6 points") != std::string::npos;
}

}  // namespace

bool openCvOwnedPnpAvailable() noexcept {
    return true;
}

int updateIterationLimit(int maximum_iterations, double confidence, double outlier_ratio) {
    constexpr int model_points = kOpenCvLegacyModelPointCount;
    RASSERT(model_points > 0 && maximum_iterations > 0, model_points, maximum_iterations, confidence, outlier_ratio);
    const double p = std::clamp(confidence, 0.0, 1.0);
    const double ep = std::clamp(outlier_ratio, 0.0, 1.0);
    constexpr double kTiny = std::numeric_limits<double>::min();
    double num = std::max(1.0 - p, kTiny);
    double denom = 1.0 - std::pow(1.0 - ep, 5);
    if (denom < kTiny) {
        return 0;
    }
    num = std::log(num);
    denom = std::log(denom);
    if (denom >= 0 || -num >= maximum_iterations * (-denom)) {
        return maximum_iterations;
    }
    return static_cast<int>(std::lrint(num / denom));
}

void mixSampleIndex(std::uint64_t& hash, const std::array<int, 5>& sample) {
    for (const int index : sample) {
        RASSERT(index >= 0, index);
        const auto value = static_cast<std::uint32_t>(index);
        for (int byte = 0; byte < 4; ++byte) {
            hash = (hash ^ ((value >> (8 * byte)) & 0xFFU)) * 1099511628211ULL;
        }
    }
}

int uniformIndex(std::uint64_t& state, int count) {
    state = (state & 0xFFFFFFFFULL) * 4164903690ULL + (state >> 32U);
    return static_cast<int>(static_cast<std::uint32_t>(state) % static_cast<std::uint32_t>(count));
}

void uniform(std::uint64_t& state, int count, std::array<int, 5>& sample) {
    for (std::size_t i = 0; i < sample.size(); ++i) {
        while (true) {
            const int index = uniformIndex(state, count);
            bool repeated = false;
            for (std::size_t j = 0; j < i; ++j) {
                repeated = repeated || sample[j] == index;
            }
            if (!repeated) {
                sample[i] = index;
                break;
            }
        }
    }
}

bool solveHypothesisEpnp(const std::vector<cv::Point3f>& all_points, const std::vector<cv::Point2f>& all_rays,
                         const std::array<int, 5>& sample, bool use_opencv_symmetric_mtm, cv::Mat& rotation_vector,
                         cv::Mat& translation_vector) {
    std::array<cv::Point3f, 5> points{};
    std::array<cv::Point2f, 5> rays{};
    for (std::size_t i = 0; i < sample.size(); ++i) {
        const int index = sample[i];
        RASSERT(index >= 0 && static_cast<std::size_t>(index) < all_points.size() &&
                    static_cast<std::size_t>(index) < all_rays.size(),
                index, all_points.size(), all_rays.size());
        points[i] = all_points[static_cast<std::size_t>(index)];
        rays[i] = all_rays[static_cast<std::size_t>(index)];
    }
    OwnedEpnpPose pose;
    const bool solved = solveOpenCvOwnedEpnp(points, rays, &pose, use_opencv_symmetric_mtm);
    if (solved) {
        rotation_vector = cv::Mat(3, 1, CV_64F);
        translation_vector = cv::Mat(3, 1, CV_64F);
        for (int i = 0; i < 3; ++i) {
            rotation_vector.at<double>(i, 0) = pose.rotation_vector[static_cast<std::size_t>(i)];
            translation_vector.at<double>(i, 0) = pose.translation[static_cast<std::size_t>(i)];
        }
    }
    return solved;
}

int scoreHypothesisDirectNormalized(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                                    const cv::Mat& rotation_vector, const cv::Mat& translation_vector,
                                    std::vector<std::uint8_t>& mask, float squared_threshold) {
    cv::Mat rotation;
    cv::Rodrigues(rotation_vector, rotation);
    RASSERT(rotation.rows == 3 && rotation.cols == 3 && rotation.type() == CV_64F, rotation.rows, rotation.cols);
    RASSERT(translation_vector.total() == 3, translation_vector.total());
    cv::Mat translation;
    translation_vector.convertTo(translation, CV_64F);
    const double* r = rotation.ptr<double>();
    const double* t = translation.ptr<double>();
    mask.assign(points.size(), 0);
    int count = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double px = points[i].x;
        const double py = points[i].y;
        const double pz = points[i].z;
        const double x = r[0] * px + r[1] * py + r[2] * pz + t[0];
        const double y = r[3] * px + r[4] * py + r[5] * pz + t[1];
        const double z = r[6] * px + r[7] * py + r[8] * pz + t[2];
        float u;
        float v;
        if (z != 0.0) {
            const double inverse = 1.0 / z;
            u = static_cast<float>(x * inverse);
            v = static_cast<float>(y * inverse);
        } else {
            u = static_cast<float>(x);
            v = static_cast<float>(y);
        }
        const float dx = rays[i].x - u;
        const float dy = rays[i].y - v;
        const float error = (dx * dx + 0.0F) + dy * dy;
        if (error <= squared_threshold) {
            mask[i] = 1;
            ++count;
        }
    }
    return count;
}

int scoreHypothesis(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                    const cv::Mat& rotation_vector, const cv::Mat& translation_vector, std::vector<std::uint8_t>& mask,
                    float squared_threshold) {
    RASSERT(std::isfinite(squared_threshold) && squared_threshold > 0.0F, squared_threshold);
    std::vector<cv::Point2f> projections;
    cv::projectPoints(points, rotation_vector, translation_vector, cv::Mat::eye(3, 3, CV_64F), cv::noArray(),
                      projections);
    RASSERT(projections.size() == rays.size(), projections.size(), rays.size());
    mask.assign(points.size(), 0);
    int count = 0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const float dx = rays[i].x - projections[i].x;
        const float dy = rays[i].y - projections[i].y;
        const float error = (dx * dx + 0.0F) + dy * dy;
        if (error <= squared_threshold) {
            mask[i] = 1;
            ++count;
        }
    }
    return count;
}

void convertPose(const cv::Mat& rotation_vector, const cv::Mat& translation_vector, PnpSolverResult& result) {
    RASSERT(!rotation_vector.empty() && !translation_vector.empty());
    cv::Mat rotation;
    cv::Rodrigues(rotation_vector, rotation);
    RASSERT(rotation.rows == 3 && rotation.cols == 3 && rotation.type() == CV_64F, rotation.rows, rotation.cols);
    RASSERT(translation_vector.total() == 3, translation_vector.total());
    cv::Mat translation;
    translation_vector.convertTo(translation, CV_64F);
    const double* t = translation.ptr<double>();
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) {
            result.pose[static_cast<std::size_t>(3 * column + row)] = rotation.at<double>(row, column);
        }
    }
    for (int row = 0; row < 3; ++row) {
        // C = -R^T t
        result.pose[static_cast<std::size_t>(9 + row)] =
            -(rotation.at<double>(0, row) * t[0] + rotation.at<double>(1, row) * t[1] +
              rotation.at<double>(2, row) * t[2]);
    }
}

PnpSolverResult solveOpenCvOwnedPnpRansacNormalized(std::span<const Point3> points_3d,
                                                    std::span<const Point2> normalized_rays,
                                                    const PnpSolverConfig& config,
                                                    std::span<const CorrespondenceEvidence> evidence,
                                                    double focal_length_px) {
    PnpSolverResult result = initialResult(config);
    if (normalized_rays.size() != points_3d.size()) {
        result.error_code = "MISMATCHED_ARRAY_SIZES";
        return result;
    }
    if (points_3d.size() < 4) {
        result.error_code = "NOT_ENOUGH_POINTS";
        return result;
    }
    RASSERT(points_3d.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                config.max_iterations > 0 && config.min_inliers >= 0 && config.maximum_workers >= 1 &&
                config.owned_parallel_serial_prefix_iterations >= 1 &&
                config.owned_parallel_minimum_remaining_iterations >= 1 &&
                config.owned_epnp_source_recheck_inlier_margin >= 0 &&
                (!config.owned_epnp_use_opencv_symmetric_mtm || config.solver == PnpSolver::OpenCvOwnedParallel) &&
                std::isfinite(config.confidence) && config.confidence > 0.0 && config.confidence < 1.0 &&
                std::isfinite(config.reprojection_error_px) && config.reprojection_error_px > 0.0 &&
                std::isfinite(focal_length_px) && focal_length_px > 0.0,
            points_3d.size(), normalized_rays.size(), config.max_iterations, config.min_inliers, config.maximum_workers,
            config.owned_parallel_serial_prefix_iterations, config.owned_parallel_minimum_remaining_iterations,
            config.owned_epnp_source_recheck_inlier_margin, toString(config.solver), config.confidence,
            config.reprojection_error_px, focal_length_px);

    std::vector<cv::Point3f> points;
    std::vector<cv::Point2f> rays;
    points.reserve(points_3d.size());
    rays.reserve(points_3d.size());
    for (std::size_t i = 0; i < points_3d.size(); ++i) {
        const Point3& p = points_3d[i];
        const Point2& r = normalized_rays[i];
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            result.error_code = "NON_FINITE_3D_POINT";
            return result;
        }
        if (!std::isfinite(r[0]) || !std::isfinite(r[1])) {
            result.error_code = "NON_FINITE_NORMALIZED_RAY";
            return result;
        }
        points.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
        rays.emplace_back(static_cast<float>(r[0]), static_cast<float>(r[1]));
    }
    const float squared_threshold = squaredThreshold(config, focal_length_px);
    const int n = static_cast<int>(points.size());

    if (!evidence.empty()) {
        RASSERT(evidence.size() == points_3d.size(), evidence.size(), points_3d.size());
    }
    if ((!evidence.empty() && hasNonUnitEvidenceWeight(evidence)) || config.min_sample_fiducial_groups != 0 ||
        config.min_inlier_fiducial_groups != 0) {
        if (evidence.empty() || n < kOpenCvLegacyModelPointCount) {
            // The weighted solve needs an evidence item per correspondence
            // and a full five-point sample; without them there is no
            // weighted answer to give.
            result.owned_epnp_opencv_eigen_mtm = false;
            result.error_code = "WEIGHTED_PNP_FAILED";
            return result;
        }
        solveWeightedOwnedPnp(result, points, rays, config, evidence, focal_length_px);
        return result;
    }

    if (n <= 5) {
        // Too few for a RANSAC: one solve on everything. Only the
        // correspondences that the pose reprojects within the threshold are
        // reported, so a pose pulled off by an outlier does not claim it.
        cv::Mat rotation_vector;
        cv::Mat translation_vector;
        const bool solved = cv::solvePnP(points, rays, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rotation_vector,
                                         translation_vector, false, n == 4 ? cv::SOLVEPNP_P3P : cv::SOLVEPNP_EPNP);
        if (!solved || rotation_vector.empty() || translation_vector.empty()) {
            result.error_code = "PNP_FAILED";
            return result;
        }
        std::vector<std::uint8_t> mask;
        result.inlier_count =
            scoreHypothesisDirectNormalized(points, rays, rotation_vector, translation_vector, mask, squared_threshold);
        for (int i = 0; i < n; ++i) {
            if (mask[static_cast<std::size_t>(i)] != 0) {
                result.inliers.push_back(i);
            }
        }
        result.iterations = 1;
        result.hypotheses = 1;
        convertPose(rotation_vector, translation_vector, result);
        if (result.inlier_count < config.min_inliers) {
            result.error_code = "INSUFFICIENT_INLIERS";
        }
        return result;
    }

    RansacState ransac;
    ransac.iteration_limit = std::max(config.max_iterations, 1);
    ransac.state = config.seed != 0 ? config.seed : 0xffffffffULL;
    if (config.solver == PnpSolver::OpenCvOwnedParallel) {
        parallelMode(points, rays, config, squared_threshold, ransac, result);
    } else {
        serialMode(points, rays, config, squared_threshold, ransac, result);
    }

    result.iterations = ransac.iteration;
    result.rng_final_state = ransac.state;
    if (ransac.best.count < 1 || ransac.best.rotation_vector.empty()) {
        result.error_code = "PNP_FAILED";
        return result;
    }
    std::vector<cv::Point3d> inlier_points;
    std::vector<cv::Point2d> inlier_rays;
    for (int i = 0; i < n; ++i) {
        if (ransac.best.mask[static_cast<std::size_t>(i)] != 0) {
            result.inliers.push_back(i);
            const cv::Point3f& p = points[static_cast<std::size_t>(i)];
            const cv::Point2f& r = rays[static_cast<std::size_t>(i)];
            inlier_points.emplace_back(p.x, p.y, p.z);
            inlier_rays.emplace_back(r.x, r.y);
        }
    }
    RASSERT(static_cast<int>(result.inliers.size()) == ransac.best.count, result.inliers.size(), ransac.best.count);
    result.inlier_count = ransac.best.count;

    result.refinement_attempted = true;
    cv::Mat rotation_vector;
    cv::Mat translation_vector;
    bool refined = false;
    try {
        refined = cv::solvePnP(inlier_points, inlier_rays, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rotation_vector,
                               translation_vector, false, cv::SOLVEPNP_ITERATIVE);
    } catch (const cv::Exception& error) {
        // The iterative solver's DLT start needs six non-planar points; with
        // five inliers the RANSAC pose stands in for the refit.
        if (ransac.best.count != 5 || !isDltTooFewPointsError(error)) {
            throw;
        }
        rotation_vector = ransac.best.rotation_vector.clone();
        translation_vector = ransac.best.translation_vector.clone();
        refined = true;
    }
    if (!refined || rotation_vector.empty() || translation_vector.empty()) {
        result.error_code = "PNP_FAILED";
        return result;
    }
    result.refinement_applied = true;
    convertPose(rotation_vector, translation_vector, result);
    if (result.inlier_count < config.min_inliers) {
        result.error_code = "INSUFFICIENT_INLIERS";
    }
    return result;
}

void solveWeightedOwnedPnp(PnpSolverResult& result, const std::vector<cv::Point3f>& points,
                           const std::vector<cv::Point2f>& rays, const PnpSolverConfig& config,
                           std::span<const CorrespondenceEvidence> evidence, double focal_length_px) {
    RASSERT(points.size() == rays.size() && points.size() == evidence.size() &&
                points.size() >= static_cast<std::size_t>(kOpenCvLegacyModelPointCount),
            points.size(), rays.size(), evidence.size());
    result.owned_epnp_opencv_eigen_mtm = false;
    const double total_weight = totalEvidenceWeight(evidence);
    const float squared_threshold = squaredThreshold(config, focal_length_px);
    std::uint64_t state = config.seed;
    int limit = config.max_iterations;

    double best_support = -1.0;
    int best_count = -1;
    double best_residual = std::numeric_limits<double>::infinity();
    cv::Mat best_rotation;
    cv::Mat best_translation;
    std::vector<std::uint8_t> best_mask;

    std::array<int, 5> sample{};
    std::array<std::size_t, 5> sample_sizes{};
    cv::Mat rotation_vector;
    cv::Mat translation_vector;
    std::vector<std::uint8_t> mask;
    std::vector<cv::Point2f> projections;
    int j = 0;
    do {
        ++j;
        result.iterations += 1;
        const std::vector<std::size_t> sample_indices =
            sampleCorrespondenceEvidenceWithoutReplacement(evidence, sample.size(), &state);
        RASSERT(sample_indices.size() == sample.size(), sample_indices.size());
        for (std::size_t index = 0; index < sample.size(); ++index) {
            // The condition's text keeps the break after "(" that logs and
            // tests compare against.
            RASSERT(index < sample_indices.size() && sample_indices[index] <= static_cast<std::size_t>(
                                                                     std::numeric_limits<int>::max()),
                    index, sample_indices[index]);
            sample[index] = static_cast<int>(sample_indices[index]);
            sample_sizes[index] = sample_indices[index];
        }
        mixSampleIndex(result.sample_ordered_hash, sample);
        if (distinctFiducialEvidenceGroupsInSample(evidence, sample_sizes) < config.min_sample_fiducial_groups) {
            continue;
        }
        if (!solveHypothesisEpnp(points, rays, sample, false, rotation_vector, translation_vector)) {
            continue;
        }
        result.hypotheses += 1;
        const int count =
            scoreHypothesisDirectNormalized(points, rays, rotation_vector, translation_vector, mask, squared_threshold);
        if (distinctFiducialEvidenceGroups(evidence, mask) < config.min_inlier_fiducial_groups) {
            continue;
        }
        const double support = inlierEvidenceWeight(evidence, mask);
        cv::projectPoints(points, rotation_vector, translation_vector, cv::Mat::eye(3, 3, CV_64F), cv::noArray(),
                          projections);
        double residual = 0.0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (mask[i] == 0) {
                continue;
            }
            const float dx = rays[i].x - projections[i].x;
            const float dy = rays[i].y - projections[i].y;
            const float error = (dx * dx + 0.0F) + dy * dy;
            residual += evidence[i].weight * std::sqrt(static_cast<double>(error));
        }
        const bool better = support > best_support || (support == best_support && count > best_count) ||
                            (support == best_support && count == best_count && residual < best_residual);
        if (better) {
            rotation_vector.copyTo(best_rotation);
            translation_vector.copyTo(best_translation);
            best_mask = mask;
            limit = std::max(updateIterationLimit(limit, config.confidence, 1.0 - support / total_weight), j);
            best_support = support;
            best_count = count;
            best_residual = residual;
        }
    } while (j < limit);

    result.workers = 1;
    result.rng_final_state = state;
    if (best_count < kOpenCvLegacyModelPointCount || best_rotation.empty()) {
        result.error_code = "WEIGHTED_PNP_FAILED";
        return;
    }
    std::vector<cv::Point3d> inlier_points;
    std::vector<cv::Point2d> inlier_rays;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (best_mask[i] != 0) {
            result.inliers.push_back(static_cast<std::int32_t>(i));
            inlier_points.emplace_back(points[i].x, points[i].y, points[i].z);
            inlier_rays.emplace_back(rays[i].x, rays[i].y);
        }
    }
    result.refinement_attempted = true;
    cv::Mat refined_rotation;
    cv::Mat refined_translation;
    bool refined = false;
    try {
        refined = cv::solvePnP(inlier_points, inlier_rays, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), refined_rotation,
                               refined_translation, false, cv::SOLVEPNP_ITERATIVE);
    } catch (const cv::Exception&) {
        // The RANSAC pose stands; a refit is an improvement, not a need.
        refined = false;
    }
    const bool use_refit = refined && !refined_rotation.empty() && !refined_translation.empty();
    result.refinement_applied = use_refit;
    result.inlier_count = best_count;
    result.weighted_inlier_support = best_support;
    result.inlier_ratio = best_support / total_weight;
    result.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, best_mask);
    if (use_refit) {
        convertPose(refined_rotation, refined_translation, result);
    } else {
        convertPose(best_rotation, best_translation, result);
    }
    if (best_support < static_cast<double>(config.min_inliers) ||
        result.inlier_fiducial_groups < config.min_inlier_fiducial_groups) {
        result.error_code = "INSUFFICIENT_WEIGHTED_INLIERS";
    }
}

}  // namespace kestrivan::algorithms::sfm::geometry
