// The two-view geometry of one seed candidate pair.

#include <algorithm>
#include <iostream>
#include <utility>

#include "algorithms/sfm/fundamental_matrix_estimation.h"
#include "algorithms/sfm/geometry/opencv_adapter/two_view_triangulation.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/standalone_quality_seed.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

FrameSeedCalibration frameSeedCalibration(int image,
                                          const PinholeIntrinsics& pinhole,
                                          const std::unordered_map<int, MetashapeFrameCalibration>& metashape_by_image) {
    FrameSeedCalibration c;
    const auto found = metashape_by_image.find(image);
    if (found == metashape_by_image.end()) {
        // Pinhole fallback: no image extent, radial k1 and k2 only.
        c.f = pinhole.f;
        c.cx = pinhole.cx;
        c.cy = pinhole.cy;
        c.k1 = pinhole.k1;
        c.k2 = pinhole.k2;
        return c;
    }
    const MetashapeFrameCalibration& m = found->second;
    c.kind = static_cast<int>(m.projection);
    c.width = m.width;
    c.height = m.height;
    c.f = m.f;
    // The stored principal point is an offset from the image centre.
    c.cx = static_cast<double>(m.width) * 0.5 + m.cx;
    c.cy = static_cast<double>(m.height) * 0.5 + m.cy;
    c.b1 = m.b1;
    c.b2 = m.b2;
    c.k1 = m.k1;
    c.k2 = m.k2;
    c.k3 = m.k3;
    c.k4 = m.k4;
    c.p1 = m.p1;
    c.p2 = m.p2;
    c.p3 = m.p3;
    c.p4 = m.p4;
    return c;
}

// A projection matrix K [R | t], row by row.
geometry::ProjectionMatrix projection(const std::array<double, 9>& k,
                                      const std::array<double, 9>& r,
                                      const std::array<double, 3>& t) {
    geometry::ProjectionMatrix p{};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 4; ++col) {
            double sum = 0.0;
            for (int m = 0; m < 3; ++m) {
                const double rt = col < 3 ? r[static_cast<std::size_t>(m * 3 + col)] : t[static_cast<std::size_t>(m)];
                sum += k[static_cast<std::size_t>(row * 3 + m)] * rt;
            }
            p[static_cast<std::size_t>(row * 4 + col)] = sum;
        }
    }
    return p;
}

std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int m = 0; m < 3; ++m) {
                c[static_cast<std::size_t>(i * 3 + j)] +=
                    a[static_cast<std::size_t>(i * 3 + m)] * b[static_cast<std::size_t>(m * 3 + j)];
            }
        }
    }
    return c;
}

std::array<double, 9> transposed(const std::array<double, 9>& a) {
    return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

}  // namespace

