#include "algorithms/sfm/hierarchical_sfm_seed.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include <type_traits>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/incremental_camera_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_registration.h"
#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "algorithms/sfm/pinhole_projection.h"
#include "algorithms/sfm/staged_ba.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

// ---- Pairwise pose consistency verdict ------------------------------------

double rotationAngleDegrees(const RotationMatrix3& a, const RotationMatrix3& b) {
    // trace(A B^T) is the sum of the entrywise products.
    double trace = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
        trace += a[i] * b[i];
    }
    const double c = std::clamp((trace - 1.0) * 0.5, -1.0, 1.0);
    return std::acos(c) * 180.0 / 3.141592653589793;
}

PairwisePoseConsistencyReport evaluatePairwisePoseConsistency(std::int32_t candidate_image,
                                                              const std::vector<PairwisePoseEdgeEvidence>& evidence,
                                                              const PairwisePoseConsistencyConfig& config) {
    PairwisePoseConsistencyReport report;
    report.candidate_image = candidate_image;
    report.edges.reserve(evidence.size());

    std::vector<double> disagreements;
    for (const PairwisePoseEdgeEvidence& edge : evidence) {
        PairwisePoseEdgeVerdict verdict;
        verdict.neighbor_image = edge.neighbor_image;
        verdict.matches = edge.matches;
        verdict.inliers = edge.inliers;
        verdict.inlier_ratio = edge.inlier_ratio;
        if (edge.matches < config.min_matches) {
            verdict.status = "WEAK_LOW_MATCHES";
        } else if (edge.inliers < config.min_inliers) {
            verdict.status = "WEAK_LOW_INLIERS";
        } else if (config.min_inlier_ratio > edge.inlier_ratio) {
            // Written this way round so that a NaN ratio passes.
            verdict.status = "WEAK_LOW_INLIER_RATIO";
        } else {
            ++report.strong_edges;
            verdict.strong = true;
            verdict.rot_disagree_deg =
                rotationAngleDegrees(edge.predicted_relative_rotation, edge.estimated_relative_rotation);
            disagreements.push_back(verdict.rot_disagree_deg);
            if (verdict.rot_disagree_deg > config.max_rot_disagree_deg) {
                verdict.contradicts = true;
                verdict.status = "CONTRADICTS_PAIRWISE_GEOMETRY";
                ++report.contradictions;
            } else {
                verdict.status = "STRONG";
            }
        }
        report.edges.push_back(verdict);
    }

    if (!disagreements.empty()) {
        std::sort(disagreements.begin(), disagreements.end());
        const std::size_t n = disagreements.size();
        report.median_disagree_deg =
            (n % 2U == 1U) ? disagreements[n / 2U] : (disagreements[n / 2U - 1U] + disagreements[n / 2U]) * 0.5;
        report.max_disagree_deg = disagreements.back();
    }

    // Only consistent strong edges speak for the candidate's rotation.
    std::vector<const RotationMatrix3*> hypotheses;
    for (const PairwisePoseEdgeEvidence& edge : evidence) {
        if (edge.inliers >= config.min_inliers && !(config.min_inlier_ratio > edge.inlier_ratio) &&
            edge.matches >= config.min_matches && edge.has_rotation_hypothesis &&
            !(rotationAngleDegrees(edge.predicted_relative_rotation, edge.estimated_relative_rotation) >
              config.max_rot_disagree_deg)) {
            hypotheses.push_back(&edge.rotation_hypothesis);
        }
    }
    if (hypotheses.size() >= 2U) {
        report.dispersion_deg = 0.0;
        for (std::size_t i = 0; i < hypotheses.size(); ++i) {
            for (std::size_t j = i + 1U; j < hypotheses.size(); ++j) {
                report.dispersion_deg =
                    std::max(report.dispersion_deg, rotationAngleDegrees(*hypotheses[i], *hypotheses[j]));
            }
        }
    }

    const auto reject = [&report](const char* reason) {
        report.accepted = false;
        report.reason = reason;
    };
    if (report.strong_edges < config.min_strong_edges) {
        if (config.require_min_strong_edges) {
            reject("INSUFFICIENT_PAIRWISE_CONSISTENCY_SUPPORT");
        } else {
            report.accepted = true;
        }
    } else if (report.contradictions > 0 && report.contradictions >= report.strong_edges - report.contradictions &&
               config.reject_contradiction_majority) {
        reject("PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY");
    } else if (config.check_rotation_dispersion && report.dispersion_deg > config.max_dispersion_deg) {
        reject("GLOBAL_ROTATION_HYPOTHESIS_DISPERSION");
    } else {
        report.accepted = true;
    }
    return report;
}

