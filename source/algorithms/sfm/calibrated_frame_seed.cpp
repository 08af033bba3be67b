#include "algorithms/sfm/calibrated_frame_seed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/geometry/opencv_adapter/two_view_triangulation.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr double kMeanPixelGate = 3.0;

bool valid_calibration(const FrameSeedCalibration& c) {
    const double terms[] = {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
    return c.kind == 0 && c.f > 0.0 && c.f + c.b1 > 0.0 &&
           std::all_of(std::begin(terms), std::end(terms), [](double v) { return std::isfinite(v); });
}

// The camera model of the inversion takes the principal point as an offset
// from the image centre.
MetashapeFrameCalibration centreReferencedModel(const FrameSeedCalibration& c) {
    MetashapeFrameCalibration m;
    m.projection = CentralCameraProjection::Frame;
    m.width = c.width;
    m.height = c.height;
    m.f = c.f;
    m.cx = c.cx - static_cast<double>(c.width) * 0.5;
    m.cy = c.cy - static_cast<double>(c.height) * 0.5;
    m.b1 = c.b1;
    m.b2 = c.b2;
    m.k1 = c.k1;
    m.k2 = c.k2;
    m.k3 = c.k3;
    m.k4 = c.k4;
    m.p1 = c.p1;
    m.p2 = c.p2;
    m.p3 = c.p3;
    m.p4 = c.p4;
    return m;
}

bool isNatural(const CorrespondenceEvidence& item) {
    return item.source == CorrespondenceEvidenceSource::NaturalMatch;
}

}  // namespace

SeedPixel projectWithFrameCalibration(const FrameSeedCalibration& c, double x, double y) {
    const double r2 = x * x + y * y;
    const double radial = 1.0 + c.k1 * r2 + c.k2 * r2 * r2 + c.k3 * r2 * r2 * r2 + c.k4 * r2 * r2 * r2 * r2;
    const double s = 1.0 + c.p3 * r2 + c.p4 * r2 * r2;
    const double xd = x * radial + (c.p1 * (r2 + 2.0 * x * x) + 2.0 * c.p2 * x * y) * s;
    const double yd = y * radial + (c.p2 * (r2 + 2.0 * y * y) + 2.0 * c.p1 * x * y) * s;
    return {c.cx + xd * (c.f + c.b1) + c.b2 * yd, c.cy + yd * c.f};
}

