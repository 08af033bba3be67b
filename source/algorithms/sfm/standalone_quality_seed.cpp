#include "algorithms/sfm/standalone_quality_seed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>

#include "algorithms/sfm/focal_selection_identity.h"
#include "algorithms/sfm/hierarchical_sfm_seed.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

struct SeedPolicyTexts {
    const char* profile;
    const char* effective_backend;
    const char* central_unweighted_sampling;
};

SeedPolicyTexts policyTexts(bool calibrated_frame_seed) {
    if (calibrated_frame_seed) {
        return {"geometry_third_calibrated_frame_v4",
                "opengv_nister_owned_ransac returned_pose_pixel_gate=3 fallback=0", "mt19937_64_mulhi_rejection_v1"};
    }
    return {"geometry_third_projection_aware_v3", "fundamental_recover_pose", "not_used"};
}

// FNV-1a over the eight little-endian bytes of a 64-bit value.
std::uint64_t mixBytes(std::uint64_t h, std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
        h = (h ^ ((value >> (8 * byte)) & 0xffU)) * kFnvPrime;
    }
    return h;
}

std::uint64_t mixInt(std::uint64_t h, std::int64_t value) { return mixBytes(h, static_cast<std::uint64_t>(value)); }

std::uint64_t mixDouble(std::uint64_t h, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return mixBytes(h, bits);
}

// What the normalized frame search hands back.
struct FrameCandidateSearch {
    std::vector<SeedCandidateEvaluation> survivors;  // final order
    int geometry_workers = 1;
    int third_view_workers = 1;
};

