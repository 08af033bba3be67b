#include "algorithms/sfm/fundamental_matrix_estimation.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr std::size_t kEightPointSampleSize = 8;
// Below this the epipolar line has no direction: the point is (numerically)
// the epipole and its distance from the line is undefined.
constexpr double kDegenerateLineNorm = 1e-15;

// The symmetric epipolar distance of one pair; `degenerate_term` stands in
// for the distance to a line without direction.
double symmetricEpipolarDistance(const std::array<double, 9>& f,
                                 const EpipolarPoint& first,
                                 const EpipolarPoint& second,
                                 double degenerate_term) {
    const double x1 = first[0];
    const double y1 = first[1];
    const double x2 = second[0];
    const double y2 = second[1];
    // l = F (x1, y1, 1): the line of the first point in the second image.
    const double l0 = f[0] * x1 + f[1] * y1 + f[2];
    const double l1 = f[3] * x1 + f[4] * y1 + f[5];
    const double l2 = f[6] * x1 + f[7] * y1 + f[8];
    // l' = F^T (x2, y2, 1): the line of the second point in the first image.
    const double m0 = f[0] * x2 + f[3] * y2 + f[6];
    const double m1 = f[1] * x2 + f[4] * y2 + f[7];
    const double s = std::abs(x2 * l0 + y2 * l1 + l2);
    const double norm_b = std::hypot(l0, l1);
    const double norm_a = std::hypot(m0, m1);
    const double d_b = norm_b > kDegenerateLineNorm ? s / norm_b : degenerate_term;
    const double d_a = norm_a > kDegenerateLineNorm ? s / norm_a : degenerate_term;
    return 0.5 * (d_a + d_b);
}

// Median at entry floor(n/2) and 95th percentile at entry
// min(n - 1, floor(0.95 n)) of the sorted values; both stay 0 for no values.
void summariseErrors(std::vector<double> values, FundamentalMatrixEstimate& estimate) {
    if (values.empty()) {
        return;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    estimate.median_epipolar_error_px = values[n / 2];
    const auto p95_index = static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n)));
    estimate.p95_epipolar_error_px = values[std::min(n - 1, p95_index)];
}

std::array<double, 9> topLeft3x3(const cv::Mat& f) {
    cv::Mat f64;
    f(cv::Rect(0, 0, 3, 3)).convertTo(f64, CV_64F);
    std::array<double, 9> out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[static_cast<std::size_t>(r * 3 + c)] = f64.at<double>(r, c);
        }
    }
    return out;
}

bool usable3x3(const cv::Mat& f) { return !f.empty() && f.rows >= 3 && f.cols >= 3; }

FundamentalMatrixEstimate estimatePlain(const std::vector<EpipolarPoint>& pts_a,
                                        const std::vector<EpipolarPoint>& pts_b,
                                        const FundamentalMatrixConfig& config) {
    FundamentalMatrixEstimate estimate;
    const std::size_t n = pts_a.size();
    std::vector<cv::Point2f> a;
    std::vector<cv::Point2f> b;
    a.reserve(n);
    b.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        a.emplace_back(static_cast<float>(pts_a[i][0]), static_cast<float>(pts_a[i][1]));
        b.emplace_back(static_cast<float>(pts_b[i][0]), static_cast<float>(pts_b[i][1]));
    }
    cv::theRNG() = cv::RNG(config.seed);
    cv::Mat mask;
    // The overload without an iteration count: OpenCV caps RANSAC at 1000.
    const cv::Mat f = cv::findFundamentalMat(a, b, cv::FM_RANSAC, config.ransac_threshold_px, config.confidence, mask);
    if (!usable3x3(f)) {
        estimate.error = "F_ESTIMATION_FAILED";
        return estimate;
    }
    estimate.fundamental = topLeft3x3(f);
    estimate.inliers.assign(n, 0U);
    const cv::Mat mask8 = mask.reshape(1, static_cast<int>(mask.total()));
    for (std::size_t i = 0; i < std::min(n, mask.total()); ++i) {
        estimate.inliers[i] = mask8.at<std::uint8_t>(static_cast<int>(i)) != 0U ? 1U : 0U;
    }
    estimate.inlier_count = mask.empty() ? 0 : cv::countNonZero(mask);
    estimate.inlier_ratio = static_cast<double>(estimate.inlier_count) / static_cast<double>(n);
    // Every pair, outliers too; a pair on an epipole adds a zero term.
    std::vector<double> errors;
    errors.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        errors.push_back(symmetricEpipolarDistance(estimate.fundamental, pts_a[i], pts_b[i], 0.0));
    }
    summariseErrors(std::move(errors), estimate);
    return estimate;
}