SeedCandidateEvaluation evaluateGeometry(const SeedGeometryCandidate* candidate,
                                         const std::vector<FeatureTrack>& tracks,
                                         const SeedCoordinateView& coordinates,
                                         const std::unordered_map<int, PinholeIntrinsics>& pinhole_by_image,
                                         const std::unordered_map<int, MetashapeFrameCalibration>& metashape_by_image,
                                         bool calibrated_frame_seed) {
    RASSERT(candidate != nullptr);
    SeedCandidateEvaluation e;
    e.image_a = candidate->image_a;
    e.image_b = candidate->image_b;
    e.proxy_score = candidate->proxy_score;
    const auto image_a = static_cast<std::uint64_t>(e.image_a);
    const auto image_b = static_cast<std::uint64_t>(e.image_b);

    // The shared tracks; a track that lists an image twice counts with its
    // last observation of it.
    for (const FeatureTrack& track : tracks) {
        const FeatureTrackObservation* in_a = nullptr;
        const FeatureTrackObservation* in_b = nullptr;
        for (const FeatureTrackObservation& o : track.observations) {
            if (o.image_index == image_a) {
                in_a = &o;
            } else if (o.image_index == image_b) {
                in_b = &o;
            }
        }
        if (in_a != nullptr && in_b != nullptr) {
            e.pair_observations.push_back({in_a->keypoint_index, in_b->keypoint_index, track.track_id, track.evidence});
        }
    }

    const auto pinhole_a = pinhole_by_image.find(e.image_a);
    const auto pinhole_b = pinhole_by_image.find(e.image_b);
    if (pinhole_a == pinhole_by_image.end() || pinhole_b == pinhole_by_image.end()) {
        e.failure = "MISSING_INTRINSICS";
        return e;
    }
    const std::size_t image_count = seedCoordinateImageCount(coordinates);
    RASSERT(image_a < image_count && image_b < image_count, e.image_a, e.image_b, image_count);

    std::vector<SeedPixel> points_a;
    std::vector<SeedPixel> points_b;
    std::vector<CorrespondenceEvidence> evidence;
    std::vector<SeedPairObservation> kept;
    points_a.reserve(e.pair_observations.size());
    points_b.reserve(e.pair_observations.size());
    evidence.reserve(e.pair_observations.size());
    kept.reserve(e.pair_observations.size());
    for (SeedPairObservation& o : e.pair_observations) {
        const std::optional<SeedPixel> pa = seedCoordinate(coordinates, image_a, o.keypoint_a);
        const std::optional<SeedPixel> pb = seedCoordinate(coordinates, image_b, o.keypoint_b);
        if (!pa || !pb) {
            continue;
        }
        points_a.push_back(*pa);
        points_b.push_back(*pb);
        evidence.push_back(o.evidence);
        kept.push_back(std::move(o));
    }
    e.pair_observations = std::move(kept);
    const std::size_t rows = points_a.size();
    e.correspondences = static_cast<int>(rows);
    if (rows < 8U) {
        e.failure = "NOT_ENOUGH_CORRESPONDENCES";
        return e;
    }
    const auto natural_rows = static_cast<std::size_t>(
        std::count_if(evidence.begin(), evidence.end(), [](const CorrespondenceEvidence& item) {
            return item.source == CorrespondenceEvidenceSource::NaturalMatch;
        }));
    // Geometry that rests on fiducial tags must show four distinct tags.
    const bool tag_dependent = natural_rows <= 9U;

    std::vector<std::uint8_t> fundamental_inliers(rows, 1U);
    const PinholeIntrinsics& ka = pinhole_a->second;
    const PinholeIntrinsics& kb = pinhole_b->second;
    if (calibrated_frame_seed) {
        const CalibratedFrameSeedResult seed = estimateCalibratedFrameSeed(
            points_a, points_b, frameSeedCalibration(e.image_a, ka, metashape_by_image),
            frameSeedCalibration(e.image_b, kb, metashape_by_image), evidence);
        SfmLogLine(std::cout) << "[sfm-seed-candidate] image_a=" << e.image_a << " image_b=" << e.image_b
                              << " backend=opengv_nister_owned_ransac input=" << rows
                              << " angular_inliers=" << seed.angular_inliers << " verified=" << seed.verified.size()
                              << " support=" << seed.support
                              << " invalid_depth_or_numeric=" << seed.invalid_depth_or_numeric
                              << " pixel_rejected=" << seed.pixel_rejected << " mean_pixel_gate=" << 3.0
                              << " unprojection_rejected=" << seed.unprojection_rejected
                              << " failure=" << seed.failure << " seed=2391 fallback=0\n";
        if (!seed.failure.empty()) {
            e.failure = seed.failure;
            return e;
        }
        e.pose = seed.pose;
        e.triangulation = seed.triangulation;
        e.recover_pose_inliers = seed.angular_inliers;
    } else {
        std::vector<EpipolarPoint> fa;
        std::vector<EpipolarPoint> fb;
        fa.reserve(rows);
        fb.reserve(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            fa.push_back({points_a[i].x, points_a[i].y});
            fb.push_back({points_b[i].x, points_b[i].y});
        }
        FundamentalMatrixConfig config;
        config.ransac_threshold_px = 3.0;
        config.confidence = 0.99;
        config.seed = 2391;
        config.maximum_iterations = 2000;
        config.minimum_sample_fiducial_groups = tag_dependent ? 4U : 0U;
        config.minimum_inlier_fiducial_groups = tag_dependent ? 4U : 0U;
        const FundamentalMatrixEstimate f = estimateFundamentalMatrix(fa, fb, config, evidence.data(), evidence.size());
        if (!f.error.empty()) {
            e.failure = "F_" + f.error;
            return e;
        }
        fundamental_inliers = f.inliers;
        e.fundamental_inliers = f.inlier_count;
        const std::array<double, 9> kma = geometry::pinholeCameraMatrix(ka);
        const std::array<double, 9> kmb = geometry::pinholeCameraMatrix(kb);
        const std::array<double, 9> essential = multiply(multiply(transposed(kmb), f.fundamental), kma);
        PinholeIntrinsics undistorted_a{ka.f, ka.cx, ka.cy, 0.0, 0.0};
        PinholeIntrinsics undistorted_b{kb.f, kb.cx, kb.cy, 0.0, 0.0};
        const geometry::RelativePoseRecovery recovered =
            geometry::recoverRelativePose(essential, fa, fb, undistorted_a, undistorted_b);
        e.pose.rotation = recovered.rotation;
        e.pose.translation = recovered.translation;
        e.pose.inliers = recovered.inliers;
        e.pose.inlier_count = recovered.inlier_count;
        e.pose.failure = recovered.error;
        if (!recovered.error.empty() || recovered.inlier_count < 1) {
            e.failure = "RECOVER_" + recovered.error;
            return e;
        }
        e.recover_pose_inliers = recovered.inlier_count;
    }

    RASSERT(fundamental_inliers.size() == rows && e.pose.inliers.size() == rows &&
                e.pair_observations.size() == rows,
            fundamental_inliers.size(), e.pose.inliers.size(), e.pair_observations.size(), rows);
    const double weight_before = totalEvidenceWeight(evidence);

    std::vector<std::uint8_t> common(rows, 0U);
    std::size_t common_count = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        common[i] = fundamental_inliers[i] != 0U && e.pose.inliers[i] != 0U ? 1U : 0U;
        common_count += common[i];
    }
    if (common_count < 8U) {
        e.failure = "TOO_FEW_COMMON_ROBUST_INLIERS";
        return e;
    }
    if (tag_dependent) {
        std::vector<CorrespondenceEvidence> common_evidence;
        for (std::size_t i = 0; i < rows; ++i) {
            if (common[i] != 0U) {
                common_evidence.push_back(evidence[i]);
            }
        }
        const std::vector<std::uint8_t> all(common_evidence.size(), 1U);
        if (distinctFiducialEvidenceGroups(common_evidence, all) <= 3U) {
            e.failure = "TAG_DEPENDENT_FINAL_INLIERS_REQUIRE_FOUR_TAGS";
            return e;
        }
    }

    std::vector<SeedPixel> compact_a;
    std::vector<SeedPixel> compact_b;
    std::vector<CorrespondenceEvidence> compact_evidence;
    std::vector<SeedPairObservation> compact_observations;
    compact_a.reserve(common_count);
    compact_b.reserve(common_count);
    compact_evidence.reserve(common_count);
    compact_observations.reserve(common_count);
    for (std::size_t i = 0; i < rows; ++i) {
        if (common[i] != 0U) {
            compact_a.push_back(points_a[i]);
            compact_b.push_back(points_b[i]);
            compact_evidence.push_back(evidence[i]);
            compact_observations.push_back(std::move(e.pair_observations[i]));
        }
    }
    points_a = std::move(compact_a);
    points_b = std::move(compact_b);
    evidence = std::move(compact_evidence);
    e.pair_observations = std::move(compact_observations);
    e.common_robust_inliers = static_cast<int>(common_count);
    e.robust_support = totalEvidenceWeight(evidence);
    e.support_ratio = weight_before > 1.0 ? e.robust_support / weight_before : e.robust_support;

    if (calibrated_frame_seed) {
        RASSERT(e.triangulation.points.size() == common_count, e.triangulation.points.size(), common_count);
    } else {
        std::vector<std::array<double, 2>> ta;
        std::vector<std::array<double, 2>> tb;
        ta.reserve(common_count);
        tb.reserve(common_count);
        for (std::size_t i = 0; i < common_count; ++i) {
            ta.push_back({points_a[i].x, points_a[i].y});
            tb.push_back({points_b[i].x, points_b[i].y});
        }
        const geometry::TriangulationResult t = geometry::triangulatePoints(
            projection(geometry::pinholeCameraMatrix(ka), {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}),
            projection(geometry::pinholeCameraMatrix(kb), e.pose.rotation, e.pose.translation), ta, tb);
        e.triangulation.points = t.points;
        e.triangulation.valid_points = t.positive_depth_count;
        e.triangulation.total_points = t.triangulated_count;
        e.triangulation.reprojection_errors = t.reprojection_errors;
        e.triangulation.median_error_px = t.median_reprojection_error;
        e.triangulation.p95_error_px = t.p95_reprojection_error;
    }

    std::size_t in_front = 0;
    for (const std::array<double, 4>& point : e.triangulation.points) {
        in_front += hasPositiveDepthInBothCameras(point, e.pose) ? 1U : 0U;
    }
    e.triangulation.valid_points = in_front;
    e.positive_depth_ratio = e.triangulation.total_points > 0U
                                 ? static_cast<double>(in_front) / static_cast<double>(e.triangulation.total_points)
                                 : 0.0;
    const auto [p25, median] = triangulationAngleQuantiles(e.triangulation.points, e.pose);
    e.angle_p25 = p25;
    e.angle_median = median;
    e.reprojection_p95_px = e.triangulation.p95_error_px;
    const double homography = homographyInliers(points_a, points_b, evidence);
    e.homography_ratio = e.robust_support > 1.0 ? homography / e.robust_support : homography;
    e.two_view_score = seedTwoViewScore({e.robust_support, e.support_ratio, e.positive_depth_ratio, e.angle_p25,
                                         e.angle_median, e.reprojection_p95_px, e.homography_ratio});
    return e;
}

}  // namespace kestrivan::algorithms::sfm
