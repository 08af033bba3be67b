#include "algorithms/sfm/fisheye_native_seed_selector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <tuple>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kEvenFoldSalt = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kOddFoldSalt = 0xd1b54a32d192ed03ULL;
constexpr std::int32_t kMinimumMatches = 8;
constexpr std::int32_t kMinimumFullInliers = 24;
constexpr std::int32_t kMinimumFoldInliers = 12;

bool isFisheyeProjection(CentralCameraProjection projection) {
    return projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
}

bool keyLess(const GeometryContentKey& a, const GeometryContentKey& b) {
    return std::tie(a.first, a.second) < std::tie(b.first, b.second);
}

// Distance of a pixel from the principal point over the half-diagonal, so
// that 1 is an image corner whatever the image size.
double normalisedRadius(const MetashapeFrameCalibration& calibration, double x, double y) {
    const double half_width = 0.5 * static_cast<double>(calibration.width);
    const double half_height = 0.5 * static_cast<double>(calibration.height);
    const double half_diagonal = std::hypot(half_width, half_height);
    if (!(half_diagonal > 0.0)) {
        return 0.0;
    }
    return std::hypot(x - (half_width + calibration.cx), y - (half_height + calibration.cy)) / half_diagonal;
}

struct NativeCorrespondence {
    BearingCorrespondence bearings;
    CorrespondenceEvidence evidence;
    std::array<double, 2> radii{};
};

bool canonicalLess(const NativeCorrespondence& a, const NativeCorrespondence& b) {
    return std::tie(a.bearings.bearing_a[0], a.bearings.bearing_a[1], a.bearings.bearing_a[2], a.bearings.bearing_b[0],
                    a.bearings.bearing_b[1], a.bearings.bearing_b[2]) <
           std::tie(b.bearings.bearing_a[0], b.bearings.bearing_a[1], b.bearings.bearing_a[2], b.bearings.bearing_b[0],
                    b.bearings.bearing_b[1], b.bearings.bearing_b[2]);
}

struct FoldLists {
    std::vector<BearingCorrespondence> bearings;
    std::vector<CorrespondenceEvidence> evidence;
    std::vector<std::array<double, 2>> radii;
};

// Positions first, first + stride, ... of the canonical list.
FoldLists foldOf(const std::vector<NativeCorrespondence>& canonical, std::size_t first, std::size_t stride) {
    FoldLists fold;
    const std::size_t count = first < canonical.size() ? (canonical.size() - first + stride - 1) / stride : 0;
    fold.bearings.reserve(count);
    fold.evidence.reserve(count);
    fold.radii.reserve(count);
    for (std::size_t i = first; i < canonical.size(); i += stride) {
        fold.bearings.push_back(canonical[i].bearings);
        fold.evidence.push_back(canonical[i].evidence);
        fold.radii.push_back(canonical[i].radii);
    }
    return fold;
}

double elapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

RelativePoseConfig fisheyeNativeSeedRelativePoseConfig() {
    RelativePoseConfig config;
    config.min_inliers = 8;
    config.ransac_threshold_normalized = 0.001;
    config.ransac_confidence = 0.999;
    config.ransac_max_iterations = 256;
    config.ransac_seed = 2391;
    return config;
}

