#pragma once

// Held-out validation: a seeded partition keeps some tracks away from bundle
// adjustment; a proposed state (cameras, calibrations) is then judged against
// the state it would replace on exactly those tracks, triangulated once with
// each state's fixed cameras and reprojected, in total and per calibration
// group. Also the re-triangulation of chosen tracks with fixed frame cameras
// that other steps use on its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/held_out_acceptance.h"
#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

// The split of a track list. The sets are for membership tests only; the two
// fingerprints are what callers report.
struct BaObservationPartition {
    std::unordered_set<int> training_track_ids;  // bundle adjustment may use them
    std::unordered_set<int> held_out_track_ids;
    std::uint64_t seed = 0;
    int stride = 4;
    std::uint64_t ordered_hash = 0;    // of (id, held out) in input order
    std::uint64_t canonical_hash = 0;  // the same in ascending id order
};

// Fiducial tracks always stay in training (they carry the markers); any other
// track is held out exactly when mix(id ^ mix(seed)) % stride == stride - 1,
// mix the SplitMix64 finaliser, so the split of one track depends on its id
// and the seed alone. Runtime checks: stride >= 2, ids fit in int, no id
// twice. A list whose natural tracks all miss the held-out remainder gives an
// empty held-out set: that is hash luck on few tracks, and the callers'
// minimum held-out counts decide what it means.
BaObservationPartition buildBaObservationPartition(const std::vector<FeatureTrack>& tracks,
                                                   std::uint64_t seed,
                                                   int stride);

// Copies of the tracks whose id is held out, ascending by id (runtime check:
// ids fit in int). Held-out ids missing from `tracks` are ignored.
std::vector<FeatureTrack> collectHeldOutTracks(const std::vector<FeatureTrack>& tracks,
                                               const BaObservationPartition& partition);

enum class HeldOutProjectionStatus : std::int32_t {
    Valid = 0,
    BehindCamera = 1,
    NumericalFailure = 2,
};

// One held-out track: the errors of its observations that are valid in both
// states (same order in the three lists) and its failure counts.
struct HeldOutTrackEvaluation {
    int track_id = 0;
    bool baseline_triangulated = false;
    bool candidate_triangulated = false;
    std::vector<double> baseline_errors_px;
    std::vector<double> candidate_errors_px;
    std::vector<int> image_ids;
    int common_valid_observations = 0;
    int baseline_behind_observations = 0;
    int candidate_behind_observations = 0;
    int baseline_numerical_failures = 0;
    int candidate_numerical_failures = 0;
    std::array<double, 3> baseline_point{0.0, 0.0, 0.0};
    std::array<double, 3> candidate_point{0.0, 0.0, 0.0};
};

// The accounting of one calibration group that owns at least one camera.
struct HeldOutGroupEvaluation {
    int group_id = 0;
    int camera_count = 0;
    int training_track_count = 0;
    int held_out_track_count = 0;
    int training_observation_count = 0;
    int held_out_observation_count = 0;
    int baseline_valid_tracks = 0;
    int candidate_valid_tracks = 0;
    int common_valid_tracks = 0;
    int baseline_valid_observations = 0;
    int candidate_valid_observations = 0;
    int common_valid_observations = 0;
    int baseline_behind_observations = 0;
    int candidate_behind_observations = 0;
    int baseline_numerical_failures = 0;
    int candidate_numerical_failures = 0;
    double baseline_median_px = -1.0;
    double baseline_p95_px = -1.0;
    double baseline_max_px = -1.0;
    double candidate_median_px = -1.0;
    double candidate_p95_px = -1.0;
    double candidate_max_px = -1.0;
    double median_ratio = -1.0;
    double p95_ratio = -1.0;
    bool accepted = false;
    std::string reason;
};

