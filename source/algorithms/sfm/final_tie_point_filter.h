#pragma once

// The final tie-point filter of a reconstruction and the track observation
// consensus it rests on.
//
// Consensus (one point): starting from the point's own position and from
// triangulations of sampled pairs of its observations, each candidate picks
// the best-fitting observation per image, is re-triangulated from those and
// repeats until the chosen set stops changing; a stable set counts only when
// its rays meet under a wide enough angle, and the best stable set wins.
//
// Filter (all points): keeps each point that has a consensus, moved to the
// consensus position, and removes the others. Beside it every point is
// judged under the previous full-track policy (all observations must agree
// with the current position) so that the report can count where the two
// policies differ. Tracks are never changed.
//
// Calibrations here hold the principal point from the image's top-left
// corner, as calibration groups do.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// The engine's final filter and its intermediate consensus both use the
// defaults of the first five fields.
struct FinalTiePointFilterConfig {
    double minimum_observing_angle_degrees = 2.0;  // finite, > 0
    // An observation with exactly this error still counts as support.
    double maximum_reprojection_error_pixels = 8.0;    // finite, > 0
    std::int32_t maximum_support_refinement_iterations = 8;  // > 0
    std::int32_t maximum_pair_seed_count = 10;               // > 0
    std::uint32_t seed = 2391;                               // of the pair sampling
    std::int32_t maximum_workers = 1;                        // > 0
};

// One observation of a point's track as the consensus sees it. `camera` and
// `calibration` point into the caller's lists, which outlive the call.
struct FilterObservation {
    std::int32_t image_id = 0;
    std::uint64_t keypoint_id = 0;
    std::uint64_t ordinal = 0;  // position in the track's observation list
    const RegisteredCamera* camera = nullptr;
    const MetashapeFrameCalibration* calibration = nullptr;
    double x = 0.0;
    double y = 0.0;
};

// A support list holds at most one entry per image, by ascending image id.
struct ObservationSupport {
    const FilterObservation* observation = nullptr;
    double error_px = 0.0;
};

// A start position of the search: the point itself (source 0) or the
// triangulation of observation pair (pair_a, pair_b) (source 1).
struct CandidateSeed {
    std::array<double, 3> position{0.0, 0.0, 0.0};
    std::int32_t seed_source = 0;
    std::uint64_t pair_a = 0;
    std::uint64_t pair_b = 0;
};

struct TrackConsensus {
    // The input point at the consensus position, with the support's angle
    // and size.
    TriangulatedPoint point;
    std::vector<ObservationSupport> support;
    double maximum_angle_degrees = 0.0;
    double mean_error_px = 0.0;
    double max_error_px = 0.0;
    std::int32_t seed_source = 0;
    std::uint64_t pair_a = 0;
    std::uint64_t pair_b = 0;
};

struct ConsensusOutcome {
    std::optional<TrackConsensus> consensus;
    std::uint64_t candidate_seeds = 0;         // 1 + successful pair triangulations
    std::uint64_t eligible_pair_seeds = 0;     // observation pairs in different images
    std::uint64_t selected_pair_seeds = 0;     // pairs kept after sampling
    std::uint64_t stable_candidate_seeds = 0;  // candidates whose support settled
    bool low_angle_stable_support = false;     // some settled support was too narrow
};

// Pixel error of `point` in the observation's camera; nothing when the point
// cannot be projected there (a frame camera with depth <= 1e-12, a fisheye
// with the point on the axis behind it).
std::optional<double> observationError(const std::array<double, 3>& point, const FilterObservation& observation);

// Per image, the observation with the smallest (error, keypoint id, ordinal)
// among those within `maximum_error_px`.
std::vector<ObservationSupport> collectSupport(const std::array<double, 3>& point,
                                               const std::vector<FilterObservation>& observations,
                                               double maximum_error_px);

// The widest angle, in degrees, between the rays from `point` to any two
// support cameras. Needs two entries and rays longer than 1e-15 (runtime
// checks).
double maximumAngleDegrees(const std::array<double, 3>& point, const std::vector<ObservationSupport>& support);

// DLT over the support's observations; nothing for fewer than two entries or
// a failed or non-finite triangulation.
std::optional<std::array<double, 3>> triangulateFromSupport(const std::vector<ObservationSupport>& support);

// The pair seeds kept when `pairs` holds more than `maximum`: the list
// shuffled by an MT19937 seeded with (seed, track id) and cut to `maximum`.
// The shuffle is written out so that every standard library gives the same
// order.
void shufflePairSeeds(std::vector<std::array<std::uint64_t, 2>>& pairs, std::uint32_t seed, std::int32_t track_id);

ConsensusOutcome findConsensus(const TriangulatedPoint& point,
                               const std::vector<FilterObservation>& observations,
                               const FinalTiePointFilterConfig& config);

struct FinalTiePointFilterReport {
    std::vector<TriangulatedPoint> points;  // consensus points of the retained ones, input order
    std::uint64_t input_points = 0;
    std::uint64_t retained_points = 0;
    std::uint64_t removed_points = 0;
    std::uint64_t input_observations = 0;
    std::uint64_t retained_support_observations = 0;
    std::uint64_t excluded_observations = 0;
    std::uint64_t removed_point_observations = 0;
    std::uint64_t points_with_excluded_observations = 0;
    std::uint64_t candidate_seeds = 0;
    std::uint64_t eligible_pair_seeds = 0;
    std::uint64_t selected_pair_seeds = 0;
    std::uint64_t points_with_sampled_pair_seeds = 0;
    std::uint64_t stable_candidate_seeds = 0;
    std::uint64_t restored_points = 0;
    std::uint64_t lost_vs_previous_policy_points = 0;
    std::uint64_t removed_no_stable_support_points = 0;
    std::uint64_t removed_low_angle_support_points = 0;
    // Sorted ascending, no duplicates.
    std::vector<std::int32_t> retained_point_ids;
    std::vector<std::int32_t> removed_point_ids;
    std::vector<std::int32_t> restored_point_ids;  // retained, not kept by the previous policy
    std::vector<std::int32_t> position_updated_point_ids;
};

struct TiePointFilterIndex {
    std::unordered_map<std::int32_t, std::reference_wrapper<const RegisteredCamera>> cameras;
    std::unordered_map<std::int32_t, std::reference_wrapper<const FeatureTrack>> tracks;
};

TiePointFilterIndex buildIndex(const std::vector<RegisteredCamera>& cameras, const std::vector<FeatureTrack>& tracks);
const FeatureTrack& requireTrack(const TiePointFilterIndex& index, std::int32_t track_id);
std::vector<FilterObservation> prepareObservations(
    const FeatureTrack& track,
    const TiePointFilterIndex& index,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations);

// The caller hands over only points whose tracks lie wholly on registered,
// calibrated cameras with keypoints and have at least two observations; any
// gap is a runtime check, as are the configuration's ranges and fewer than
// two cameras. The report is the same for any maximum_workers.
FinalTiePointFilterReport filterFinalTiePoints(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<TriangulatedPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations,
    const FinalTiePointFilterConfig& config);

// filterFinalTiePoints over a track view in which some tracks may have lost
// all but one observation (or all of them): such points cannot be judged and
// are counted as removed without stable support (their observations among
// the removed ones) before the remaining points are filtered. A point whose
// track is missing from `tracks` is still a runtime check.
FinalTiePointFilterReport filterFinalTiePointsOfTrackView(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<TriangulatedPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations,
    const FinalTiePointFilterConfig& config);

}  // namespace kestrivan::algorithms::sfm
