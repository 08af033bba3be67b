#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

bool finite3(const Point3& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// The common path of both wrappers after their own checks.
OpenCvPnpResult runRansac(std::span<const Point3> points_3d, std::span<const Point2> observations,
                          const cv::Mat& camera_matrix, const cv::Mat& distortion, const OpenCvPnpConfig& config,
                          double threshold, const PinholeIntrinsics& check_intrinsics) {
    OpenCvPnpResult result;
    std::vector<cv::Point3d> object_points;
    std::vector<cv::Point2d> image_points;
    object_points.reserve(points_3d.size());
    image_points.reserve(points_3d.size());
    for (std::size_t i = 0; i < points_3d.size(); ++i) {
        object_points.emplace_back(points_3d[i][0], points_3d[i][1], points_3d[i][2]);
        image_points.emplace_back(observations[i][0], observations[i][1]);
    }

    // Seeded for reproducibility; OpenCV 4.6's RANSAC does not draw from
    // this generator, but a version that does then stays deterministic.
    cv::theRNG() = cv::RNG(config.seed);
    cv::Mat rotation_vector;
    cv::Mat translation_vector;
    std::vector<int> ransac_inliers;
    const bool solved =
        cv::solvePnPRansac(object_points, image_points, camera_matrix, distortion, rotation_vector, translation_vector,
                           false, std::max(1, config.max_iterations), static_cast<float>(threshold), config.confidence,
                           ransac_inliers, config.use_epnp ? cv::SOLVEPNP_EPNP : cv::SOLVEPNP_ITERATIVE);
    if (!solved || rotation_vector.empty() || translation_vector.empty()) {
        result.error_code = "PNP_FAILED";
        return result;
    }

    if (config.refine_with_inliers && ransac_inliers.size() >= 4) {
        std::vector<cv::Point3d> subset_points;
        std::vector<cv::Point2d> subset_observations;
        for (const int index : ransac_inliers) {
            if (index >= 0 && static_cast<std::size_t>(index) < object_points.size()) {
                subset_points.push_back(object_points[static_cast<std::size_t>(index)]);
                subset_observations.push_back(image_points[static_cast<std::size_t>(index)]);
            }
        }
        if (subset_points.size() >= 4) {
            result.refinement_attempted = true;
            cv::Mat refined_rotation = rotation_vector.clone();
            cv::Mat refined_translation = translation_vector.clone();
            try {
                if (cv::solvePnP(subset_points, subset_observations, camera_matrix, distortion, refined_rotation,
                                 refined_translation, true, cv::SOLVEPNP_ITERATIVE)) {
                    rotation_vector = refined_rotation;
                    translation_vector = refined_translation;
                    result.refinement_applied = true;
                }
            } catch (const cv::Exception&) {
                // The RANSAC pose stands.
            }
        }
    }

    cv::Mat rotation;
    cv::Rodrigues(rotation_vector, rotation);
    cv::Mat translation;
    translation_vector.convertTo(translation, CV_64F);
    const double* t = translation.ptr<double>();
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            result.rotation[static_cast<std::size_t>(3 * row + column)] = rotation.at<double>(row, column);
        }
    }
    for (int i = 0; i < 3; ++i) {
        result.center[static_cast<std::size_t>(i)] =
            -(rotation.at<double>(0, i) * t[0] + rotation.at<double>(1, i) * t[1] + rotation.at<double>(2, i) * t[2]);
    }
    result.inliers.assign(ransac_inliers.begin(), ransac_inliers.end());
    result.inlier_count = static_cast<std::int32_t>(result.inliers.size());
    revalidatePnpSupport(points_3d, observations, check_intrinsics, config.min_inliers, result, threshold);
    return result;
}

}  // namespace

OpenCvPnpResult solveOpenCvPnpRansacPinhole(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                            const PinholeIntrinsics& intrinsics, const OpenCvPnpConfig& config) {
    OpenCvPnpResult result;
    if (points_3d.size() < 4) {
        result.error_code = "NOT_ENOUGH_POINTS";
        return result;
    }
    if (pixels.size() != points_3d.size()) {
        result.error_code = "MISMATCHED_ARRAY_SIZES";
        return result;
    }
    const cv::Mat camera_matrix =
        (cv::Mat_<double>(3, 3) << intrinsics.f, 0.0, intrinsics.cx, 0.0, intrinsics.f, intrinsics.cy, 0.0, 0.0, 1.0);
    const cv::Mat distortion = (cv::Mat_<double>(5, 1) << intrinsics.k1, intrinsics.k2, 0.0, 0.0, 0.0);
    return runRansac(points_3d, pixels, camera_matrix, distortion, config, config.reprojection_error_px, intrinsics);
}