FrameCandidateSearch searchFrameCandidates(const std::vector<int>& sorted_image_ids,
                                           const std::vector<FeatureTrack>& owner_tracks,
                                           const CovisibilityReport& owner_covisibility,
                                           std::size_t image_count,
                                           const KeypointMap& keypoints,
                                           const std::unordered_map<int, PinholeIntrinsics>& pinhole_by_image,
                                           const std::unordered_map<int, MetashapeFrameCalibration>& metashape_by_image,
                                           const SeedImageSizes& image_sizes,
                                           int forced_image_a,
                                           int forced_image_b,
                                           std::size_t maximum_proxy_candidates,
                                           std::size_t maximum_third_view_candidates,
                                           int maximum_workers,
                                           bool calibrated_frame_seed) {
    // The scorer and every evaluation read pixels through one view: over the
    // keypoint map itself when it carries source row extents, else over a
    // dense table built here.
    std::vector<std::vector<KeypointPixel>> dense;
    std::optional<SeedCoordinateView> view;
    if (keypoints.source_row_extents.empty()) {
        dense = denseCoordinates(sorted_image_ids, image_count, keypoints);
        view.emplace(dense);
    } else {
        const CovisibilityReport& covisibility = owner_covisibility;
        RASSERT(keypoints.source_row_extents.size()==covisibility.image_count, keypoints.source_row_extents.size(),
                covisibility.image_count);
        for (const int image_id : sorted_image_ids) {
            RASSERT(static_cast<std::size_t>(image_id) < keypoints.source_row_extents.size(), image_id,
                    keypoints.source_row_extents.size());
        }
        std::size_t present_rows = 0;
        for (const auto& [image, rows] : keypoints.map) {
            RASSERT(image < keypoints.source_row_extents.size(), image, keypoints.source_row_extents.size());
            for (const auto& entry : rows) {
                const std::uint64_t keypoint = entry.first;
                RASSERT(keypoint<keypoints.source_row_extents[image], image, keypoint,
                        keypoints.source_row_extents[image]);
            }
            present_rows += rows.size();
        }
        SfmLogLine(std::cout) << "[standalone-seed] sparse_virtual_coordinate_view"
                              << " original_id_extent_images=" << keypoints.source_row_extents.size()
                              << " present_rows=" << present_rows << " dense_bridge_allocated_slots=0 seed=2391\n";
        view.emplace(keypoints, image_count);
    }
    const SeedCoordinateView& coordinates = *view;

    const SeedPairScorerConfig scorer_config;  // the scorer's defaults are the seed's settings
    const SeedPairScoreResult scored =
        scoreSeedPairs(owner_tracks, owner_covisibility, image_count, coordinates, image_sizes, scorer_config);

    const bool forced = forced_image_a >= 0 && forced_image_b >= 0;
    const int lo = std::min(forced_image_a, forced_image_b);
    const int hi = std::max(forced_image_a, forced_image_b);
    const std::unordered_set<int> id_set(sorted_image_ids.begin(), sorted_image_ids.end());
    std::vector<SeedGeometryCandidate> candidates;
    for (const SeedPairCandidate& pair : scored.candidates) {
        const int a = static_cast<int>(pair.img_a);
        const int b = static_cast<int>(pair.img_b);
        if (id_set.count(a) == 0U || id_set.count(b) == 0U || !pair.reject_reasons.empty()) {
            continue;
        }
        if (forced && (a != lo || b != hi)) {
            continue;
        }
        candidates.push_back({a, b, pair.score});
        if (forced) {
            break;
        }
    }
    if (candidates.size() > maximum_proxy_candidates) {
        candidates.resize(maximum_proxy_candidates);
    }

    FrameCandidateSearch search;
    // The jobs log from several threads; their lines must come out whole.
    const ScopedConcurrentSfmLogging whole_lines;
    std::vector<std::optional<SeedCandidateEvaluation>> slots(candidates.size());
    search.geometry_workers = runBoundedIndexedOpenMpJobs(candidates.size(), maximum_workers, [&](std::size_t i) {
        slots[i] = evaluateGeometry(&candidates[i], owner_tracks, coordinates, pinhole_by_image, metashape_by_image,
                                    calibrated_frame_seed);
    });
    for (std::optional<SeedCandidateEvaluation>& slot : slots) {
        RASSERT(slot.has_value());
        if (slot->failure.empty()) {
            search.survivors.push_back(std::move(*slot));
        }
    }
    slots.clear();
    sortSeedSurvivorsByProxyOrder(search.survivors);

    const std::size_t third_jobs = std::min(maximum_third_view_candidates, search.survivors.size());
    search.third_view_workers = runBoundedIndexedOpenMpJobs(third_jobs, maximum_workers, [&](std::size_t i) {
        SeedCandidateEvaluation& survivor = search.survivors.at(i);
        survivor.third_view = evaluateSeedThirdView(survivor, owner_tracks, coordinates, pinhole_by_image, image_sizes);
    });
    if (!search.survivors.empty()) {
        rankSeedSurvivorsByFinalScore(search.survivors);
    }
    return search;
}

void logFramePolicy(const StandaloneQualitySeedResult& result,
                    const SeedCandidateEvaluation& winner,
                    const SeedPolicyTexts& texts,
                    bool calibrated_frame_seed,
                    std::size_t maximum_proxy_candidates,
                    std::size_t maximum_third_view_candidates,
                    int geometry_workers,
                    int third_view_workers) {
    SfmLogLine(std::cout) << "[sfm-seed-policy] profile=" << texts.profile << " geometry_model=normalized_frame"
                          << " calibrated_frame_seed=" << calibrated_frame_seed
                          << " effective_backend=" << texts.effective_backend
                          << " central_unweighted_sampling=" << texts.central_unweighted_sampling
                          << " projection_dispatch=canonical_calibration"
                          << " image_a=" << result.image_a << " image_b=" << result.image_b
                          << " final_score=" << winner.final_score << " proxy_score=" << winner.proxy_score
                          << " two_view_score=" << winner.two_view_score << " third_view_score="
                          << (winner.third_view.accepted ? winner.third_view.third_view_score : 0.0)
                          << " fundamental_inliers=" << winner.fundamental_inliers
                          << " recover_pose_inliers=" << winner.recover_pose_inliers
                          << " common_robust_inliers=" << winner.common_robust_inliers
                          << " rejected_by_common_mask=" << (winner.correspondences - winner.common_robust_inliers)
                          << " ratio=" << winner.support_ratio << " angle_p25=" << winner.angle_p25
                          << " angle_median=" << winner.angle_median
                          << " reprojection_p95_px=" << winner.reprojection_p95_px
                          << " third_image=" << result.third_image << " third_pnp_inliers=" << result.third_pnp_inliers
                          << " seed_points=" << result.seed_points.size()
                          << " point_track_id_canonical_hash=" << result.point_track_id_canonical_hash
                          << " point_state_canonical_hash=" << result.point_state_canonical_hash
                          << " camera_state_canonical_hash=" << result.camera_state_canonical_hash
                          << " proxy_candidates=" << maximum_proxy_candidates
                          << " third_candidates=" << maximum_third_view_candidates
                          << " geometry_workers=" << geometry_workers << " third_view_workers=" << third_view_workers
                          << " seed=2391 external_reference_evidence=0 detected_fiducial_evidence=source_aware_weighted\n";
}

