#pragma once

// The intermediate stable observation consensus: after an accepted complete
// bundle adjustment in the middle of the run, the final tie-point filter
// runs on a copy of the reconstruction with a fixed intermediate setting and
// only its consensus positions are copied back. No point or observation
// leaves the engine state; the tracks the filter calls dormant join the
// stale set.

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/final_tie_point_filter.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

// The filter as the consensus calls it: cameras, points, the track view,
// keypoints and each registered image's group calibration (principal point
// from the image corner). Its configuration is the intermediate one: 2
// degrees, 8 px, 8 refinement iterations, 10 pair seeds, seed 2391, one
// worker.
using IntermediateConsensusFilter = std::function<EngineFinalTiePointFilterOutcome(
    const std::vector<RegisteredCamera>&,
    const std::vector<TriangulatedPoint>&,
    const std::vector<FeatureTrack>&,
    const KeypointMap&,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>&)>;

struct IntermediateStableConsensusResult {
    // The filter's counters and its four track id lists, unchanged: the
    // first are the retained tracks, the second the dormant ones.
    IncrementalFinalTiePointFilterCounters filter;
    std::size_t xyz_replaced = 0;
};

// Runtime checks: null points or stale set, repeated consensus track ids,
// a consensus point whose track has no engine point.
IntermediateStableConsensusResult applyIntermediateStableConsensus(
    const std::string& trigger,
    const std::vector<RegisteredCamera>& registered_cams,
    std::vector<TriangulatedPoint>* points,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const CameraInsertionCalibrationState& insertion_calibrations,
    std::unordered_set<std::int32_t>* stale_track_ids,
    const IntermediateConsensusFilter& filter);

// The same with the final tie-point filter in its intermediate setting.
IntermediateStableConsensusResult applyIntermediateStableConsensus(
    const std::string& trigger,
    const std::vector<RegisteredCamera>& registered_cams,
    std::vector<TriangulatedPoint>* points,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const CameraInsertionCalibrationState& insertion_calibrations,
    std::unordered_set<std::int32_t>* stale_track_ids);

// The filter's report in the form the engine keeps it.
IncrementalFinalTiePointFilterCounters finalTiePointFilterCounters(const FinalTiePointFilterReport& report);

// Each registered image's group calibration as stored (principal point from
// the image corner). A camera without an owner or group is a runtime check.
std::unordered_map<std::int32_t, MetashapeFrameCalibration> groupFrameCalibrationsByImage(
    const std::vector<RegisteredCamera>& registered_cams,
    const CameraInsertionCalibrationState& insertion_calibrations);

}  // namespace kestrivan::algorithms::sfm