OpenCvPnpResult solveOpenCvPnpRansacNormalized(std::span<const Point3> points_3d,
                                               std::span<const Point2> normalized_rays, const OpenCvPnpConfig& config,
                                               double focal_length_px) {
    OpenCvPnpResult result;
    if (points_3d.size() < 4) {
        result.error_code = "NOT_ENOUGH_POINTS";
        return result;
    }
    if (normalized_rays.size() != points_3d.size()) {
        result.error_code = "MISMATCHED_ARRAY_SIZES";
        return result;
    }
    for (std::size_t i = 0; i < points_3d.size(); ++i) {
        if (!finite3(points_3d[i])) {
            result.error_code = "NON_FINITE_3D_POINT";
            return result;
        }
        if (!std::isfinite(normalized_rays[i][0]) || !std::isfinite(normalized_rays[i][1])) {
            result.error_code = "NON_FINITE_NORMALIZED_RAY";
            return result;
        }
    }
    const double scale = std::isfinite(focal_length_px) && focal_length_px > 0.0 ? focal_length_px : 1.0;
    const double scaled = config.reprojection_error_px / scale;
    const double threshold = std::isfinite(scaled) && scaled > 0.0 ? scaled : config.reprojection_error_px;
    PinholeIntrinsics unit;
    unit.f = 1.0;
    return runRansac(points_3d, normalized_rays, cv::Mat::eye(3, 3, CV_64F), cv::Mat(), config, threshold, unit);
}

void revalidatePnpSupport(std::span<const Point3> points_3d, std::span<const Point2> observations,
                          const PinholeIntrinsics& intrinsics, std::int32_t minimum_inliers, OpenCvPnpResult& result,
                          double threshold) {
    const std::size_t n = points_3d.size();
    RASSERT(observations.size() == n && n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
                std::isfinite(threshold) && threshold > 0.0 && minimum_inliers >= 0 && std::isfinite(intrinsics.f) &&
                intrinsics.f > 0.0 && std::isfinite(intrinsics.cx) && std::isfinite(intrinsics.cy) &&
                std::isfinite(intrinsics.k1) && std::isfinite(intrinsics.k2),
            n, observations.size(), threshold, minimum_inliers, intrinsics.f, intrinsics.cx, intrinsics.cy,
            intrinsics.k1, intrinsics.k2);
    const auto start = std::chrono::steady_clock::now();
    result.returned_pose_checked = true;
    result.support_input_count = n;
    result.ransac_mask_count = result.inliers.size();
    result.verified_count = 0;
    result.retained_mask_count = 0;
    result.nonpositive_depth = 0;
    result.nonfinite = 0;
    result.reprojection_outliers = 0;
    result.gate_solver_units = threshold;
    std::vector<std::uint8_t> ransac_mask(n, 0);
    for (const std::int32_t index : result.inliers) {
        RASSERT(index >= 0 && static_cast<std::size_t>(index) < n && ransac_mask[static_cast<std::size_t>(index)] == 0,
                index, n);
        ransac_mask[static_cast<std::size_t>(index)] = 1;
    }
    result.inliers.clear();
    result.inlier_count = 0;
    result.error_code.clear();

    const auto& r = result.rotation;
    const auto& c = result.center;
    const bool pose_finite = std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); }) &&
                             std::all_of(c.begin(), c.end(), [](double v) { return std::isfinite(v); });
    for (std::size_t i = 0; i < n; ++i) {
        if (!pose_finite) {
            result.nonfinite += 1;
            continue;
        }
        const double dx = points_3d[i][0] - c[0];
        const double dy = points_3d[i][1] - c[1];
        const double dz = points_3d[i][2] - c[2];
        const double x_c = r[0] * dx + r[1] * dy + r[2] * dz;
        const double y_c = r[3] * dx + r[4] * dy + r[5] * dz;
        const double z_c = r[6] * dx + r[7] * dy + r[8] * dz;
        const double u = observations[i][0];
        const double v = observations[i][1];
        if (!std::isfinite(x_c) || !std::isfinite(y_c) || !std::isfinite(z_c) || !std::isfinite(u) ||
            !std::isfinite(v)) {
            result.nonfinite += 1;
            continue;
        }
        if (z_c <= 0.0) {
            result.nonpositive_depth += 1;
            continue;
        }
        const double x = x_c / z_c;
        const double y = y_c / z_c;
        const double r2 = x * x + y * y;
        const double radial = 1.0 + intrinsics.k1 * r2 + intrinsics.k2 * r2 * r2;
        const double residual =
            std::hypot(intrinsics.cx + intrinsics.f * x * radial - u, intrinsics.cy + intrinsics.f * y * radial - v);
        if (!std::isfinite(residual)) {
            result.nonfinite += 1;
        } else if (residual > threshold) {
            result.reprojection_outliers += 1;
        } else {
            result.inliers.push_back(static_cast<std::int32_t>(i));
            if (ransac_mask[i] != 0) {
                result.retained_mask_count += 1;
            }
        }
    }
    result.inlier_count = static_cast<std::int32_t>(result.inliers.size());
    result.verified_count = result.inliers.size();
    if (!pose_finite) {
        result.error_code = "NON_FINITE_PNP_POSE";
    } else if (result.inlier_count == 0 || result.inlier_count < minimum_inliers) {
        result.error_code = "INSUFFICIENT_RETURNED_POSE_INLIERS";
    }
    result.validation_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kestrivan::algorithms::sfm::geometry