// The central seed in this seed's result form. Its reports carry no proxy
// score, no fundamental matrix and no angles; their relative pose inlier
// ratio stands for the two-view score and the third view's inlier ratio for
// the third-view and final scores.
StandaloneQualitySeedResult centralSeedResult(const HierarchicalMiniGroupSeedResult& central) {
    StandaloneQualitySeedResult result;
    result.success = central.success;
    result.failure_reason = central.failure_reason;
    result.image_a = central.image_a;
    result.image_b = central.image_b;
    result.third_image = central.third_image;
    result.shared_tracks = central.shared_tracks;
    result.essential_inliers = central.essential_inliers;
    result.third_pnp_inliers = central.third_pnp_inliers;
    result.calibration_validated_points = central.calibration_validated_points;
    result.geometry_model = "central_unit_bearing";
    result.seed_cameras = central.cameras;
    result.seed_points = central.points;
    result.candidate_reports.reserve(central.candidate_reports.size());
    for (const HierarchicalSeedCandidateReport& c : central.candidate_reports) {
        SeedCandidateReport report;
        report.image_a = c.image_a;
        report.image_b = c.image_b;
        report.two_view_score = c.essential_inlier_ratio;
        const double third_ratio = c.third_pnp_correspondences > 0 ? static_cast<double>(c.third_pnp_inliers) /
                                                                         static_cast<double>(c.third_pnp_correspondences)
                                                                   : 0.0;
        report.third_view_score = third_ratio;
        report.final_score = third_ratio;
        report.correspondences = c.correspondences;
        report.recover_pose_inliers = c.essential_inliers;
        report.common_robust_inliers = c.essential_inliers;
        report.robust_support = static_cast<double>(c.essential_inliers);
        report.support_ratio = c.essential_inlier_ratio;
        report.third_image = c.third_image;
        report.third_correspondences = c.third_pnp_correspondences;
        report.third_reprojection_inliers = c.third_pnp_inliers;
        report.third_inlier_ratio = third_ratio;
        report.seed_points = c.triangulated_points;
        report.geometry_model = c.geometry_model;
        report.selected = c.selected;
        report.reason = c.reason;
        result.candidate_reports.push_back(std::move(report));
    }
    return result;
}

}  // namespace

std::optional<SeedPixel> seedCoordinate(const SeedCoordinateView& coordinates, std::size_t image, std::size_t keypoint) {
    const auto pixel = coordinates.coordinate(image, keypoint);
    if (!pixel) {
        return std::nullopt;
    }
    return SeedPixel{(*pixel)[0], (*pixel)[1]};
}

std::size_t seedCoordinateImageCount(const SeedCoordinateView& coordinates) { return coordinates.imageCount(); }