// ---- Seed pair correspondences -------------------------------------------

namespace {

constexpr domain::UndistortOptions kSeedUndistortOptions{50, 1e-10};

std::optional<KeypointPixel> keypointPixel(std::int32_t image, std::uint64_t keypoint, const KeypointMap& keypoints) {
    if (image < 0) {
        return std::nullopt;
    }
    return keypoints.pixel(static_cast<std::uint64_t>(image), keypoint);
}

template <typename Correspondence>
bool convertPair(std::int32_t image_a,
                 std::uint64_t keypoint_a,
                 std::int32_t image_b,
                 std::uint64_t keypoint_b,
                 const KeypointMap& keypoints,
                 const PinholeIntrinsicsByImage& pinhole,
                 const FrameCalibrationsByImage& frame,
                 Correspondence* out) {
    if constexpr (std::is_same_v<Correspondence, NormalizedCorrespondence>) {
        return normalizedObservation(image_a, keypoint_a, keypoints, pinhole, frame, &out->x_a, &out->y_a) &&
               normalizedObservation(image_b, keypoint_b, keypoints, pinhole, frame, &out->x_b, &out->y_b);
    } else {
        return unitBearingObservation(image_a, keypoint_a, keypoints, pinhole, frame, &out->bearing_a) &&
               unitBearingObservation(image_b, keypoint_b, keypoints, pinhole, frame, &out->bearing_b);
    }
}

template <typename Correspondence>
std::vector<Correspondence> trackCorrespondences(std::int32_t image_a,
                                                 std::int32_t image_b,
                                                 const std::vector<FeatureTrack>& tracks,
                                                 const KeypointMap& keypoints,
                                                 const PinholeIntrinsicsByImage& pinhole,
                                                 const FrameCalibrationsByImage& frame,
                                                 std::vector<CorrespondenceEvidence>& evidence) {
    const auto index_a = static_cast<std::uint64_t>(static_cast<std::int64_t>(image_a));
    const auto index_b = static_cast<std::uint64_t>(static_cast<std::int64_t>(image_b));
    std::vector<Correspondence> out;
    for (const FeatureTrack& track : tracks) {
        std::optional<std::uint64_t> keypoint_a;
        std::optional<std::uint64_t> keypoint_b;
        bool ambiguous = false;
        for (const FeatureTrackObservation& observation : track.observations) {
            if (observation.image_index == index_a) {
                ambiguous = ambiguous || keypoint_a.has_value();
                keypoint_a = observation.keypoint_index;
            } else if (observation.image_index == index_b) {
                ambiguous = ambiguous || keypoint_b.has_value();
                keypoint_b = observation.keypoint_index;
            }
        }
        if (ambiguous || !keypoint_a || !keypoint_b) {
            continue;
        }
        Correspondence correspondence;
        if (convertPair(image_a, *keypoint_a, image_b, *keypoint_b, keypoints, pinhole, frame, &correspondence)) {
            out.push_back(correspondence);
            evidence.push_back(track.evidence);
        }
    }
    return out;
}

}  // namespace

