// The third-view trial of a seed candidate: a two-view seed is only worth
// starting from when a third image registers against its points.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/incremental_camera_registration.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/standalone_quality_seed.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr double kThirdViewGatePx = 4.0;

// n(k) = log1p(k) / log1p(1000).
double logCount(double k) { return std::log1p(k) / std::log1p(1000.0); }

// The camera coordinates R^T (X - C) of X under the camera-to-world pose of
// a registered camera (the one conversion of PnP poses).
std::array<double, 3> cameraPoint(const std::array<double, 7>& pose, const std::array<double, 3>& x) {
    return rotateVector({pose[0], -pose[1], -pose[2], -pose[3]}, {x[0] - pose[4], x[1] - pose[5], x[2] - pose[6]});
}

}  // namespace

SeedThirdViewTrial evaluateSeedThirdView(const SeedCandidateEvaluation& evaluation,
                                         const std::vector<FeatureTrack>& tracks,
                                         const SeedCoordinateView& coordinates,
                                         const std::unordered_map<int, PinholeIntrinsics>& pinhole_by_image,
                                         const SeedImageSizes& image_sizes) {
    SeedThirdViewTrial kept;
    if (!evaluation.failure.empty() || evaluation.triangulation.points.empty()) {
        kept.failure = "NO_VALID_TWO_VIEW_SEED";
        return kept;
    }
    const std::vector<std::array<double, 4>>& points = evaluation.triangulation.points;
    const std::size_t rows = std::min(points.size(), evaluation.pair_observations.size());
    std::unordered_map<std::uint64_t, std::size_t> seed_rows;
    for (std::size_t j = 0; j < rows; ++j) {
        if (hasPositiveDepthInBothCameras(points[j], evaluation.pose)) {
            seed_rows.emplace(evaluation.pair_observations[j].track_id, j);  // the first row of an id stays
        }
    }
    if (seed_rows.size() <= 5U) {
        kept.failure = "TOO_FEW_SEED_POINTS";
        return kept;
    }
    const std::array<double, 9>& r = evaluation.pose.rotation;
    const std::array<double, 3>& t = evaluation.pose.translation;
    const std::array<double, 3> centre_b{-(r[0] * t[0] + r[3] * t[1] + r[6] * t[2]),
                                         -(r[1] * t[0] + r[4] * t[1] + r[7] * t[2]),
                                         -(r[2] * t[0] + r[5] * t[1] + r[8] * t[2])};

    bool have = false;
    const std::size_t image_count = seedCoordinateImageCount(coordinates);
    for (std::size_t u = 0; u < image_count; ++u) {
        const int image = static_cast<int>(u);
        if (image == evaluation.image_a || image == evaluation.image_b) {
            continue;
        }
        const auto pinhole = pinhole_by_image.find(image);
        if (pinhole == pinhole_by_image.end() || u >= image_sizes.size()) {
            continue;
        }
        std::vector<geometry::Point3> world;
        std::vector<geometry::Point2> pixels;
        std::vector<CorrespondenceEvidence> evidence;
        for (const FeatureTrack& track : tracks) {
            const auto seed = seed_rows.find(track.track_id);
            if (seed == seed_rows.end()) {
                continue;
            }
            const auto observation = std::lower_bound(
                track.observations.begin(), track.observations.end(), static_cast<std::uint64_t>(u),
                [](const FeatureTrackObservation& o, std::uint64_t value) { return o.image_index < value; });
            if (observation == track.observations.end() || observation->image_index != u) {
                continue;
            }
            const std::optional<SeedPixel> pixel = seedCoordinate(coordinates, u, observation->keypoint_index);
            if (!pixel) {
                continue;
            }
            const std::array<double, 4>& x = points[seed->second];
            world.push_back({x[0], x[1], x[2]});
            pixels.push_back({pixel->x, pixel->y});
            evidence.push_back(track.evidence);
        }
        if (world.size() <= 4U || totalEvidenceWeight(evidence) < 12.0) {
            continue;
        }
        const auto natural = std::count_if(evidence.begin(), evidence.end(), [](const CorrespondenceEvidence& item) {
            return item.source == CorrespondenceEvidenceSource::NaturalMatch;
        });
        geometry::PnpSolverConfig config;
        config.solver = geometry::PnpSolver::OpenCvCurrent;
        config.reprojection_error_px = kThirdViewGatePx;
        config.confidence = 0.99;
        config.min_inliers = 12;
        config.max_iterations = 100;
        config.seed = 2391;
        config.maximum_workers = 1;
        config.owned_parallel_serial_prefix_iterations = 4;
        config.owned_parallel_minimum_remaining_iterations = 96;
        config.owned_epnp_use_opencv_symmetric_mtm = false;
        config.owned_epnp_source_recheck_inlier_margin = 2;
        config.opencv_current_use_epnp = false;
        config.opencv_current_refine_inliers = false;
        config.min_sample_fiducial_groups = natural <= 11 ? 3U : 0U;
        config.min_inlier_fiducial_groups = natural <= 11 ? 3U : 0U;
        const PinholeIntrinsics& k = pinhole->second;
        const geometry::PnpSolverResult pnp =
            geometry::solvePnpRansacPinhole(world, pixels, config, evidence, PinholeIntrinsics{k.f, k.cx, k.cy, 0.0, 0.0});
        if (!pnp.error_code.empty()) {
            continue;
        }
        const double support =
            pnp.weighted_inlier_support > 0.0 ? pnp.weighted_inlier_support : static_cast<double>(pnp.inlier_count);
        if (support < static_cast<double>(config.min_inliers)) {
            continue;
        }

        const std::array<double, 7> pose = registeredPoseFromPnpPose(pnp.pose);
        const std::array<double, 3> centre{pose[4], pose[5], pose[6]};
        std::vector<double> errors;
        std::vector<double> angles;
        std::array<bool, 16> cells{};
        const double width = static_cast<double>(image_sizes[u].first);
        const double height = static_cast<double>(image_sizes[u].second);
        int inliers = 0;
        for (std::size_t i = 0; i < world.size(); ++i) {
            const std::array<double, 3> p = cameraPoint(pose, world[i]);
            if (!(p[2] > 1e-15)) {
                continue;
            }
            const double x = k.f * p[0] / p[2] + k.cx;
            const double y = k.f * p[1] / p[2] + k.cy;
            if (!std::isfinite(x) || !std::isfinite(y)) {
                continue;
            }
            const double error = std::hypot(x - pixels[i][0], y - pixels[i][1]);
            errors.push_back(error);
            if (error <= kThirdViewGatePx) {
                ++inliers;
                if (width > 0.0 && height > 0.0) {
                    const double column = std::min(3.0, std::floor(4.0 * std::clamp(pixels[i][0] / width, 0.0, 1.0)));
                    const double row = std::min(3.0, std::floor(4.0 * std::clamp(pixels[i][1] / height, 0.0, 1.0)));
                    cells[static_cast<std::size_t>(row * 4.0 + column)] = true;
                }
                const std::array<double, 3>& w = world[i];
                angles.push_back(angleBetweenDegrees(w, {w[0] - centre[0], w[1] - centre[1], w[2] - centre[2]}));
            }
        }
        SeedThirdViewTrial trial;
        trial.accepted = true;
        trial.third_image = image;
        trial.correspondences = static_cast<int>(world.size());
        trial.reprojection_inliers = inliers;
        trial.pnp_inliers = pnp.inlier_count;
        trial.inlier_ratio = static_cast<double>(inliers) / static_cast<double>(std::max<std::size_t>(world.size(), 1U));
        trial.coverage = width > 0.0 && height > 0.0
                             ? static_cast<double>(std::count(cells.begin(), cells.end(), true)) / 16.0
                             : 0.0;
        trial.reprojection_p95_px = sortedQuantile(errors, 0.95);
        trial.angle_median = sortedQuantile(angles, 0.5);
        trial.baseline_factor = smoothStep(angleBetweenDegrees(centre_b, centre), 2.0, 20.0);

        const double c_inliers = inliers <= 0 ? 0.0 : std::max(0.0, std::min(1.0, logCount(inliers)));
        const double a_term = smoothStep(trial.inlier_ratio, 0.15, 0.8) * c_inliers;
        const double b_term = 0.3 + 0.7 * std::clamp(trial.coverage, 0.0, 1.0);
        const double c_term = 1.0 - smoothStep(trial.reprojection_p95_px, 4.0, 25.0);
        const double base = trial.correspondences <= 0
                                ? 0.4
                                : 0.4 + 0.35 * std::clamp(logCount(trial.correspondences), 0.0, 1.0);
        const double extra = inliers <= 0 ? 0.0 : 0.25 * std::clamp(logCount(inliers), 0.0, 1.0);
        const double d_term = base + extra;
        const double e_term = angles.empty() ? 0.0
                                             : std::sqrt(smoothStep(sortedQuantile(angles, 0.25), 0.15, 2.0) *
                                                         smoothStep(trial.angle_median, 0.5, 5.0));
        const double f_term = 0.25 + 0.75 * trial.baseline_factor;
        trial.third_view_score = a_term * b_term * c_term * d_term * e_term * f_term;

        if (!have || trial.third_view_score > kept.third_view_score) {
            kept = trial;
            have = true;
        }
    }
    if (!have) {
        kept.failure = "NO_GOOD_THIRD_VIEW";
    }
    return kept;
}

}  // namespace kestrivan::algorithms::sfm