void sortSeedSurvivorsByProxyOrder(std::vector<SeedCandidateEvaluation>& survivors) {
    // NaN compares false, so a NaN score never moves a candidate forward.
    std::sort(survivors.begin(), survivors.end(), [](const SeedCandidateEvaluation& a, const SeedCandidateEvaluation& b) {
        if (a.two_view_score > b.two_view_score) {
            return true;
        }
        if (a.two_view_score == b.two_view_score) {
            return a.proxy_score > b.proxy_score;
        }
        return false;
    });
}

void rankSeedSurvivorsByFinalScore(std::vector<SeedCandidateEvaluation>& survivors) {
    double best = 0.0;
    for (const SeedCandidateEvaluation& s : survivors) {
        if (s.two_view_score > best) {
            best = s.two_view_score;
        }
    }
    const double gate = 0.95 * best;
    const auto qualifies = [gate](const SeedCandidateEvaluation& s) {
        return s.two_view_score >= gate && s.third_view.accepted && s.third_view.third_view_score >= 0.25;
    };
    const bool third_view_mode = std::any_of(survivors.begin(), survivors.end(), qualifies);
    for (SeedCandidateEvaluation& s : survivors) {
        double p = s.proxy_score / 1000.0;
        if (std::isnan(p) || p < 0.0) {
            p = 1e-6;
        } else if (p > 1.0) {
            p = 1.0;
        }
        p = std::max(p, 1e-6);
        const double v = std::isnan(s.two_view_score) ? 1e-6 : std::max(s.two_view_score, 1e-6);
        const double t = std::max(s.third_view.third_view_score, 1e-6);
        if (third_view_mode) {
            s.final_score =
                qualifies(s) ? 1000.0 * std::pow(p, 0.2) * std::pow(v, 0.55) * std::pow(t, 0.25) : 0.0;
        } else {
            s.final_score = 1000.0 * std::pow(p, 0.2) * std::pow(v, 0.8);
        }
    }
    std::sort(survivors.begin(), survivors.end(), [](const SeedCandidateEvaluation& a, const SeedCandidateEvaluation& b) {
        const bool a_positive = a.final_score > 0.0;
        const bool b_positive = b.final_score > 0.0;
        if (a_positive != b_positive) {
            return a_positive;
        }
        if (a.final_score > b.final_score) {
            return true;
        }
        if (a.final_score == b.final_score) {
            if (a.two_view_score > b.two_view_score) {
                return true;
            }
            if (a.two_view_score == b.two_view_score) {
                return a.proxy_score > b.proxy_score;
            }
        }
        return false;
    });
}

std::vector<std::vector<KeypointPixel>> denseCoordinates(const std::vector<int>& sorted_image_ids,
                                                         std::size_t canonical_image_count,
                                                         const KeypointMap& keypoints) {
    std::vector<std::vector<KeypointPixel>> table(canonical_image_count);
    for (const int image_id : sorted_image_ids) {
        RASSERT(image_id >= 0 && static_cast<std::size_t>(image_id) < canonical_image_count, image_id,
                canonical_image_count);
        const auto index = static_cast<std::size_t>(image_id);
        if (index < keypoints.dense_coordinates.size() && !keypoints.dense_coordinates[index].empty()) {
            table[index] = keypoints.dense_coordinates[index];
            continue;
        }
        const auto image = keypoints.map.find(index);
        if (image == keypoints.map.end()) {
            continue;
        }
        std::vector<KeypointPixel>& row = table[index];
        row.resize(image->second.size());
        for (std::size_t i = 0; i < row.size(); ++i) {
            const auto coordinate = image->second.find(i);
            RASSERT(coordinate != image->second.end(), image_id, i);
            row[i] = coordinate->second;
        }
    }
    return table;
}