NativeFoldScore scoreNativeFold(const std::vector<BearingCorrespondence>& bearings,
                                const std::vector<CorrespondenceEvidence>& evidence,
                                const std::vector<std::array<double, 2>>& radii,
                                const RelativePoseConfig& shared_config,
                                std::uint64_t fold_seed) {
    RelativePoseConfig config = shared_config;
    config.ransac_seed = fold_seed;
    const RelativePoseResult estimate = estimateRelativePoseBearings(bearings, config, evidence.data(), evidence.size());
    NativeFoldScore fold;
    if (!estimate.success) {
        return fold;
    }
    // weighted_inliers is the plain count when the evidence carries no weight.
    const double support = estimate.weighted_inliers;
    fold.inliers = support < static_cast<double>(kInt32Max) ? static_cast<std::int32_t>(support)
                                                            : static_cast<std::int32_t>(kInt32Max);
    fold.inlier_ratio = estimate.weighted_inlier_ratio;
    // R[2][2] is the cosine between the two optical axes.
    const double c = std::clamp(estimate.rotation[8], -1.0, 1.0);
    fold.axis_separation_deg = std::acos(c) * 180.0 / kPi;
    double leverage = 0.0;
    for (const std::int32_t inlier_index : estimate.inlier_indices) {
        RASSERT(inlier_index >= 0 && static_cast<std::size_t>(inlier_index) < radii.size(), inlier_index,
                radii.size());
        const auto& pair = radii[static_cast<std::size_t>(inlier_index)];
        const double smaller = std::min(pair[0], pair[1]);
        leverage += smaller * smaller;
    }
    fold.radial_leverage = leverage;
    // (1 - c) / 2 runs from 0 for parallel axes to 1 for opposite ones.
    fold.score = (1.0 - c) * 0.5 * leverage;
    fold.valid = std::isfinite(fold.score) && fold.score > 0.0;
    return fold;
}

void scoreFisheyeNativePair(const FisheyeNativeSeedContext& context,
                            std::size_t pair_index,
                            std::vector<FisheyeNativeSeedCandidate>& candidates) {
    const std::vector<PairwiseMatches>& pairs = *context.verified_pair_matches;
    RASSERT(pair_index < pairs.size() && pair_index < candidates.size(), pair_index, pairs.size(), candidates.size());
    const PairwiseMatches& pair = pairs[pair_index];
    RASSERT(pair.image_index_a <= static_cast<std::size_t>(kInt32Max) &&
                pair.image_index_b <= static_cast<std::size_t>(kInt32Max) &&
                pair.matches.size() <= static_cast<std::size_t>(kInt32Max),
            pair_index, pair.image_index_a, pair.image_index_b, pair.matches.size());
    FisheyeNativeSeedCandidate candidate;
    candidate.image_index_a = static_cast<std::int32_t>(pair.image_index_a);
    candidate.image_index_b = static_cast<std::int32_t>(pair.image_index_b);
    candidate.match_count = static_cast<std::int32_t>(pair.matches.size());

    if (!pair.accepted || candidate.match_count < kMinimumMatches ||
        context.eligible_images.count(candidate.image_index_a) == 0 ||
        context.eligible_images.count(candidate.image_index_b) == 0) {
        candidate.reason = "PAIR_NOT_ELIGIBLE";
        candidates[pair_index] = std::move(candidate);
        return;
    }

    const auto calibration_a = context.calibration_by_image->find(candidate.image_index_a);
    const auto calibration_b = context.calibration_by_image->find(candidate.image_index_b);
    const auto key_a = context.geometry_keys.find(candidate.image_index_a);
    const auto key_b = context.geometry_keys.find(candidate.image_index_b);
    RASSERT(calibration_a != context.calibration_by_image->end() &&
                calibration_b != context.calibration_by_image->end() && key_a != context.geometry_keys.end() &&
                key_b != context.geometry_keys.end(),
            pair_index, candidate.image_index_a, candidate.image_index_b);
    RASSERT(isFisheyeProjection(calibration_a->second.projection) &&
                isFisheyeProjection(calibration_b->second.projection),
            pair_index, static_cast<std::int32_t>(calibration_a->second.projection),
            static_cast<std::int32_t>(calibration_b->second.projection));

    // The content order decides which image comes first, so (a, b) and (b, a)
    // build the same correspondences.
    const bool b_first = keyLess(key_b->second, key_a->second);
    const domain::UndistortOptions limits{50, 1e-10};
    std::vector<NativeCorrespondence> correspondences;
    correspondences.reserve(pair.matches.size());
    for (const KeypointMatch& match : pair.matches) {
        const std::optional<KeypointPixel> pixel_a = context.keypoints->pixel(pair.image_index_a, match.keypoint_index_a);
        const std::optional<KeypointPixel> pixel_b = context.keypoints->pixel(pair.image_index_b, match.keypoint_index_b);
        RASSERT(pixel_a.has_value() && pixel_b.has_value(), pair_index, match.keypoint_index_a,
                match.keypoint_index_b);
        std::array<double, 3> bearing_a{};
        std::array<double, 3> bearing_b{};
        if (!domain::cameraPixelToBearing(calibration_a->second, bearing_a.data(), limits, (*pixel_a)[0],
                                          (*pixel_a)[1]) ||
            !domain::cameraPixelToBearing(calibration_b->second, bearing_b.data(), limits, (*pixel_b)[0],
                                          (*pixel_b)[1])) {
            continue;
        }
        const double radius_a = normalisedRadius(calibration_a->second, (*pixel_a)[0], (*pixel_a)[1]);
        const double radius_b = normalisedRadius(calibration_b->second, (*pixel_b)[0], (*pixel_b)[1]);
        NativeCorrespondence correspondence;
        correspondence.evidence = match.evidence;
        if (b_first) {
            correspondence.bearings = {bearing_b, bearing_a};
            correspondence.radii = {radius_b, radius_a};
        } else {
            correspondence.bearings = {bearing_a, bearing_b};
            correspondence.radii = {radius_a, radius_b};
        }
        correspondences.push_back(correspondence);
    }
    candidate.valid_bearing_count = static_cast<std::int32_t>(correspondences.size());
    if (candidate.valid_bearing_count < kMinimumMatches) {
        candidate.reason = "INSUFFICIENT_VALID_BEARINGS";
        candidates[pair_index] = std::move(candidate);
        return;
    }

    // Match order must not matter: the folds are cut from the sorted list.
    std::stable_sort(correspondences.begin(), correspondences.end(), canonicalLess);
    const FoldLists full = foldOf(correspondences, 0, 1);
    const FoldLists even = foldOf(correspondences, 0, 2);
    const FoldLists odd = foldOf(correspondences, 1, 2);

    const std::uint64_t seed = geometryContentPairSeed(key_a->second, key_b->second);
    const NativeFoldScore full_score =
        scoreNativeFold(full.bearings, full.evidence, full.radii, context.relative_pose, seed);
    const NativeFoldScore even_score =
        scoreNativeFold(even.bearings, even.evidence, even.radii, context.relative_pose, seed ^ kEvenFoldSalt);
    const NativeFoldScore odd_score =
        scoreNativeFold(odd.bearings, odd.evidence, odd.radii, context.relative_pose, seed ^ kOddFoldSalt);
    if (!full_score.valid || !even_score.valid || !odd_score.valid) {
        candidate.reason = "NATIVE_SPLIT_RELATIVE_POSE_FAILED";
        candidates[pair_index] = std::move(candidate);
        return;
    }

    candidate.native_inliers = full_score.inliers;
    candidate.inlier_ratio = full_score.inlier_ratio;
    candidate.axis_separation_deg = full_score.axis_separation_deg;
    candidate.even_axis_separation_deg = even_score.axis_separation_deg;
    candidate.odd_axis_separation_deg = odd_score.axis_separation_deg;
    candidate.radial_leverage = full_score.radial_leverage;
    candidate.full_score = full_score.score;
    // A half holds half the correspondences, so twice its score compares
    // with the full fold's.
    candidate.even_score = 2.0 * even_score.score;
    candidate.odd_score = 2.0 * odd_score.score;
    candidate.score = std::min({candidate.full_score, candidate.even_score, candidate.odd_score});
    const bool supported = full_score.inliers >= kMinimumFullInliers && even_score.inliers >= kMinimumFoldInliers &&
                           odd_score.inliers >= kMinimumFoldInliers;
    candidate.reason = supported && std::isfinite(candidate.score) && candidate.score > 0.0
                           ? "ELIGIBLE"
                           : "INSUFFICIENT_NATIVE_SPLIT_SUPPORT";
    candidates[pair_index] = std::move(candidate);
}