bool normalizedObservation(std::int32_t image,
                           std::uint64_t keypoint,
                           const KeypointMap& keypoints,
                           const PinholeIntrinsicsByImage& pinhole,
                           const FrameCalibrationsByImage& frame,
                           double* x,
                           double* y) {
    const std::optional<KeypointPixel> pixel = keypointPixel(image, keypoint, keypoints);
    if (!pixel) {
        return false;
    }
    if (const auto calibration = frame.find(image); calibration != frame.end()) {
        return domain::undistortPixelIteratively(calibration->second, x, y, kSeedUndistortOptions, (*pixel)[0],
                                                 (*pixel)[1]);
    }
    if (const auto intrinsics = pinhole.find(image); intrinsics != pinhole.end()) {
        return unprojectPinholePixel(intrinsics->second, (*pixel)[0], (*pixel)[1], x, y);
    }
    return false;
}

bool unitBearingObservation(std::int32_t image,
                            std::uint64_t keypoint,
                            const KeypointMap& keypoints,
                            const PinholeIntrinsicsByImage& pinhole,
                            const FrameCalibrationsByImage& frame,
                            std::array<double, 3>* bearing) {
    const std::optional<KeypointPixel> pixel = keypointPixel(image, keypoint, keypoints);
    if (!pixel) {
        return false;
    }
    if (const auto calibration = frame.find(image); calibration != frame.end()) {
        return domain::cameraPixelToBearing(calibration->second, bearing->data(), kSeedUndistortOptions, (*pixel)[0],
                                            (*pixel)[1]);
    }
    double x = 0.0;
    double y = 0.0;
    if (!normalizedObservation(image, keypoint, keypoints, pinhole, frame, &x, &y)) {
        return false;
    }
    const double s = 1.0 / std::sqrt(x * x + y * y + 1.0);
    if (!std::isfinite(s)) {
        return false;
    }
    *bearing = {x * s, y * s, s};
    return true;
}

std::vector<NormalizedCorrespondence> trackNormalizedCorrespondences(std::int32_t image_a,
                                                                     std::int32_t image_b,
                                                                     const std::vector<FeatureTrack>& tracks,
                                                                     const KeypointMap& keypoints,
                                                                     const PinholeIntrinsicsByImage& pinhole,
                                                                     const FrameCalibrationsByImage& frame,
                                                                     std::vector<CorrespondenceEvidence>& evidence) {
    return trackCorrespondences<NormalizedCorrespondence>(image_a, image_b, tracks, keypoints, pinhole, frame,
                                                          evidence);
}

std::vector<BearingCorrespondence> trackBearingCorrespondences(std::int32_t image_a,
                                                               std::int32_t image_b,
                                                               const std::vector<FeatureTrack>& tracks,
                                                               const KeypointMap& keypoints,
                                                               const PinholeIntrinsicsByImage& pinhole,
                                                               const FrameCalibrationsByImage& frame,
                                                               std::vector<CorrespondenceEvidence>& evidence) {
    return trackCorrespondences<BearingCorrespondence>(image_a, image_b, tracks, keypoints, pinhole, frame, evidence);
}

std::vector<BearingCorrespondence> directPairBearingCorrespondences(std::int32_t image_a,
                                                                   std::int32_t image_b,
                                                                   const std::vector<PairwiseMatches>& pairs,
                                                                   const KeypointMap& keypoints,
                                                                   const PinholeIntrinsicsByImage& pinhole,
                                                                   const FrameCalibrationsByImage& frame,
                                                                   std::vector<CorrespondenceEvidence>& evidence) {
    const auto a = static_cast<std::uint64_t>(static_cast<std::int64_t>(image_a));
    const auto b = static_cast<std::uint64_t>(static_cast<std::int64_t>(image_b));
    std::vector<BearingCorrespondence> out;
    bool pair_found = false;
    for (const PairwiseMatches& entry : pairs) {
        const bool same = entry.image_index_a == a && entry.image_index_b == b;
        const bool swapped = entry.image_index_a == b && entry.image_index_b == a;
        if ((!same && !swapped) || !entry.accepted) {
            continue;
        }
        RASSERT(!pair_found, image_a, image_b, pairs.size());
        pair_found = true;
        out.reserve(entry.matches.size());
        for (const KeypointMatch& match : entry.matches) {
            const std::uint64_t keypoint_a = same ? match.keypoint_index_a : match.keypoint_index_b;
            const std::uint64_t keypoint_b = same ? match.keypoint_index_b : match.keypoint_index_a;
            BearingCorrespondence correspondence;
            if (convertPair(image_a, keypoint_a, image_b, keypoint_b, keypoints, pinhole, frame, &correspondence)) {
                out.push_back(correspondence);
                evidence.push_back(match.evidence);
            }
        }
    }
    return out;
}