std::array<double, 4> seedRotationQuaternion(const std::array<double, 9>& r) {
    double w = 0.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    const double trace = r[0] + r[4] + r[8];
    if (trace > 0.0) {
        const double s = 2.0 * std::sqrt(trace + 1.0);
        w = s / 4.0;
        x = (r[7] - r[5]) / s;
        y = (r[2] - r[6]) / s;
        z = (r[3] - r[1]) / s;
    } else if (r[0] > r[4] && r[0] > r[8]) {
        const double s = 2.0 * std::sqrt(1.0 + r[0] - r[4] - r[8]);
        w = (r[7] - r[5]) / s;
        x = s / 4.0;
        y = (r[1] + r[3]) / s;
        z = (r[2] + r[6]) / s;
    } else if (r[4] > r[8]) {
        const double s = 2.0 * std::sqrt(1.0 + r[4] - r[0] - r[8]);
        w = (r[2] - r[6]) / s;
        x = (r[1] + r[3]) / s;
        y = s / 4.0;
        z = (r[5] + r[7]) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + r[8] - r[0] - r[4]);
        w = (r[3] - r[1]) / s;
        x = (r[2] + r[6]) / s;
        y = (r[5] + r[7]) / s;
        z = s / 4.0;
    }
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    if (!(n > 0.0) || !std::isfinite(n)) {
        return {1.0, 0.0, 0.0, 0.0};
    }
    return {w / n, x / n, y / n, z / n};
}

void populateSeedStateHashes(StandaloneQualitySeedResult* result) {
    RASSERT(result != nullptr);
    std::vector<const TriangulatedPoint*> points;
    points.reserve(result->seed_points.size());
    for (const TriangulatedPoint& point : result->seed_points) {
        points.push_back(&point);
    }
    std::sort(points.begin(), points.end(),
              [](const TriangulatedPoint* a, const TriangulatedPoint* b) { return a->track_id < b->track_id; });
    std::uint64_t ids = kSeedStateHashStart;
    std::uint64_t state = kSeedStateHashStart;
    for (const TriangulatedPoint* point : points) {
        ids = mixInt(ids, point->track_id);
        state = mixInt(state, point->track_id);
        for (const double v : point->xyz) {
            state = mixDouble(state, v);
        }
    }
    result->point_track_id_canonical_hash = ids;
    result->point_state_canonical_hash = state;

    std::vector<const RegisteredCamera*> cameras;
    cameras.reserve(result->seed_cameras.size());
    for (const RegisteredCamera& camera : result->seed_cameras) {
        cameras.push_back(&camera);
    }
    std::sort(cameras.begin(), cameras.end(),
              [](const RegisteredCamera* a, const RegisteredCamera* b) { return a->image_id < b->image_id; });
    std::uint64_t camera_hash = kSeedStateHashStart;
    for (const RegisteredCamera* camera : cameras) {
        camera_hash = mixInt(camera_hash, camera->image_id);
        for (const double v : camera->pose) {
            camera_hash = mixDouble(camera_hash, v);
        }
    }
    result->camera_state_canonical_hash = camera_hash;
}

