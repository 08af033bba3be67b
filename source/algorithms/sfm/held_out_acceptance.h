#pragma once

// Judging a change of cameras and calibrations on tracks that its bundle
// adjustment never saw: a seeded partition sets some tracks aside, and after
// the adjustment those tracks are triangulated once with the state before
// and once with the state after. The state after must keep every valid
// held-out track and observation and reproject them better.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

struct BaObservationPartition {
    std::unordered_set<int> ba_track_ids;
    std::unordered_set<int> held_out_track_ids;
    std::uint64_t seed = 0;
    int stride = 4;
    std::uint64_t ordered_hash = 0;    // of (id, held out) in input order
    std::uint64_t canonical_hash = 0;  // the same in ascending id order
};

// Fiducial tracks always stay in the adjustment; any other track is held
// out exactly when mix(id ^ mix(seed)) % stride == stride - 1, mix the
// SplitMix64 finaliser, so the split depends on the ids only. Runtime checks:
// stride >= 2, ids fit in int, no id twice.
BaObservationPartition buildBaObservationPartition(const std::vector<FeatureTrack>& tracks,
                                                   std::uint64_t seed,
                                                   int stride);

struct HeldOutAcceptanceThresholds {
    double minimum_valid_tracks_ratio = 0.8;        // [0, 1]
    double minimum_valid_observations_ratio = 0.8;  // [0, 1]
    double maximum_behind_observations_ratio = 1.2; // >= 0
    double maximum_numerical_failures_ratio = 1.2;  // >= 0
    double maximum_median_reprojection_ratio = 0.9; // > 0
    double maximum_p95_reprojection_ratio = 1.1;    // > 0
};

struct HeldOutComparison {
    int common_valid_observations = 0;
    int baseline_valid_tracks = 0;
    int candidate_valid_tracks = 0;
    int baseline_valid_observations = 0;
    int candidate_valid_observations = 0;
    int baseline_behind_observations = 0;
    int candidate_behind_observations = 0;
    int baseline_numerical_failures = 0;
    int candidate_numerical_failures = 0;
    double baseline_median_px = -1.0;
    double candidate_median_px = -1.0;
    double baseline_p95_px = -1.0;
    double candidate_p95_px = -1.0;
};

struct HeldOutAcceptance {
    bool accepted = false;
    std::string reason;  // empty when accepted
};

// The first failing rule names the rejection: no common valid observation,
// fewer valid tracks, fewer valid observations, more behind-camera
// observations, more numerical failures, median not improved, p95 not
// improved. A NaN statistic never passes. Invalid thresholds fail a runtime
// check.
HeldOutAcceptance evaluateHeldOutAcceptance(const HeldOutComparison& comparison,
                                            const HeldOutAcceptanceThresholds& thresholds);

// The counts and error statistics of both states over the held-out tracks
// (statistics over the observations valid in both; -1 when there are none)
// and the verdict.
struct HeldOutEvaluation {
    HeldOutComparison comparison;
    bool accepted = false;
    std::string reason;
};

// Triangulates the partition's held-out tracks (ascending id) with each
// state's cameras and calibrations (principal point from the image corner,
// as calibration groups store it) and compares the reprojections. An
// observation whose camera, calibration or keypoint is missing in either
// state counts nowhere; a track a state could not triangulate counts its
// observations as that state's numerical failures.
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

}  // namespace kestrivan::algorithms::sfm
