#pragma once

// The seed pair of a fisheye calibration group, chosen on native bearings.
//
// Every verified pair of the group is scored three times: on all of its
// bearing correspondences (the full fold) and on the two interleaved halves
// of their canonical order (even and odd). A fold's score grows with the
// angle between the two optical axes and with how far from the principal
// point its inliers lie, because a fisheye pair with wide, off-axis support
// constrains the projection best. The pair keeps the weakest of the three
// (each half counted twice), so one lucky fold cannot carry it.
//
// Nothing depends on input order or on threads: random draws are seeded from
// the images' geometry content keys, correspondences are put into a canonical
// order first, and ties between pairs are broken by those keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/focal_selection_identity.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

// The verdict on one input pair. Statuses: "PAIR_NOT_ELIGIBLE",
// "INSUFFICIENT_VALID_BEARINGS", "NATIVE_SPLIT_RELATIVE_POSE_FAILED",
// "INSUFFICIENT_NATIVE_SPLIT_SUPPORT", "ELIGIBLE".
struct FisheyeNativeSeedCandidate {
    std::int32_t image_index_a = -1;
    std::int32_t image_index_b = -1;
    std::int32_t match_count = 0;
    std::int32_t valid_bearing_count = 0;
    std::int32_t native_inliers = 0;
    double inlier_ratio = 0.0;
    double axis_separation_deg = -1.0;
    double even_axis_separation_deg = -1.0;
    double odd_axis_separation_deg = -1.0;
    double radial_leverage = 0.0;
    double full_score = 0.0;
    double even_score = 0.0;  // twice the even fold's score
    double odd_score = 0.0;   // twice the odd fold's score
    double score = 0.0;       // the smallest of the three above
    std::string reason;
};

struct NativeFoldScore {
    bool valid = false;
    std::int32_t inliers = 0;
    double inlier_ratio = 0.0;
    double axis_separation_deg = -1.0;
    double radial_leverage = 0.0;
    double score = 0.0;
};

// Outcomes: "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY",
// "NO_ELIGIBLE_NATIVE_FISHEYE_PAIR", "NATIVE_OPPOSITION_RADIAL_WINNER_SELECTED".
struct FisheyeNativeSeedSelection {
    bool success = false;
    std::string reason;
    std::pair<std::int32_t, std::int32_t> selected_pair{-1, -1};
    std::uint64_t selected_candidate_index = 0;
    std::uint64_t runner_candidate_index = 0;
    std::int32_t workers = 1;
    double elapsed_seconds = 0.0;
    std::vector<FisheyeNativeSeedCandidate> candidates;  // one per input pair, same position
};

// What every pair job reads; built before the jobs start, read-only while
// they run.
struct FisheyeNativeSeedContext {
    std::set<std::int32_t> eligible_images;
    const std::vector<PairwiseMatches>* verified_pair_matches = nullptr;
    const KeypointMap* keypoints = nullptr;
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* calibration_by_image = nullptr;
    std::unordered_map<std::int32_t, GeometryContentKey> geometry_keys;
    RelativePoseConfig relative_pose;
};

// The relative pose settings every fold starts from (its seed is replaced).
RelativePoseConfig fisheyeNativeSeedRelativePoseConfig();

// Scores one fold. `bearings`, `evidence` and `radii` are parallel; each
// radius pair holds the two normalised radii of a correspondence.
NativeFoldScore scoreNativeFold(const std::vector<BearingCorrespondence>& bearings,
                                const std::vector<CorrespondenceEvidence>& evidence,
                                const std::vector<std::array<double, 2>>& radii,
                                const RelativePoseConfig& shared_config,
                                std::uint64_t fold_seed);

// Scores input pair `pair_index` into candidates[pair_index]; writes nothing
// else. A broken input (missing calibration, key or pixel of an otherwise
// eligible pair, a non-fisheye calibration, ids beyond int32) is a runtime
// check failure.
void scoreFisheyeNativePair(const FisheyeNativeSeedContext& context,
                            std::size_t pair_index,
                            std::vector<FisheyeNativeSeedCandidate>& candidates);

// `image_ids`: the group's images, non-empty and without repeats;
// `calibration_by_image`: principal point relative to the image centre.
// Pairs are scored on at most `total_thread_budget` (>= 1) OpenMP threads.
// Writes its "[fisheye-native-seed]" lines to standard output.
FisheyeNativeSeedSelection selectFisheyeNativeSeedPair(
    const std::vector<std::int32_t>& image_ids,
    const std::vector<PairwiseMatches>& verified_pair_matches,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibration_by_image,
    std::int32_t total_thread_budget);

}  // namespace kestrivan::algorithms::sfm
