#pragma once

// The first reconstruction an incremental run grows from: one image pair out
// of a given image set with its relative pose, the points triangulated from
// it and the best third view, found by a deterministic candidate search.
// Images with an equidistant or equisolid calibration send the whole set to
// the central unit-bearing seed; otherwise the seed works in the normalized
// frame model:
// 1. the seed pair scorer proposes pairs, and the admitted ones (up to a
//    budget) get their two-view geometry measured in parallel jobs;
// 2. the surviving pairs are ordered by two-view and proxy score, and the
//    best of them get a third-view trial (PnP of every other image against
//    the pair's points) in parallel jobs;
// 3. a final score combines proxy, two-view and third-view scores; the first
//    survivor in the final order is the seed.
// Every random step is seeded with 2391 and every parallel job writes only
// its own slot, so the seed does not depend on the number of threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/calibrated_frame_seed.h"
#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/seed_pair_scorer.h"
#include "algorithms/sfm/seed_two_view_score.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// The pixel of (image, keypoint) through the seed's coordinate view; absent
// when the view does not hold it.
std::optional<SeedPixel> seedCoordinate(const SeedCoordinateView& coordinates, std::size_t image, std::size_t keypoint);
std::size_t seedCoordinateImageCount(const SeedCoordinateView& coordinates);

// (width, height) in pixels, one per dense image.
using SeedImageSizes = std::vector<std::pair<std::size_t, std::size_t>>;

// The best third image of a candidate pair, registered by PnP against the
// pair's points. Starts not accepted with no image.
struct SeedThirdViewTrial {
    bool accepted = false;
    int third_image = -1;
    int correspondences = 0;       // 2D-3D pairs of the best image
    int reprojection_inliers = 0;  // pairs within 4 px of the PnP pose
    int pnp_inliers = 0;
    double inlier_ratio = 0.0;
    double coverage = 0.0;  // share of the 16 cells of a 4 x 4 grid holding an inlier pixel
    double reprojection_p95_px = 0.0;
    double angle_median = 0.0;     // degrees, between camera a and the third camera
    double baseline_factor = 0.0;  // smoothStep(baseline angle, 2, 20)
    double third_view_score = 0.0;
    // "", "NO_VALID_TWO_VIEW_SEED", "TOO_FEW_SEED_POINTS" or "NO_GOOD_THIRD_VIEW".
    std::string failure;
};

// One track the two images share.
struct SeedPairObservation {
    std::uint64_t keypoint_a = 0;
    std::uint64_t keypoint_b = 0;
    std::uint64_t track_id = 0;
    CorrespondenceEvidence evidence;
};

// What the geometry evaluation reads of a shortlisted pair.
struct SeedGeometryCandidate {
    int image_a = -1;
    int image_b = -1;
    double proxy_score = 0.0;
};

// The measured two-view geometry of one candidate pair. A candidate that
// could not be measured keeps its failure code and a two-view score of 0.
struct SeedCandidateEvaluation {
    int image_a = -1;
    int image_b = -1;
    double proxy_score = 0.0;
    double two_view_score = 0.0;
    double final_score = 0.0;  // written by the ranking
    int correspondences = 0;
    int fundamental_inliers = 0;
    int recover_pose_inliers = 0;
    int common_robust_inliers = 0;
    double robust_support = 0.0;
    double support_ratio = 0.0;
    double positive_depth_ratio = 0.0;
    double angle_p25 = 0.0;
    double angle_median = 0.0;
    double reprojection_p95_px = 0.0;
    double homography_ratio = 0.0;
    SeedThirdViewTrial third_view;
    TwoViewPose pose;
    TwoViewTriangulation triangulation;  // of the common robust rows
    std::vector<SeedPairObservation> pair_observations;
    std::string failure;
};

struct SeedCandidateReport {
    int image_a = -1;
    int image_b = -1;
    double proxy_score = 0.0;
    double two_view_score = 0.0;
    double third_view_score = 0.0;
    double final_score = 0.0;
    int correspondences = 0;
    int fundamental_inliers = 0;
    int recover_pose_inliers = 0;
    int common_robust_inliers = 0;
    double robust_support = 0.0;
    double support_ratio = 0.0;
    double angle_p25 = 0.0;
    double angle_median = 0.0;
    double reprojection_p95_px = 0.0;
    double homography_ratio = 0.0;
    int third_image = -1;
    int third_correspondences = 0;
    int third_reprojection_inliers = 0;
    double third_inlier_ratio = 0.0;
    double third_reprojection_p95_px = 0.0;
    int seed_points = 0;
    std::string geometry_model;
    bool selected = false;
    std::string reason;
};

inline constexpr std::uint64_t kSeedStateHashStart = 0x14650fb0739d0383ULL;

struct StandaloneQualitySeedResult {
    bool success = false;
    std::string failure_reason;
    int image_a = -1;
    int image_b = -1;
    int third_image = -1;
    int shared_tracks = 0;
    int essential_inliers = 0;
    int third_pnp_inliers = 0;
    int calibration_validated_points = 0;
    std::string geometry_model = "normalized_frame";
    std::vector<RegisteredCamera> seed_cameras;
    std::vector<TriangulatedPoint> seed_points;
    std::uint64_t point_track_id_canonical_hash = kSeedStateHashStart;
    std::uint64_t point_state_canonical_hash = kSeedStateHashStart;
    std::uint64_t camera_state_canonical_hash = kSeedStateHashStart;
    std::vector<SeedCandidateReport> candidate_reports;  // final ranking order
};

// Measures one candidate pair end to end: shared tracks, pixels, relative
// pose (calibrated frame seed on rays, or fundamental matrix and pose
// recovery on pixels), rows both robust steps accept, triangulation, angles,
// homography ratio, two-view score. Failure codes: "MISSING_INTRINSICS",
// "NOT_ENOUGH_CORRESPONDENCES", the frame seed's own, "F_" and "RECOVER_"
// followed by the solver's code, "TOO_FEW_COMMON_ROBUST_INLIERS",
// "TAG_DEPENDENT_FINAL_INLIERS_REQUIRE_FOUR_TAGS".
SeedCandidateEvaluation evaluateGeometry(const SeedGeometryCandidate* candidate,
                                         const std::vector<FeatureTrack>& tracks,
                                         const SeedCoordinateView& coordinates,
                                         const std::unordered_map<int, PinholeIntrinsics>& pinhole_by_image,
                                         const std::unordered_map<int, MetashapeFrameCalibration>& metashape_by_image,
                                         bool calibrated_frame_seed);

// Registers every other image by PnP against the candidate's points and
// keeps the best scoring one (ties keep the lower image).
SeedThirdViewTrial evaluateSeedThirdView(const SeedCandidateEvaluation& evaluation,
                                         const std::vector<FeatureTrack>& tracks,
                                         const SeedCoordinateView& coordinates,
                                         const std::unordered_map<int, PinholeIntrinsics>& pinhole_by_image,
                                         const SeedImageSizes& image_sizes);

// The survivors of the geometry phase in proxy order: two-view score, then
// proxy score, descending.
void sortSeedSurvivorsByProxyOrder(std::vector<SeedCandidateEvaluation>& survivors);

// Writes every survivor's final score and sorts the survivors into final
// order (positive scores first, then final, two-view and proxy score,
// descending). In third-view mode (some survivor within 95 % of the best
// two-view score has an accepted third view scoring at least 0.25) only such
// survivors score above 0.
void rankSeedSurvivorsByFinalScore(std::vector<SeedCandidateEvaluation>& survivors);

// One row of keypoint pixels per dense image (rows of images outside the id
// set stay empty), from the dense rows or, failing those, the sparse map.
std::vector<std::vector<KeypointPixel>> denseCoordinates(const std::vector<int>& sorted_image_ids,
                                                         std::size_t canonical_image_count,
                                                         const KeypointMap& keypoints);

// The unit quaternion (w, x, y, z) of a row-major rotation, by the branch of
// the trace or the largest diagonal entry, without sign normalisation; the
// identity when the norm is not positive and finite.
std::array<double, 4> seedRotationQuaternion(const std::array<double, 9>& rotation);

// The seed of the first survivor in final order: its pair, the two seed
// cameras (camera a the identity, camera b from the relative pose), the
// points in front of both cameras, one report per survivor, the state
// hashes. A winner that leaves no seed point is no usable seed: the result
// then fails with "TOO_FEW_SEED_POINTS", keeping its cameras and reports, so
// that callers skip it rather than start a reconstruction without points.
// Fails with "NO_VALID_GEOMETRY_SEED" when there is no survivor.
StandaloneQualitySeedResult assembleNormalizedFrameSeed(const std::vector<SeedCandidateEvaluation>& ranked_survivors);

// FNV-1a (eight little-endian bytes per value) over the seed points in
// ascending track id and the seed cameras in ascending image id. Runtime
// check: result != nullptr.
void populateSeedStateHashes(StandaloneQualitySeedResult* result);

// The fourteen inputs are read only. Outcome codes: "NO_VALID_GEOMETRY_SEED",
// "CENTRAL_RELATIVE_POSE_BACKEND_UNAVAILABLE" and the central seed's own.
// A frame-model seed succeeds as soon as one candidate survives the geometry
// evaluation, with or without a third view, and possibly with no seed points
// (callers must check `seed_points`). Broken inputs are runtime check
// failures.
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
    bool calibrated_frame_seed);

}  // namespace kestrivan::algorithms::sfm