StandaloneQualitySeedResult assembleNormalizedFrameSeed(const std::vector<SeedCandidateEvaluation>& ranked_survivors) {
    StandaloneQualitySeedResult result;
    if (ranked_survivors.empty()) {
        result.failure_reason = "NO_VALID_GEOMETRY_SEED";
        return result;
    }
    const SeedCandidateEvaluation& winner = ranked_survivors.front();
    result.success = true;
    result.image_a = winner.image_a;
    result.image_b = winner.image_b;
    result.third_image = winner.third_view.third_image;
    result.shared_tracks = winner.correspondences;
    result.essential_inliers = winner.common_robust_inliers;
    result.third_pnp_inliers = winner.third_view.reprojection_inliers;
    result.geometry_model = "normalized_frame";

    // Camera a is the world frame. Camera b: x_b = R x_a + t, so its
    // camera-to-world rotation is R^T (the conjugate quaternion of R) and its
    // centre is -R^T t.
    const std::array<double, 9>& r = winner.pose.rotation;
    const std::array<double, 3>& t = winner.pose.translation;
    const std::array<double, 4> q = seedRotationQuaternion(r);
    result.seed_cameras.push_back({winner.image_a, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}});
    result.seed_cameras.push_back({winner.image_b,
                                   {q[0], -q[1], -q[2], -q[3], -(r[0] * t[0] + r[3] * t[1] + r[6] * t[2]),
                                    -(r[1] * t[0] + r[4] * t[1] + r[7] * t[2]),
                                    -(r[2] * t[0] + r[5] * t[1] + r[8] * t[2])}});

    const std::size_t rows = std::min(winner.triangulation.points.size(), winner.pair_observations.size());
    result.seed_points.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::array<double, 4>& x = winner.triangulation.points[i];
        const double depth_b = r[6] * x[0] + r[7] * x[1] + r[8] * x[2] + t[2];
        if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2]) || !(x[2] > 0.0) ||
            !(depth_b > 0.0) || !std::isfinite(depth_b)) {
            continue;
        }
        TriangulatedPoint point;
        point.track_id = static_cast<std::int32_t>(winner.pair_observations[i].track_id);
        point.xyz = {x[0], x[1], x[2]};
        result.seed_points.push_back(point);
    }

    result.candidate_reports.reserve(ranked_survivors.size());
    for (const SeedCandidateEvaluation& s : ranked_survivors) {
        SeedCandidateReport report;
        report.image_a = s.image_a;
        report.image_b = s.image_b;
        report.proxy_score = s.proxy_score;
        report.two_view_score = s.two_view_score;
        report.third_view_score = s.third_view.accepted ? s.third_view.third_view_score : 0.0;
        report.final_score = s.final_score;
        report.correspondences = s.correspondences;
        report.fundamental_inliers = s.fundamental_inliers;
        report.recover_pose_inliers = s.recover_pose_inliers;
        report.common_robust_inliers = s.common_robust_inliers;
        report.robust_support = s.robust_support;
        report.support_ratio = s.support_ratio;
        report.angle_p25 = s.angle_p25;
        report.angle_median = s.angle_median;
        report.reprojection_p95_px = s.reprojection_p95_px;
        report.homography_ratio = s.homography_ratio;
        report.third_image = s.third_view.third_image;
        report.third_correspondences = s.third_view.correspondences;
        report.third_reprojection_inliers = s.third_view.reprojection_inliers;
        report.third_inlier_ratio = s.third_view.inlier_ratio;
        report.third_reprojection_p95_px = s.third_view.reprojection_p95_px;
        report.geometry_model = "normalized_frame";
        report.selected = s.image_a == result.image_a && s.image_b == result.image_b;
        report.seed_points = report.selected ? static_cast<int>(result.seed_points.size()) : 0;
        report.reason = !s.failure.empty() ? s.failure : s.third_view.failure;
        result.candidate_reports.push_back(std::move(report));
    }
    result.calibration_validated_points = static_cast<int>(result.seed_points.size());
    populateSeedStateHashes(&result);
    if (result.seed_points.empty()) {
        // An incremental run needs seed points; callers skip this seed rather
        // than start from it.
        result.success = false;
        result.failure_reason = "TOO_FEW_SEED_POINTS";
    }
    return result;
}