struct HeldOutEvaluation {
    HeldOutAcceptanceThresholds thresholds;
    int training_track_count = 0;
    int held_out_track_count = 0;
    int training_observation_count = 0;
    int held_out_observation_count = 0;
    std::vector<HeldOutTrackEvaluation> track_evaluations;  // ascending id
    std::vector<HeldOutGroupEvaluation> group_evaluations;  // ascending group id, with a group map only
    bool group_ownership_valid = true;
    std::string group_ownership_reason;
    double baseline_median_px = -1.0;
    double baseline_p95_px = -1.0;
    double baseline_max_px = -1.0;
    double candidate_median_px = -1.0;
    double candidate_p95_px = -1.0;
    double candidate_max_px = -1.0;
    int baseline_valid_tracks = 0;
    int candidate_valid_tracks = 0;
    int common_valid_tracks = 0;
    int baseline_valid_observations = 0;
    int candidate_valid_observations = 0;
    int common_valid_observations = 0;
    int baseline_behind_observations = 0;
    int candidate_behind_observations = 0;
    int baseline_numerical_failures = 0;
    int candidate_numerical_failures = 0;
    std::uint64_t partition_seed = 0;
    int partition_stride = 0;
    std::uint64_t partition_ordered_hash = 0;
    std::uint64_t partition_canonical_hash = 0;
    double median_ratio = -1.0;
    double p95_ratio = -1.0;
    bool accepted = false;
    std::string reason;
    double elapsed_seconds = 0.0;
};

// Track id -> position of every point of a triangulation (runtime check: one
// point per id).
std::unordered_map<int, std::array<double, 3>> pointMap(const TriangulationGrowthResult& triangulation);

// The core: triangulates the held-out tracks (ascending id) once with each
// state's cameras and calibrations (principal point relative to the image
// centre), reprojects every observation in both states and judges the
// errors of the observations valid in both. An observation whose camera,
// calibration or keypoint is missing in either state changes no counter; a
// track a state could not triangulate counts its observations as that
// state's numerical failures. With `group_by_image` the same accounting is
// kept per calibration group, and cameras or evaluated observations without
// a known group reject the whole evaluation with
// "INVALID_CALIBRATION_GROUP_OWNERSHIP".
HeldOutEvaluation evaluateFromTriangulations(
    const std::vector<RegisteredCamera>& baseline_cameras,
    const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const BaObservationPartition& partition,
    const std::unordered_map<int, MetashapeFrameCalibration>& baseline_calibrations,
    const std::unordered_map<int, MetashapeFrameCalibration>& candidate_calibrations,
    const TriangulationGrowthConfig& triangulation_config,
    const std::unordered_map<int, int>* group_by_image,
    const HeldOutAcceptanceThresholds& thresholds);

// The same for pinhole calibrations (f, cx, cy absolute, k1, k2), without
// group scope; every projection with non-positive depth is behind.
HeldOutEvaluation evaluateFromTriangulations(
    const std::vector<RegisteredCamera>& baseline_cameras,
    const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const BaObservationPartition& partition,
    const std::unordered_map<int, PinholeIntrinsics>& baseline_intrinsics,
    const std::unordered_map<int, PinholeIntrinsics>& candidate_intrinsics,
    const TriangulationGrowthConfig& triangulation_config,
    const HeldOutAcceptanceThresholds& thresholds);

// The entry points with calibrations whose principal point is measured from
// the image corner, as calibration groups store it.
HeldOutEvaluation evaluateHeldOutProposalFrame(
    const std::vector<RegisteredCamera>& baseline_cameras,
    const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const BaObservationPartition& partition,
    const std::unordered_map<int, MetashapeFrameCalibration>& baseline_calibrations,
    const std::unordered_map<int, MetashapeFrameCalibration>& candidate_calibrations,
    const TriangulationGrowthConfig& triangulation_config,
    const HeldOutAcceptanceThresholds& thresholds);

HeldOutEvaluation evaluateHeldOutProposalFrameByGroup(
    const std::vector<RegisteredCamera>& baseline_cameras,
    const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const BaObservationPartition& partition,
    const std::unordered_map<int, MetashapeFrameCalibration>& baseline_calibrations,
    const std::unordered_map<int, MetashapeFrameCalibration>& candidate_calibrations,
    const std::unordered_map<int, int>& group_by_image,
    const TriangulationGrowthConfig& triangulation_config,
    const HeldOutAcceptanceThresholds& thresholds);

// Triangulates every given track again (none counts as already
// triangulated). `calibrations` hold the principal point from the image's
// top-left corner, as calibration groups do; the triangulation works with
// it relative to the image centre.
TriangulationGrowthResult retriangulateTracksFrame(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<int, MetashapeFrameCalibration>& calibrations,
    const TriangulationGrowthConfig& config);

}  // namespace kestrivan::algorithms::sfm