// ---- Hierarchical mini-group seed ------------------------------------------

namespace {

struct MiniGroupPairCandidate {
    std::int32_t image_a = -1;
    std::int32_t image_b = -1;  // always above image_a
    std::uint64_t shared_tracks = 0;
};

// The unit quaternion (w, x, y, z) of a row-major rotation, from its largest
// diagonal term; (1, 0, 0, 0) when the result cannot be normalised.
std::array<double, 4> quaternionOfRotation(const std::array<double, 9>& r) {
    const double trace = r[0] + r[4] + r[8];
    std::array<double, 4> q{};
    if (trace > 0.0) {
        const double s = 2.0 * std::sqrt(1.0 + trace);
        q = {s / 4.0, (r[7] - r[5]) / s, (r[2] - r[6]) / s, (r[3] - r[1]) / s};
    } else if (r[0] > r[4] && r[0] > r[8]) {
        const double s = 2.0 * std::sqrt(1.0 + r[0] - r[4] - r[8]);
        q = {(r[7] - r[5]) / s, s / 4.0, (r[1] + r[3]) / s, (r[2] + r[6]) / s};
    } else if (r[4] > r[8]) {
        const double s = 2.0 * std::sqrt(1.0 + r[4] - r[0] - r[8]);
        q = {(r[2] - r[6]) / s, (r[1] + r[3]) / s, s / 4.0, (r[5] + r[7]) / s};
    } else {
        const double s = 2.0 * std::sqrt(1.0 + r[8] - r[0] - r[4]);
        q = {(r[3] - r[1]) / s, (r[2] + r[6]) / s, (r[5] + r[7]) / s, s / 4.0};
    }
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(norm > 0.0) || !std::isfinite(norm)) {
        return {1.0, 0.0, 0.0, 0.0};
    }
    return {q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm};
}

// The two seed cameras of a relative pose x_b = R x_a + t: camera a at the
// world origin with the identity rotation, so that (R, t) is camera b's
// world-to-camera pose, turned into a registered pose by the one BA pose
// convention.
std::vector<RegisteredCamera> seedCameras(std::int32_t image_a,
                                          std::int32_t image_b,
                                          const std::array<double, 9>& rotation,
                                          const std::array<double, 3>& translation) {
    const std::array<double, 4> q = quaternionOfRotation(rotation);
    const std::array<double, 7> world_to_b{q[0], q[1], q[2], q[3], translation[0], translation[1], translation[2]};
    return {RegisteredCamera{image_a, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
            RegisteredCamera{image_b, baPoseToRegisteredCamera(world_to_b, 0)}};
}

bool fisheyeProjection(const MetashapeFrameCalibration& calibration) {
    return calibration.projection == CentralCameraProjection::Equidistant ||
           calibration.projection == CentralCameraProjection::Equisolid;
}

double seedFocal(std::int32_t image, const PinholeIntrinsicsByImage& pinhole, const FrameCalibrationsByImage& frame) {
    if (const auto f = frame.find(image); f != frame.end()) {
        return f->second.f;
    }
    if (const auto p = pinhole.find(image); p != pinhole.end()) {
        return p->second.f;
    }
    return 0.0;
}

// The attempt's standing: registered third view, then more third-view
// inliers, validated points and relative pose inliers, then the smaller pair.
bool betterAttempt(const HierarchicalSeedCandidateReport& a, const HierarchicalSeedCandidateReport& b) {
    if (a.third_registered != b.third_registered) {
        return a.third_registered;
    }
    if (a.third_pnp_inliers != b.third_pnp_inliers) {
        return a.third_pnp_inliers > b.third_pnp_inliers;
    }
    if (a.calibration_validated_points != b.calibration_validated_points) {
        return a.calibration_validated_points > b.calibration_validated_points;
    }
    if (a.essential_inliers != b.essential_inliers) {
        return a.essential_inliers > b.essential_inliers;
    }
    if (a.image_a != b.image_a) {
        return a.image_a < b.image_a;
    }
    return a.image_b < b.image_b;
}

CameraRegistrationConfig thirdViewRegistrationConfig() {
    CameraRegistrationConfig config;
    config.min_corr = 6;
    config.pnp_reprojection_error_px = 4.0;
    config.min_inliers = 6;
    config.pnp_seed = 2391;
    config.pnp_solver = geometry::PnpSolver::OpenCvCurrent;
    config.filter_pnp_input = false;
    config.pnp_max_iterations = 100;
    config.opencv_current_use_epnp = true;
    config.opencv_current_refine_inliers = true;
    return config;
}

}  // namespace