FisheyeNativeSeedSelection selectFisheyeNativeSeedPair(
    const std::vector<std::int32_t>& image_ids,
    const std::vector<PairwiseMatches>& verified_pair_matches,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibration_by_image,
    std::int32_t total_thread_budget) {
    const auto start = std::chrono::steady_clock::now();
    RASSERT(!image_ids.empty() && total_thread_budget >= 1, image_ids.size(), total_thread_budget);
    FisheyeNativeSeedContext context;
    context.eligible_images.insert(image_ids.begin(), image_ids.end());
    RASSERT(context.eligible_images.size() == image_ids.size(), context.eligible_images.size(), image_ids.size());
    context.verified_pair_matches = &verified_pair_matches;
    context.keypoints = &keypoints;
    context.calibration_by_image = &calibration_by_image;
    context.relative_pose = fisheyeNativeSeedRelativePoseConfig();

    // Images without keypoints keep their ids; they just cannot collide.
    std::set<std::pair<std::uint64_t, std::uint64_t>> distinct_keys;
    std::size_t geometry_images = 0;
    for (const std::int32_t image : image_ids) {
        if (!focal_selection_detail::hasGeometryContent(keypoints, image)) {
            continue;
        }
        const GeometryContentKey key = geometryContentKey(keypoints, image);
        context.geometry_keys.emplace(image, key);
        distinct_keys.emplace(key.first, key.second);
        ++geometry_images;
    }

    SfmLogLine(std::cout) << "[fisheye-native-seed] START images=" << image_ids.size()
                          << " geometry_images=" << geometry_images
                          << " zero_keypoint_images=" << (image_ids.size() - geometry_images)
                          << " empty_image_policy=exclude_from_scout_only_preserve_ids"
                          << " input_pairs=" << verified_pair_matches.size()
                          << " requested_workers=" << total_thread_budget << " folds=full_even_odd"
                          << " score=minimum_normalized_radial_opposition"
                          << " tie_break=geometry_content_identity deterministic_seed=2391\n";

    FisheyeNativeSeedSelection result;
    if (distinct_keys.size() != geometry_images) {
        // Two images with one content would make the content tie-break and
        // the seeds ambiguous.
        result.reason = "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY";
        result.elapsed_seconds = elapsedSince(start);
        SfmLogLine(std::cout) << "[fisheye-native-seed] RESULT success=0 reason=" << result.reason
                              << " unique_geometry_keys=" << distinct_keys.size() << " images=" << geometry_images
                              << " action=keep_existing_seed elapsed_seconds=" << result.elapsed_seconds
                              << " deterministic_seed=2391\n";
        return result;
    }

    result.candidates.assign(verified_pair_matches.size(), FisheyeNativeSeedCandidate{});
    result.workers = runBoundedIndexedOpenMpJobs(verified_pair_matches.size(), total_thread_budget,
                                                 [&context, &result](std::size_t index) {
                                                     scoreFisheyeNativePair(context, index, result.candidates);
                                                 });

    std::vector<std::size_t> eligible;
    for (std::size_t i = 0; i < result.candidates.size(); ++i) {
        if (result.candidates[i].reason == "ELIGIBLE") {
            eligible.push_back(i);
        }
    }
    if (eligible.empty()) {
        result.reason = "NO_ELIGIBLE_NATIVE_FISHEYE_PAIR";
        result.elapsed_seconds = elapsedSince(start);
        SfmLogLine(std::cout) << "[fisheye-native-seed] RESULT success=0 reason=" << result.reason
                              << " input_pairs=" << verified_pair_matches.size()
                              << " ransac_iterations=256 workers=" << result.workers
                              << " elapsed_seconds=" << result.elapsed_seconds
                              << " seed=geometry_content_identity deterministic_seed=2391\n";
        return result;
    }

    const auto orderedKeys = [&context](const FisheyeNativeSeedCandidate& candidate) {
        const GeometryContentKey& a = context.geometry_keys.at(candidate.image_index_a);
        const GeometryContentKey& b = context.geometry_keys.at(candidate.image_index_b);
        return keyLess(b, a) ? std::make_tuple(b.first, b.second, a.first, a.second)
                             : std::make_tuple(a.first, a.second, b.first, b.second);
    };
    std::sort(eligible.begin(), eligible.end(), [&](std::size_t left, std::size_t right) {
        const FisheyeNativeSeedCandidate& a = result.candidates[left];
        const FisheyeNativeSeedCandidate& b = result.candidates[right];
        if (a.score != b.score) {
            return a.score > b.score;
        }
        if (a.native_inliers != b.native_inliers) {
            return a.native_inliers > b.native_inliers;
        }
        if (a.inlier_ratio != b.inlier_ratio) {
            return a.inlier_ratio > b.inlier_ratio;
        }
        // Distinct content keys make this a total order over distinct pairs.
        return orderedKeys(a) < orderedKeys(b);
    });

    const FisheyeNativeSeedCandidate& winner = result.candidates[eligible.front()];
    const std::size_t runner_index = eligible.size() > 1 ? eligible[1] : eligible.front();
    const FisheyeNativeSeedCandidate& runner = result.candidates[runner_index];
    result.success = true;
    result.reason = "NATIVE_OPPOSITION_RADIAL_WINNER_SELECTED";
    result.selected_candidate_index = eligible.front();
    result.runner_candidate_index = runner_index;
    result.selected_pair = {winner.image_index_a, winner.image_index_b};
    result.elapsed_seconds = elapsedSince(start);
    double relative_gap = 0.0;
    if (eligible.size() > 1) {
        relative_gap = runner.score > 0.0 ? 100.0 * (winner.score - runner.score) / runner.score
                                          : std::numeric_limits<double>::infinity();
    }
    SfmLogLine(std::cout) << "[fisheye-native-seed] RESULT success=1 reason=" << result.reason
                          << " selected_pair=" << winner.image_index_a << ',' << winner.image_index_b
                          << " selected_matches=" << winner.match_count
                          << " selected_native_inliers=" << winner.native_inliers
                          << " selected_inlier_ratio=" << winner.inlier_ratio
                          << " selected_axis_separation_deg=" << winner.axis_separation_deg
                          << " selected_even_axis_separation_deg=" << winner.even_axis_separation_deg
                          << " selected_odd_axis_separation_deg=" << winner.odd_axis_separation_deg
                          << " selected_radial_leverage=" << winner.radial_leverage
                          << " selected_full_score=" << winner.full_score
                          << " selected_even_score=" << winner.even_score
                          << " selected_odd_score=" << winner.odd_score << " selected_score=" << winner.score
                          << " runner_pair=" << runner.image_index_a << ',' << runner.image_index_b
                          << " runner_native_inliers=" << runner.native_inliers
                          << " runner_axis_separation_deg=" << runner.axis_separation_deg
                          << " runner_even_axis_separation_deg=" << runner.even_axis_separation_deg
                          << " runner_odd_axis_separation_deg=" << runner.odd_axis_separation_deg
                          << " runner_radial_leverage=" << runner.radial_leverage
                          << " runner_score=" << runner.score << " relative_gap_percent=" << relative_gap
                          << " weak_gap_rejection=disabled eligible_pairs=" << eligible.size()
                          << " input_pairs=" << verified_pair_matches.size()
                          << " ransac_iterations=256 workers=" << result.workers
                          << " elapsed_seconds=" << result.elapsed_seconds
                          << " backend=" << centralRelativePoseBackendName()
                          << " seed=geometry_content_identity deterministic_seed=2391\n";
    return result;
}

}  // namespace kestrivan::algorithms::sfm
