#include "algorithms/sfm/seed_two_view_score.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHomographyThresholdPx = 3.0;

}  // namespace

double smoothStep(double x, double lo, double hi) {
    const double t = (x - lo) / (hi - lo);
    if (std::isnan(t)) {
        return t;
    }
    if (t < 0.0) {
        return 0.0;
    }
    if (t > 1.0) {
        return 1.0;
    }
    return t * t * (3.0 - 2.0 * t);
}

double sortedQuantile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(values.size() - 1U) * p));
    return values[std::min(values.size() - 1U, index)];
}

double angleBetweenDegrees(const std::array<double, 3>& u, const std::array<double, 3>& v) {
    const double nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    const double nv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(nu > 0.0) || !(nv > 0.0)) {
        return 0.0;
    }
    const double cosine = std::clamp((u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (nu * nv), -1.0, 1.0);
    return std::acos(cosine) * 180.0 / kPi;
}

bool hasPositiveDepthInBothCameras(const std::array<double, 4>& point, const TwoViewPose& pose) {
    const double x = point[0];
    const double y = point[1];
    const double z = point[2];
    if (!(z > 0.0) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        return false;
    }
    const std::array<double, 9>& r = pose.rotation;
    const double depth_b = r[6] * x + r[7] * y + r[8] * z + pose.translation[2];
    return depth_b > 0.0 && std::isfinite(depth_b);
}

std::pair<double, double> triangulationAngleQuantiles(const std::vector<std::array<double, 4>>& points,
                                                      const TwoViewPose& pose) {
    // Camera b's centre C_b = -R^T t.
    const std::array<double, 9>& r = pose.rotation;
    const std::array<double, 3>& t = pose.translation;
    const std::array<double, 3> cb{-(r[0] * t[0] + r[3] * t[1] + r[6] * t[2]),
                                   -(r[1] * t[0] + r[4] * t[1] + r[7] * t[2]),
                                   -(r[2] * t[0] + r[5] * t[1] + r[8] * t[2])};
    std::vector<double> angles;
    angles.reserve(points.size());
    for (const std::array<double, 4>& p : points) {
        if (!hasPositiveDepthInBothCameras(p, pose)) {
            continue;
        }
        angles.push_back(angleBetweenDegrees({p[0], p[1], p[2]}, {p[0] - cb[0], p[1] - cb[1], p[2] - cb[2]}));
    }
    if (angles.empty()) {
        return {0.0, 0.0};
    }
    return {sortedQuantile(angles, 0.25), sortedQuantile(angles, 0.5)};
}

double homographyInliers(const std::vector<SeedPixel>& points_a,
                         const std::vector<SeedPixel>& points_b,
                         std::span<const CorrespondenceEvidence> evidence) {
    if (points_a.size() < 4U || points_a.size() != points_b.size()) {
        return 0.0;
    }
    RASSERT(evidence.size() == points_a.size(), evidence.size(), points_a.size());
    std::vector<cv::Point2f> a;
    std::vector<cv::Point2f> b;
    a.reserve(points_a.size());
    b.reserve(points_b.size());
    for (std::size_t i = 0; i < points_a.size(); ++i) {
        a.emplace_back(static_cast<float>(points_a[i].x), static_cast<float>(points_a[i].y));
        b.emplace_back(static_cast<float>(points_b[i].x), static_cast<float>(points_b[i].y));
    }

    if (hasNonUnitEvidenceWeight(evidence)) {
        std::uint64_t state = 2391;
        double best_support = 0.0;
        double best_error = std::numeric_limits<double>::infinity();
        std::vector<cv::Point2f> mapped;
        for (int iteration = 0; iteration < 1000; ++iteration) {
            const std::vector<std::size_t> sample = sampleCorrespondenceEvidenceWithoutReplacement(evidence, 4, &state);
            cv::Point2f src[4];
            cv::Point2f dst[4];
            for (std::size_t k = 0; k < 4; ++k) {
                src[k] = a[sample[k]];
                dst[k] = b[sample[k]];
            }
            const cv::Mat h = cv::getPerspectiveTransform(src, dst);
            if (h.empty()) {
                continue;
            }
            cv::perspectiveTransform(a, mapped, h);
            if (mapped.size() != b.size()) {
                continue;
            }
            double support = 0.0;
            double error = 0.0;
            for (std::size_t i = 0; i < b.size(); ++i) {
                const float dx = mapped[i].x - b[i].x;
                const float dy = mapped[i].y - b[i].y;
                const double d = std::sqrt(static_cast<double>(dx) * static_cast<double>(dx) +
                                           static_cast<double>(dy) * static_cast<double>(dy));
                if (std::isfinite(d) && d <= kHomographyThresholdPx) {
                    support += evidence[i].weight;
                    error += evidence[i].weight * d;
                }
            }
            if (support > best_support) {
                best_support = support;
                best_error = error;
            } else if (support == best_support && error < best_error) {
                best_error = error;
            }
        }
        return best_support;
    }

    // OpenCV's RANSAC draws from the calling thread's generator; resetting it
    // makes the count the same on every thread and in every run.
    cv::theRNG().state = 2391;
    cv::Mat mask;
    const cv::Mat h = cv::findHomography(a, b, cv::RANSAC, kHomographyThresholdPx, mask, 2000, 0.99);
    if (h.empty()) {
        return 0.0;
    }
    return static_cast<double>(cv::countNonZero(mask));
}

double seedTwoViewScore(const SeedTwoViewMeasures& m) {
    double support = 0.0;
    if (m.robust_support > 0.0) {
        const double v = std::log1p(m.robust_support) / std::log1p(3000.0);
        support = v < 0.0 ? 0.0 : std::min(1.0, v);
    }
    const double factors[6] = {
        support,
        smoothStep(m.support_ratio, 0.05, 0.7),
        smoothStep(m.positive_depth_ratio, 0.6, 0.98),
        std::sqrt(smoothStep(m.angle_p25, 0.1, 2.5) * smoothStep(m.angle_median, 0.3, 5.0)),
        1.0 - smoothStep(m.reprojection_p95_px, 4.0, 25.0),
        1.0 - (1.0 - smoothStep(m.angle_p25, 0.3, 2.5)) * smoothStep(m.homography_ratio, 0.7, 1.1),
    };
    const double weights[6] = {0.2, 0.15, 0.2, 0.25, 0.1, 0.1};
    double log_sum = 0.0;
    double weight_sum = 0.0;
    for (int i = 0; i < 6; ++i) {
        if (!(weights[i] > 0.0)) {
            continue;
        }
        const double value = std::isnan(factors[i]) ? 1e-6 : std::max(factors[i], 1e-6);
        log_sum += weights[i] * std::log(value);
        weight_sum += weights[i];
    }
    return weight_sum > 0.0 ? std::exp(log_sum / weight_sum) : 0.0;
}

}  // namespace kestrivan::algorithms::sfm
