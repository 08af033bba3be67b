#include "algorithms/sfm/geometry/opencv_adapter/two_view_triangulation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

// (r / d, s / d) of (r, s, d) = P (x, y, z, 1); NaN where d vanishes.
std::array<double, 2> reproject(const ProjectionMatrix& p, double x, double y, double z) {
    const double r = p[0] * x + p[1] * y + p[2] * z + p[3];
    const double s = p[4] * x + p[5] * y + p[6] * z + p[7];
    const double d = p[8] * x + p[9] * y + p[10] * z + p[11];
    if (std::abs(d) < 1e-15) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    return {r / d, s / d};
}

std::vector<cv::Point2d> toCvPoints(const std::vector<std::array<double, 2>>& points) {
    std::vector<cv::Point2d> out;
    out.reserve(points.size());
    for (const auto& p : points) {
        out.emplace_back(p[0], p[1]);
    }
    return out;
}

}  // namespace

void summarizeReprojectionErrors(std::vector<double> errors, double* median, double* p95) {
    *median = 0.0;
    *p95 = 0.0;
    if (errors.empty()) {
        return;
    }
    std::sort(errors.begin(), errors.end());
    const std::size_t n = errors.size();
    *median = errors[n / 2];
    *p95 = errors[std::min(n - 1, static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n))))];
}

TriangulationResult triangulatePoints(const ProjectionMatrix& projection_a,
                                      const ProjectionMatrix& projection_b,
                                      const std::vector<std::array<double, 2>>& points_a,
                                      const std::vector<std::array<double, 2>>& points_b) {
    TriangulationResult result;
    // cv::Mat over a copy: OpenCV wants non-const storage for its headers.
    ProjectionMatrix pa = projection_a;
    ProjectionMatrix pb = projection_b;
    const cv::Mat matrix_a(3, 4, CV_64F, pa.data());
    const cv::Mat matrix_b(3, 4, CV_64F, pb.data());
    const std::vector<cv::Point2d> cv_a = toCvPoints(points_a);
    const std::vector<cv::Point2d> cv_b = toCvPoints(points_b);
    cv::Mat pts4d;
    cv::triangulatePoints(matrix_a, matrix_b, cv_a, cv_b, pts4d);
    RASSERT(pts4d.type() == CV_64F, pts4d.type());

    result.points.reserve(static_cast<std::size_t>(pts4d.cols));
    for (int i = 0; i < pts4d.cols; ++i) {
        const double w = pts4d.at<double>(3, i);
        const double x = pts4d.at<double>(0, i) / w;
        const double y = pts4d.at<double>(1, i) / w;
        const double z = pts4d.at<double>(2, i) / w;
        result.points.push_back({x, y, z, w});
        ++result.triangulated_count;
        // A point at infinity (w = 0) divides to an infinite z; it is stored
        // but lies in front of nothing.
        if (!(z > 0.0) || !std::isfinite(z)) {
            continue;
        }
        ++result.positive_depth_count;
        const std::array<double, 2> in_a = reproject(projection_a, x, y, z);
        const std::array<double, 2> in_b = reproject(projection_b, x, y, z);
        if (!std::isfinite(in_a[0]) || !std::isfinite(in_a[1]) || !std::isfinite(in_b[0]) ||
            !std::isfinite(in_b[1])) {
            continue;
        }
        const auto index = static_cast<std::size_t>(i);
        const double error_a = std::hypot(in_a[0] - points_a[index][0], in_a[1] - points_a[index][1]);
        const double error_b = std::hypot(in_b[0] - points_b[index][0], in_b[1] - points_b[index][1]);
        result.reprojection_errors.push_back((error_a + error_b) / 2.0);
    }
    summarizeReprojectionErrors(result.reprojection_errors, &result.median_reprojection_error,
                                &result.p95_reprojection_error);
    return result;
}

RelativePoseRecovery recoverRelativePose(const std::array<double, 9>& essential,
                                         const std::vector<std::array<double, 2>>& pixels_a,
                                         const std::vector<std::array<double, 2>>& pixels_b,
                                         const PinholeIntrinsics& intrinsics_a,
                                         const PinholeIntrinsics& intrinsics_b) {
    RelativePoseRecovery result;
    if (pixels_a.size() != pixels_b.size()) {
        result.error = "MISMATCHED_ARRAY_SIZES";
        return result;
    }
    if (!std::isfinite(intrinsics_a.f) || !(intrinsics_a.f > 0.0) || !std::isfinite(intrinsics_b.f) ||
        !(intrinsics_b.f > 0.0)) {
        result.error = "INVALID_INTRINSICS";
        return result;
    }
    // OpenCV refuses an empty list with an exception; without a single
    // correspondence no pose is recovered, which is this call's own failure.
    if (pixels_a.empty()) {
        result.error = "RECOVER_POSE_FAILED";
        return result;
    }
    const auto normalise = [](const std::vector<std::array<double, 2>>& pixels, const PinholeIntrinsics& in) {
        std::vector<cv::Point2f> out;
        out.reserve(pixels.size());
        for (const auto& p : pixels) {
            out.emplace_back(static_cast<float>((p[0] - in.cx) / in.f), static_cast<float>((p[1] - in.cy) / in.f));
        }
        return out;
    };
    const std::vector<cv::Point2f> normalised_a = normalise(pixels_a, intrinsics_a);
    const std::vector<cv::Point2f> normalised_b = normalise(pixels_b, intrinsics_b);
    std::array<double, 9> e = essential;
    const cv::Mat e_matrix(3, 3, CV_64F, e.data());
    cv::Mat rotation;
    cv::Mat translation;
    // Empty on entry, so every correspondence takes part.
    cv::Mat mask;
    const int count = cv::recoverPose(e_matrix, normalised_a, normalised_b, cv::Mat::eye(3, 3, CV_64F), rotation,
                                      translation, mask);
    if (count <= 0) {
        result.error = "RECOVER_POSE_FAILED";
        return result;
    }
    result.inlier_count = count;
    const cv::Mat mask_bytes = mask.reshape(1, 1);
    result.inliers.reserve(mask_bytes.total());
    for (int i = 0; i < mask_bytes.cols; ++i) {
        result.inliers.push_back(mask_bytes.at<std::uint8_t>(0, i) != 0 ? 1 : 0);
    }
    cv::Mat rotation_d;
    cv::Mat translation_d;
    rotation.convertTo(rotation_d, CV_64F);
    translation.convertTo(translation_d, CV_64F);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            result.rotation[static_cast<std::size_t>(r * 3 + c)] = rotation_d.at<double>(r, c);
        }
        result.translation[static_cast<std::size_t>(r)] = translation_d.at<double>(r, 0);
    }
    return result;
}

std::array<double, 9> pinholeCameraMatrix(const PinholeIntrinsics& intrinsics) {
    return {intrinsics.f, 0.0, intrinsics.cx, 0.0, intrinsics.f, intrinsics.cy, 0.0, 0.0, 1.0};
}

}  // namespace kestrivan::algorithms::sfm::geometry