CalibratedFrameSeedResult estimateCalibratedFrameSeed(const std::vector<SeedPixel>& pixels_a,
                                                      const std::vector<SeedPixel>& pixels_b,
                                                      const FrameSeedCalibration& calibration_a,
                                                      const FrameSeedCalibration& calibration_b,
                                                      std::span<const CorrespondenceEvidence> evidence) {
    const auto start = std::chrono::steady_clock::now();
    RASSERT(pixels_a.size() == pixels_b.size() && (evidence.empty() || evidence.size() == pixels_a.size()),
            pixels_a.size(), pixels_b.size(), evidence.size());
    RASSERT(valid_calibration(calibration_a) && valid_calibration(calibration_b), calibration_a.kind,
            calibration_a.f, calibration_a.b1, calibration_b.kind, calibration_b.f, calibration_b.b1);

    CalibratedFrameSeedResult result;
    result.pose.inliers.assign(pixels_a.size(), 0U);

    const MetashapeFrameCalibration model_a = centreReferencedModel(calibration_a);
    const MetashapeFrameCalibration model_b = centreReferencedModel(calibration_b);
    const domain::UndistortOptions limits{50, 1e-10};
    std::vector<BearingCorrespondence> rays;
    std::vector<std::array<double, 2>> normalized_a;
    std::vector<std::array<double, 2>> normalized_b;
    std::vector<std::size_t> input_rows;
    std::vector<CorrespondenceEvidence> compact_evidence;
    rays.reserve(pixels_a.size());
    normalized_a.reserve(pixels_a.size());
    normalized_b.reserve(pixels_a.size());
    input_rows.reserve(pixels_a.size());
    compact_evidence.reserve(pixels_a.size());
    for (std::size_t i = 0; i < pixels_a.size(); ++i) {
        RASSERT(std::isfinite(pixels_a[i].x) && std::isfinite(pixels_a[i].y) && std::isfinite(pixels_b[i].x) &&
                    std::isfinite(pixels_b[i].y),
                i, pixels_a[i].x, pixels_a[i].y, pixels_b[i].x, pixels_b[i].y);
        double xa = 0.0;
        double ya = 0.0;
        if (!domain::undistortPixelIteratively(model_a, &xa, &ya, limits, pixels_a[i].x, pixels_a[i].y)) {
            ++result.unprojection_rejected;
            continue;
        }
        double xb = 0.0;
        double yb = 0.0;
        if (!domain::undistortPixelIteratively(model_b, &xb, &yb, limits, pixels_b[i].x, pixels_b[i].y)) {
            ++result.unprojection_rejected;
            continue;
        }
        rays.push_back({{xa, ya, 1.0}, {xb, yb, 1.0}});
        normalized_a.push_back({xa, ya});
        normalized_b.push_back({xb, yb});
        input_rows.push_back(i);
        compact_evidence.push_back(evidence.empty() ? CorrespondenceEvidence{} : evidence[i]);
    }

    // Three pixels at the larger effective focal length of the two images.
    const double threshold =
        kMeanPixelGate / std::max({calibration_a.f + calibration_a.b1, calibration_a.f, calibration_b.f,
                                   calibration_b.f + calibration_b.b1});
    const auto natural_items =
        static_cast<std::size_t>(std::count_if(compact_evidence.begin(), compact_evidence.end(), isNatural));
    const bool tag_dependent = compact_evidence.empty() || natural_items <= 9U;
    RelativePoseConfig config;
    config.min_inliers = 8;
    config.ransac_threshold_normalized = threshold;
    config.ransac_confidence = 0.99;
    config.ransac_max_iterations = 1000;
    config.ransac_seed = 2391;
    config.minimum_sample_fiducial_groups = tag_dependent ? 4U : 0U;
    config.minimum_inlier_fiducial_groups = tag_dependent ? 4U : 0U;
    const RelativePoseResult solved =
        estimateRelativePoseBearings(rays, config, compact_evidence.data(), compact_evidence.size());
    result.angular_inliers = solved.inliers;

    if (!solved.success) {
        result.failure = solved.reason;
    } else {
        result.pose.rotation = solved.rotation;
        result.pose.translation = solved.translation;
        const std::array<double, 9>& r = solved.rotation;
        const std::array<double, 3>& t = solved.translation;
        const geometry::ProjectionMatrix pa{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        const geometry::ProjectionMatrix pb{r[0], r[1], r[2], t[0], r[3], r[4], r[5], t[1], r[6], r[7], r[8], t[2]};
        const geometry::TriangulationResult all = geometry::triangulatePoints(pa, pb, normalized_a, normalized_b);
        RASSERT(all.points.size() == input_rows.size() && compact_evidence.size() == input_rows.size(),
                all.points.size(), compact_evidence.size(), input_rows.size());
        for (std::size_t j = 0; j < input_rows.size(); ++j) {
            const std::size_t row = input_rows[j];
            RASSERT(row < pixels_a.size(), row, pixels_a.size());
            const auto& [x, y, z, w] = all.points[j];
            const double bx = r[0] * x + r[1] * y + r[2] * z + t[0];
            const double by = r[3] * x + r[4] * y + r[5] * z + t[1];
            const double bz = r[6] * x + r[7] * y + r[8] * z + t[2];
            if (!(z > 0.0 && bz > 0.0 && std::isfinite(x) && std::isfinite(y) && std::isfinite(z) &&
                  std::isfinite(w) && std::isfinite(bx) && std::isfinite(by) && std::isfinite(bz))) {
                ++result.invalid_depth_or_numeric;
                continue;
            }
            const SeedPixel pa_px = projectWithFrameCalibration(calibration_a, x / z, y / z);
            const SeedPixel pb_px = projectWithFrameCalibration(calibration_b, bx / bz, by / bz);
            const double e = 0.5 * (std::hypot(pa_px.x - pixels_a[row].x, pa_px.y - pixels_a[row].y) +
                                    std::hypot(pb_px.x - pixels_b[row].x, pb_px.y - pixels_b[row].y));
            if (!std::isfinite(e)) {
                ++result.invalid_depth_or_numeric;
                continue;
            }
            if (e > kMeanPixelGate) {
                ++result.pixel_rejected;
                continue;
            }
            result.verified.push_back(row);
            result.triangulation.points.push_back(all.points[j]);
            result.triangulation.reprojection_errors.push_back(e);
            result.pose.inliers[row] = 1U;
            result.support += compact_evidence[j].weight;
        }
        const std::size_t verified = result.verified.size();
        result.pose.inlier_count = static_cast<int>(verified);
        result.triangulation.valid_points = verified;
        result.triangulation.total_points = verified;
        if (verified > 0U) {
            std::vector<double> errors = result.triangulation.reprojection_errors;
            std::sort(errors.begin(), errors.end());
            result.triangulation.median_error_px = errors[(verified - 1U) / 2U];
            result.triangulation.p95_error_px =
                errors[static_cast<std::size_t>(std::floor(static_cast<double>(verified - 1U) * 0.95))];
        }
        if (verified < 8U) {
            result.failure = "INSUFFICIENT_RETURNED_POSE_PIXEL_SUPPORT";
        } else if (natural_items <= 9U && !evidence.empty() &&
                   distinctFiducialEvidenceGroups(evidence, result.pose.inliers) <= 3U) {
            result.failure = "TAG_DEPENDENT_RETURNED_POSE_REQUIRES_FOUR_TAGS";
        }
    }

    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    SfmLogLine(std::cout) << "[calibrated-frame-seed] backend=opengv_nister_owned_ransac"
                          << " input=" << pixels_a.size() << " invertible=" << input_rows.size()
                          << " unprojection_rejected=" << result.unprojection_rejected
                          << " angular_mask_inliers=" << result.angular_inliers
                          << " verified=" << result.verified.size() << " weighted_support=" << result.support
                          << " invalid_depth_or_numeric=" << result.invalid_depth_or_numeric
                          << " pixel_rejected=" << result.pixel_rejected << " mean_pixel_gate=" << kMeanPixelGate
                          << " normalized_threshold=" << threshold << " tag_dependent=" << (tag_dependent ? 1 : 0)
                          << " final_four_tag_check=1"
                          << " ransac_iterations=" << solved.iterations << " failure=" << result.failure
                          << " fallback=0 seed=2391 elapsed_ms=" << elapsed_ms << "\n";
    return result;
}

}  // namespace kestrivan::algorithms::sfm