StandaloneQualitySeedResult initializeStandaloneQualitySeed(
    const std::vector<int>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>* pairwise_matches,
    const KeypointMap& keypoints,
    const std::unordered_map<int, PinholeIntrinsics>& pinhole_by_image,
    const std::unordered_map<int, MetashapeFrameCalibration>& metashape_by_image,
    const SeedImageSizes& image_sizes,
    int forced_image_a,
    int forced_image_b,
    std::size_t maximum_proxy_candidates,
    std::size_t maximum_third_view_candidates,
    int maximum_workers,
    bool calibrated_frame_seed) {
    const std::size_t image_count = covisibility.image_count;
    const auto precondition = [&] {
        if (sorted_image_ids.size() < 2U || image_count != image_sizes.size() ||
            pinhole_by_image.size() != image_count ||
            (!metashape_by_image.empty() && metashape_by_image.size() != image_count)) {
            return false;
        }
        for (std::size_t i = 0; i < sorted_image_ids.size(); ++i) {
            const int id = sorted_image_ids[i];
            if ((i > 0U && sorted_image_ids[i - 1U] >= id) || id < 0 || static_cast<std::size_t>(id) >= image_count ||
                pinhole_by_image.count(id) == 0U || (!metashape_by_image.empty() && metashape_by_image.count(id) == 0U)) {
                return false;
            }
        }
        if (maximum_proxy_candidates < 1U || maximum_third_view_candidates < 1U || maximum_workers < 1 ||
            maximum_third_view_candidates > maximum_proxy_candidates) {
            return false;
        }
        const bool none_forced = forced_image_a < 0 && forced_image_b < 0;
        const bool pair_forced = forced_image_a >= 0 && forced_image_b >= 0 && forced_image_a != forced_image_b &&
                                 std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), forced_image_a) &&
                                 std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), forced_image_b);
        return none_forced || pair_forced;
    };
    RASSERT(precondition(), sorted_image_ids.size(), image_count, image_sizes.size(), pinhole_by_image.size(),
            metashape_by_image.size(), forced_image_a, forced_image_b, maximum_proxy_candidates,
            maximum_third_view_candidates, maximum_workers);

    const SeedPolicyTexts texts = policyTexts(calibrated_frame_seed);

    // The owner tracks: each track restricted to the seed's images, kept
    // when more than one observation remains.
    const std::set<int> ids(sorted_image_ids.begin(), sorted_image_ids.end());
    std::vector<FeatureTrack> owner_tracks;
    owner_tracks.reserve(tracks.size());
    std::set<int> touched;
    for (const FeatureTrack& track : tracks) {
        FeatureTrack copy = track;
        copy.observations.clear();
        for (const FeatureTrackObservation& o : track.observations) {
            if (o.image_index <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) &&
                ids.count(static_cast<int>(o.image_index)) != 0U) {
                copy.observations.push_back(o);
            }
        }
        if (copy.observations.size() > 1U) {
            for (const FeatureTrackObservation& o : copy.observations) {
                touched.insert(static_cast<int>(o.image_index));
            }
            owner_tracks.push_back(std::move(copy));
        }
    }
    for (const int image_id : touched) {
        RASSERT(focal_selection_detail::hasGeometryContent(keypoints, image_id), image_id);
    }

    std::size_t natural_tracks = 0;
    std::size_t fiducial_tracks = 0;
    std::set<std::uint64_t> tag_identities;
    for (const FeatureTrack& track : owner_tracks) {
        if (track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
            ++fiducial_tracks;
            tag_identities.insert(track.evidence.semantic_group);
        } else {
            ++natural_tracks;
        }
    }
    SfmLogLine(std::cout) << "[sfm-seed-policy] weighted_evidence natural_tracks=" << natural_tracks
                          << " fiducial_correspondence_tracks=" << fiducial_tracks
                          << " fiducial_tag_identities=" << tag_identities.size()
                          << " fiducial_weight_policy=source_exact square_corner_weight=" << 20.0
                          << " circular_center_weight=" << 40.0 << " circular_corner_budget=" << 40.0
                          << " tag_dependent_seed_minimum_tags=" << 4 << " tag_dependent_pnp_minimum_tags=" << 3
                          << " seed=2391\n";

    const CovisibilityReport owner_covisibility =
        computeCovisibilityReport(owner_tracks, image_count, CovisibilityStorage::Dense);
    RASSERT(owner_covisibility.image_count == covisibility.image_count &&
                owner_covisibility.covisibility_matrix.size() == covisibility.covisibility_matrix.size(),
            owner_covisibility.image_count, covisibility.image_count, owner_covisibility.covisibility_matrix.size(),
            covisibility.covisibility_matrix.size());

    bool central = false;
    for (const int image_id : sorted_image_ids) {
        const auto calibration = metashape_by_image.find(image_id);
        if (calibration != metashape_by_image.end() &&
            (calibration->second.projection == CentralCameraProjection::Equidistant ||
             calibration->second.projection == CentralCameraProjection::Equisolid)) {
            central = true;
            break;
        }
    }

    if (!central) {
        FrameCandidateSearch search = searchFrameCandidates(
            sorted_image_ids, owner_tracks, owner_covisibility, image_count, keypoints, pinhole_by_image,
            metashape_by_image, image_sizes, forced_image_a, forced_image_b, maximum_proxy_candidates,
            maximum_third_view_candidates, maximum_workers, calibrated_frame_seed);
        StandaloneQualitySeedResult result = assembleNormalizedFrameSeed(search.survivors);
        if (!search.survivors.empty()) {
            logFramePolicy(result, search.survivors.front(), texts, calibrated_frame_seed, maximum_proxy_candidates,
                           maximum_third_view_candidates, search.geometry_workers, search.third_view_workers);
        }
        return result;
    }

    StandaloneQualitySeedResult result;
    result.geometry_model = "central_unit_bearing";
    if (!centralRelativePoseBackendAvailable()) {
        result.failure_reason = "CENTRAL_RELATIVE_POSE_BACKEND_UNAVAILABLE";
        SfmLogLine(std::cerr) << "[sfm-seed-policy] profile=" << texts.profile
                              << " geometry_model=central_unit_bearing projection_dispatch=canonical_calibration"
                              << " backend_available=0 effective_backend=" << centralRelativePoseBackendName()
                              << " required_backend=opengv_nister_owned_ransac"
                              << " failure_reason=CENTRAL_RELATIVE_POSE_BACKEND_UNAVAILABLE"
                              << " seed=2391 external_reference_evidence=0"
                                 " detected_fiducial_evidence=source_aware_weighted\n";
        return result;
    }
    for (const int image_id : sorted_image_ids) {
        RASSERT(image_id >= 0 && metashape_by_image.count(image_id) == 1U, image_id);
    }
    HierarchicalMiniGroupSeedConfig config;
    config.primary_pair_candidates = maximum_third_view_candidates;
    config.max_pair_candidates = maximum_proxy_candidates;
    config.min_shared_tracks = 8;
    config.minimum_essential_inliers = 8;
    config.required_image = -1;
    config.forced_image_a = forced_image_a;
    config.forced_image_b = forced_image_b;
    config.deterministic_seed = 2391;
    const HierarchicalMiniGroupSeedResult central_seed =
        initializeHierarchicalMiniGroupSeed(sorted_image_ids, owner_tracks, owner_covisibility, keypoints,
                                            pinhole_by_image, metashape_by_image, config, pairwise_matches);
    result = centralSeedResult(central_seed);
    populateSeedStateHashes(&result);
    if (result.success && result.seed_points.empty()) {
        result.success = false;
        result.failure_reason = "TOO_FEW_SEED_POINTS";
    }
    {
        SfmLogLine line(result.success ? std::cout : std::cerr);
        line << "[sfm-seed-policy] profile=" << texts.profile << " geometry_model=central_unit_bearing"
             << " projection_dispatch=canonical_calibration effective_backend=" << centralRelativePoseBackendName()
             << " central_unweighted_sampling=mt19937_64_mulhi_rejection_v1"
             << " image_a=" << result.image_a << " image_b=" << result.image_b
             << " shared_tracks=" << result.shared_tracks << " essential_inliers=" << result.essential_inliers
             << " calibration_validated_points=" << result.calibration_validated_points
             << " third_image=" << result.third_image << " third_pnp_inliers=" << result.third_pnp_inliers
             << " seed_points=" << result.seed_points.size()
             << " point_track_id_canonical_hash=" << result.point_track_id_canonical_hash
             << " point_state_canonical_hash=" << result.point_state_canonical_hash
             << " camera_state_canonical_hash=" << result.camera_state_canonical_hash
             << " failure_reason=" << result.failure_reason << " proxy_candidates=" << maximum_proxy_candidates
             << " third_candidates=" << maximum_third_view_candidates
             << " seed=2391 external_reference_evidence=0 detected_fiducial_evidence=source_aware_weighted\n";
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm
