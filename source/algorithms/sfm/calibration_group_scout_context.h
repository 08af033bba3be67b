#pragma once

// The working state of one run of the equidistant calibration scout, shared
// by its stages: the caller's read-only inputs, the candidate grid, and the
// per-candidate slots that the parallel trials fill. Every trial writes only
// the slots of its own candidate index; the caller sizes them before any
// trial starts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_records.h"

namespace kestrivan::algorithms::sfm {

struct CalibrationScoutContext {
    // Caller inputs.
    const std::vector<std::int32_t>* sorted_image_ids = nullptr;
    const std::vector<FeatureTrack>* tracks = nullptr;
    const CovisibilityReport* covisibility = nullptr;
    // The list the baseline seed received (empty without a forced seed).
    const std::vector<PairwiseMatches>* pairwise_matches = nullptr;
    const std::vector<PairwiseMatches>* caller_pairwise_matches = nullptr;
    const KeypointMap* keypoints = nullptr;
    const std::unordered_map<std::int32_t, PinholeIntrinsics>* pinhole_by_image = nullptr;
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* metashape_by_image = nullptr;
    const SfmCalibrationState* calibration_state = nullptr;
    const std::vector<std::pair<std::size_t, std::size_t>>* image_sizes = nullptr;
    const EquidistantCalibrationScoutConfig* config = nullptr;
    std::size_t diagnostic_independent_pnp_probe_cap = 0;

    // Derived before the trials.
    std::vector<std::int32_t> geometry_image_ids;  // distinct, ascending
    std::set<std::int32_t> scalable_group_ids;
    std::int32_t scouted_group_id = -1;
    CalibrationScoutSeed baseline_seed;
    std::vector<std::int32_t> strongest_cycle_third_images;
    std::vector<EquidistantCalibrationCandidate> trials;  // the candidate grid
    // The scout's own copy of the nested keypoint table, read by the trials.
    KeypointMap trial_keypoints;

    // Per-candidate slots.
    EquidistantCalibrationScoutResult* result = nullptr;
    std::vector<CalibrationScoutSeed> trial_seeds;
    std::vector<std::optional<EquidistantCalibrationCandidateState>> candidate_states;
};

}  // namespace kestrivan::algorithms::sfm