FundamentalMatrixEstimate estimateWeighted(const std::vector<EpipolarPoint>& pts_a,
                                           const std::vector<EpipolarPoint>& pts_b,
                                           const FundamentalMatrixConfig& config,
                                           std::span<const CorrespondenceEvidence> evidence) {
    RASSERT(config.maximum_iterations > 0, config.maximum_iterations);
    const double total_weight = totalEvidenceWeight(evidence);
    RASSERT(total_weight > 0.0, total_weight);

    FundamentalMatrixEstimate estimate;
    const std::size_t n = pts_a.size();
    std::uint64_t state = config.seed;
    std::vector<std::uint8_t> best_mask(n, 0U);
    std::array<double, 9> best_f{};
    std::int32_t limit = config.maximum_iterations;
    double best_weight = -1.0;
    std::int64_t best_count = -1;
    double best_error_sum = std::numeric_limits<double>::infinity();

    std::vector<cv::Point2d> sample_a(kEightPointSampleSize);
    std::vector<cv::Point2d> sample_b(kEightPointSampleSize);
    std::vector<std::uint8_t> mask(n, 0U);
    for (std::int32_t k = 1; k <= limit; ++k) {
        ++estimate.iterations;
        const std::vector<std::size_t> sample =
            sampleCorrespondenceEvidenceWithoutReplacement(evidence, kEightPointSampleSize, &state);
        if (distinctFiducialEvidenceGroupsInSample(evidence, sample) < config.minimum_sample_fiducial_groups) {
            continue;
        }
        for (std::size_t s = 0; s < kEightPointSampleSize; ++s) {
            sample_a[s] = cv::Point2d(pts_a[sample[s]][0], pts_a[sample[s]][1]);
            sample_b[s] = cv::Point2d(pts_b[sample[s]][0], pts_b[sample[s]][1]);
        }
        // The 8-point method ignores the threshold and the confidence.
        const cv::Mat fit = cv::findFundamentalMat(sample_a, sample_b, cv::FM_8POINT, 3.0, 0.99);
        if (!usable3x3(fit)) {
            continue;
        }
        const std::array<double, 9> f = topLeft3x3(fit);
        const std::vector<double> distances = symmetricEpipolarErrors(f, pts_a, pts_b);
        std::int64_t count = 0;
        double weight = 0.0;
        double error_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool inlier = std::isfinite(distances[i]) && distances[i] <= config.ransac_threshold_px;
            mask[i] = inlier ? 1U : 0U;
            if (inlier) {
                ++count;
                weight += evidence[i].weight;
                error_sum += evidence[i].weight * distances[i];
            }
        }
        const std::uint64_t groups = distinctFiducialEvidenceGroups(evidence, mask);
        if (groups < config.minimum_inlier_fiducial_groups) {
            continue;
        }
        const bool better = weight > best_weight || (weight == best_weight && count > best_count) ||
                            (weight == best_weight && count == best_count && error_sum < best_error_sum);
        if (!better) {
            continue;
        }
        best_f = f;
        best_mask = mask;
        // Iterations needed to draw one sample of eight inliers with the
        // asked confidence, m being the chance that one sample is all inliers
        // (by weight). Compared in floating point: the count can exceed the
        // 32-bit range and must not wrap into a small limit.
        const double m = std::pow(weight / total_weight, 8.0);
        if (m >= 1.0) {
            limit = std::min(limit, k);
        } else if (m > 0.0 && std::log1p(-m) < 0.0) {
            const double c = std::clamp(config.confidence, 0.0, 1.0);
            const double needed = std::ceil(std::log1p(-c) / std::log1p(-m));
            const double bounded = std::max(static_cast<double>(k), needed);
            if (bounded < static_cast<double>(limit)) {
                limit = static_cast<std::int32_t>(bounded);
            }
        }
        best_weight = weight;
        best_count = count;
        best_error_sum = error_sum;
    }

    if (best_count < static_cast<std::int64_t>(kEightPointSampleSize) || !(best_weight > 0.0)) {
        estimate.error = "WEIGHTED_F_ESTIMATION_FAILED";
        return estimate;
    }
    estimate.fundamental = best_f;
    estimate.inliers = best_mask;
    estimate.inlier_count = static_cast<std::int32_t>(best_count);
    estimate.inlier_weight = best_weight;
    estimate.inlier_weight_ratio = best_weight / total_weight;
    estimate.inlier_ratio = static_cast<double>(best_count) / static_cast<double>(n);
    estimate.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, best_mask);
    const std::vector<double> distances = symmetricEpipolarErrors(best_f, pts_a, pts_b);
    std::vector<double> inlier_errors;
    inlier_errors.reserve(static_cast<std::size_t>(best_count));
    for (std::size_t i = 0; i < n; ++i) {
        if (best_mask[i] != 0U) {
            inlier_errors.push_back(distances[i]);
        }
    }
    summariseErrors(std::move(inlier_errors), estimate);
    return estimate;
}

}  // namespace

std::vector<double> symmetricEpipolarErrors(const std::array<double, 9>& fundamental,
                                            const std::vector<EpipolarPoint>& first,
                                            const std::vector<EpipolarPoint>& second) {
    RASSERT(first.size() == second.size(), first.size(), second.size());
    std::vector<double> errors;
    errors.reserve(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        errors.push_back(symmetricEpipolarDistance(fundamental, first[i], second[i],
                                                   std::numeric_limits<double>::infinity()));
    }
    return errors;
}

FundamentalMatrixEstimate estimateFundamentalMatrix(const std::vector<EpipolarPoint>& pts_a,
                                                    const std::vector<EpipolarPoint>& pts_b,
                                                    const FundamentalMatrixConfig& config,
                                                    const CorrespondenceEvidence* evidence_items,
                                                    std::size_t evidence_count) {
    if (pts_a.size() < kEightPointSampleSize) {
        FundamentalMatrixEstimate estimate;
        estimate.error = "NOT_ENOUGH_MATCHES";
        return estimate;
    }
    if (pts_b.size() != pts_a.size()) {
        FundamentalMatrixEstimate estimate;
        estimate.error = "MISMATCHED_ARRAY_SIZES";
        return estimate;
    }
    const std::size_t n = pts_a.size();
    const std::span<const CorrespondenceEvidence> evidence(evidence_items, evidence_count);
    if (!evidence.empty()) {
        RASSERT(evidence.size() == n, evidence.size(), n);
    }
    const bool weighted = !evidence.empty() && (hasNonUnitEvidenceWeight(evidence) ||
                                                config.minimum_sample_fiducial_groups > 0 ||
                                                config.minimum_inlier_fiducial_groups > 0);
    return weighted ? estimateWeighted(pts_a, pts_b, config, evidence) : estimatePlain(pts_a, pts_b, config);
}

}  // namespace kestrivan::algorithms::sfm