HierarchicalMiniGroupSeedResult initializeHierarchicalMiniGroupSeed(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const KeypointMap& keypoints,
    const PinholeIntrinsicsByImage& pinhole,
    const FrameCalibrationsByImage& frame,
    const HierarchicalMiniGroupSeedConfig& config,
    const std::vector<PairwiseMatches>* direct_pair_matches) {
    RASSERT(sorted_image_ids.size() >= 2U, sorted_image_ids.size());
    RASSERT(std::is_sorted(sorted_image_ids.begin(), sorted_image_ids.end()) && std::adjacent_find(sorted_image_ids.begin(), sorted_image_ids.end()) == sorted_image_ids.end(),
            sorted_image_ids.size());
    RASSERT(config.primary_pair_candidates > 0U && config.max_pair_candidates >= config.primary_pair_candidates && config.min_shared_tracks >= 8U && config.minimum_essential_inliers >= 5 && (config.required_image < 0 || std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), config.required_image)) && config.deterministic_seed == 2391U && ((config.forced_image_a < 0 && config.forced_image_b < 0) || (config.forced_image_a >= 0 && config.forced_image_b >= 0 && config.forced_image_a != config.forced_image_b)),
            config.primary_pair_candidates, config.max_pair_candidates, config.min_shared_tracks,
            config.minimum_essential_inliers, config.required_image, config.deterministic_seed, config.forced_image_a,
            config.forced_image_b);

    HierarchicalMiniGroupSeedResult best;
    std::vector<MiniGroupPairCandidate> candidates;
    for (std::size_t i = 0; i < sorted_image_ids.size(); ++i) {
        for (std::size_t j = i + 1; j < sorted_image_ids.size(); ++j) {
            const std::int32_t image_a = sorted_image_ids[i];
            const std::int32_t image_b = sorted_image_ids[j];
            if (config.required_image >= 0 && image_a != config.required_image && image_b != config.required_image) {
                continue;
            }
            RASSERT(image_a >= 0 && image_b >= 0 && static_cast<std::size_t>(image_a) < covisibility.image_count && static_cast<std::size_t>(image_b) < covisibility.image_count,
                    image_a, image_b, covisibility.image_count);
            const std::uint64_t shared = covisibility.covisibility_matrix.at(
                static_cast<std::size_t>(image_a) * covisibility.image_count + static_cast<std::size_t>(image_b));
            if (shared >= config.min_shared_tracks) {
                candidates.push_back({image_a, image_b, shared});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const MiniGroupPairCandidate& x, const MiniGroupPairCandidate& y) {
        if (x.shared_tracks != y.shared_tracks) {
            return x.shared_tracks > y.shared_tracks;
        }
        if (x.image_a != y.image_a) {
            return x.image_a < y.image_a;
        }
        return x.image_b < y.image_b;
    });

    if (config.forced_image_a >= 0) {
        const std::int32_t low = std::min(config.forced_image_a, config.forced_image_b);
        const std::int32_t high = std::max(config.forced_image_a, config.forced_image_b);
        const auto forced = std::find_if(candidates.begin(), candidates.end(), [&](const MiniGroupPairCandidate& c) {
            return c.image_a == low && c.image_b == high;
        });
        if (forced == candidates.end()) {
            best.failure_reason = "FORCED_SEED_PAIR_HAS_INSUFFICIENT_SUPPORT";
            return best;
        }
        candidates = {*forced};
    } else if (candidates.size() > config.max_pair_candidates) {
        candidates.resize(static_cast<std::size_t>(config.max_pair_candidates));
    }

    // Shared by every attempt.
    const KeypointMap keypoint_copy = keypoints;
    const RegistrationTrackIndex track_index = buildRegistrationTrackIndex(tracks);
    if (candidates.empty()) {
        best.failure_reason = "NO_PAIR_WITH_MINIMUM_SHARED_TRACKS";
        return best;
    }

    const CameraRegistrationConfig registration_config = thirdViewRegistrationConfig();
    bool have_seed = false;
    std::size_t best_report_index = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!(i < config.primary_pair_candidates || !have_seed)) {
            break;
        }
        const MiniGroupPairCandidate& candidate = candidates[i];
        const std::int32_t a = candidate.image_a;
        const std::int32_t b = candidate.image_b;
        HierarchicalSeedCandidateReport report;
        report.image_a = a;
        report.image_b = b;
        report.shared_tracks = static_cast<std::int32_t>(static_cast<std::uint32_t>(candidate.shared_tracks));

        const auto frame_a = frame.find(a);
        const auto frame_b = frame.find(b);
        const MetashapeFrameCalibration* model_calibration =
            frame_a != frame.end() ? &frame_a->second : (frame_b != frame.end() ? &frame_b->second : nullptr);
        const bool bearing_model = model_calibration != nullptr && fisheyeProjection(*model_calibration);
        std::vector<CorrespondenceEvidence> evidence;
        std::vector<NormalizedCorrespondence> normalized;
        std::vector<BearingCorrespondence> bearings;
        if (bearing_model) {
            report.geometry_model = "central_unit_bearing";
            bearings = (direct_pair_matches != nullptr && !direct_pair_matches->empty())
                           ? directPairBearingCorrespondences(a, b, *direct_pair_matches, keypoints, pinhole, frame,
                                                              evidence)
                           : trackBearingCorrespondences(a, b, tracks, keypoints, pinhole, frame, evidence);
            report.correspondences = static_cast<std::int32_t>(bearings.size());
        } else {
            normalized = trackNormalizedCorrespondences(a, b, tracks, keypoints, pinhole, frame, evidence);
            report.correspondences = static_cast<std::int32_t>(normalized.size());
        }

        RelativePoseConfig pose_config{8, 0.001, 0.999, 1000, config.deterministic_seed, false, 0, 0};
        const auto natural = static_cast<std::uint64_t>(
            std::count_if(evidence.begin(), evidence.end(), [](const CorrespondenceEvidence& e) {
                return e.source == CorrespondenceEvidenceSource::NaturalMatch;
            }));
        if (natural < config.min_shared_tracks) {
            // Mostly fiducial evidence: insist on several distinct markers.
            pose_config.minimum_sample_fiducial_groups = 4;
            pose_config.minimum_inlier_fiducial_groups = 4;
        }
        RelativePoseResult estimate;
        if (bearing_model) {
            const double mean_focal = (seedFocal(a, pinhole, frame) + seedFocal(b, pinhole, frame)) * 0.5;
            if (!(mean_focal > 0.0) || !std::isfinite(mean_focal)) {
                report.reason = "INVALID_FULL_SPHERE_SEED_FOCAL";
                best.candidate_reports.push_back(std::move(report));
                continue;
            }
            pose_config.ransac_threshold_normalized = 8.0 / mean_focal;  // 8 pixels as an angle
            estimate = estimateRelativePoseBearings(bearings, pose_config, evidence.data(), evidence.size());
        } else {
            estimate = estimateRelativePose(normalized, pose_config, evidence.data(), evidence.size());
        }
        report.essential_success = estimate.success;
        report.essential_inliers = estimate.inliers;
        report.essential_inlier_ratio = estimate.inlier_ratio;
        if (!estimate.success) {
            report.reason = estimate.reason;
            best.candidate_reports.push_back(std::move(report));
            continue;
        }
        if (estimate.inliers < config.minimum_essential_inliers) {
            report.reason = "INSUFFICIENT_ESSENTIAL_INLIERS";
            best.candidate_reports.push_back(std::move(report));
            continue;
        }

        std::vector<RegisteredCamera> cameras = seedCameras(a, b, estimate.rotation, estimate.translation);
        TriangulationGrowthConfig growth;
        growth.min_triangulation_angle_deg = 0.0;
        growth.max_reprojection_error_px = 8.0;
        growth.require_positive_depth = false;
        growth.reject_conflicting_observations = true;
        growth.locate_first_view_camera = false;
        growth.min_registered_observations = 2;
        growth.maximum_workers = 1;
        growth.validation = TriangulationValidation::BestAnglePair;
        const bool frame_calibrated = frame_a != frame.end() && frame_b != frame.end();
        const std::unordered_set<int> none;
        TriangulationGrowthResult triangulation =
            frame_calibrated
                ? triangulateNewTracksWithKeypointsMetashape(cameras, tracks, none, keypoints, frame, growth, nullptr)
                : triangulateNewTracksWithKeypointsPerImage(cameras, tracks, none, pinhole, keypoints, growth, nullptr);
        report.triangulated_points = triangulation.accepted;

        const std::vector<TrackPoint> validated = buildGoodTrackPointsForIncrementalPnpImpl(
            triangulation.points, cameras, tracks, keypoints, pinhole, frame, 1, nullptr, nullptr);
        report.calibration_validated_points = static_cast<std::int32_t>(validated.size());

        std::vector<std::int32_t> remaining;
        for (const std::int32_t id : sorted_image_ids) {
            if (id != a && id != b) {
                remaining.push_back(id);
            }
        }
        if (!remaining.empty() && !validated.empty()) {
            std::optional<NextCameraRegistrationResult> registration;
            if (frame_calibrated) {
                if (const auto fallback = pinhole.find(a); fallback != pinhole.end()) {
                    registration = registerNextCameraWithKeypointsMetashape(cameras, validated, tracks, remaining,
                                                                            fallback->second, keypoint_copy, frame,
                                                                            registration_config);
                }
            } else {
                registration = registerNextCameraWithKeypointsPerImage(cameras, validated, tracks, remaining, pinhole,
                                                                       keypoint_copy, registration_config,
                                                                       &track_index);
            }
            if (registration && registration->registered) {
                report.third_registered = true;
                report.third_image = registration->image_id;
                for (const RegistrationCandidate& c : registration->candidates) {
                    if (c.selected) {
                        report.third_pnp_correspondences = c.pnp_input;
                        report.third_pnp_inliers = c.pnp_inliers;
                        break;
                    }
                }
            }
        }

        best.candidate_reports.push_back(report);
        if (!have_seed || betterAttempt(report, best.candidate_reports[best_report_index])) {
            have_seed = true;
            best_report_index = best.candidate_reports.size() - 1;
            best.image_a = a;
            best.image_b = b;
            best.third_image = report.third_image;
            best.shared_tracks = report.shared_tracks;
            best.essential_inliers = report.essential_inliers;
            best.triangulated_points = report.triangulated_points;
            best.calibration_validated_points = report.calibration_validated_points;
            best.third_pnp_correspondences = report.third_pnp_correspondences;
            best.third_pnp_inliers = report.third_pnp_inliers;
            best.cameras = std::move(cameras);
            best.points = std::move(triangulation.points);
        }
    }

    if (have_seed) {
        RASSERT(best_report_index < best.candidate_reports.size(), best_report_index, best.candidate_reports.size());
        best.success = true;
        best.candidate_reports[best_report_index].selected = true;
    } else {
        best.failure_reason = "NO_VALID_ESSENTIAL_SEED";
    }
    return best;
}

}  // namespace kestrivan::algorithms::sfm
