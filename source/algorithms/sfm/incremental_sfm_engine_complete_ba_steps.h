#pragma once

// The shared working record of one complete bundle adjustment and the steps
// that the assembly, the control selection, the held-out validation and the
// solve split between their files. Internal to the complete adjustment.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba_control_track_selector.h"
#include "algorithms/sfm/held_out_acceptance.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_ba.h"
#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/staged_ba.h"

namespace kestrivan::algorithms::sfm::complete_ba {

using Clock = std::chrono::steady_clock;

struct Transaction {
    std::vector<RegisteredCamera>* cameras = nullptr;
    std::vector<TriangulatedPoint>* points = nullptr;
    SfmCalibrationState* calibration_state = nullptr;
    const KeypointMap* source_keypoints = nullptr;
    const IncrementalFinalBaConfig* config = nullptr;
    const std::unordered_set<std::int32_t>* stale_track_ids = nullptr;
    bool use_retained_points = false;
    IncrementalTrackLifecyclePolicy lifecycle;
    CompleteBaTrigger trigger = CompleteBaTrigger::Final;
    Clock::time_point start;
    IncrementalFinalBaReport report;

    // The problem: the BA tracks (and their ids in track order), the working
    // calibrations and the staged configuration of the full solve.
    StagedBaInput input;
    std::vector<std::int32_t> ba_track_ids;
    std::unordered_set<std::int32_t> ba_track_id_set;
    SfmCalibrationState effective;
    std::vector<std::int32_t> used_group_ids;  // ascending
    StagedBaConfig staged;

    // Held-out validation.
    BaObservationPartition partition;
    std::unordered_set<std::int32_t> training_passive_track_ids;
};

const char* triggerName(const Transaction& tx);
double millisecondsSince(Clock::time_point start);

// Ends the transaction as rolled back with `reason`: stores the elapsed
// time, writes the RESULT line; the caller returns the report.
IncrementalFinalBaReport rollBack(Transaction& tx, const std::string& reason);

// Control selection (full domain, and the training domain when held-out
// validation is on). False when the transaction has been rolled back.
bool selectControlTracks(Transaction& tx);

// The held-out partition; false when rolled back for too few held-out tracks.
bool partitionHeldOutTracks(Transaction& tx);

// The held-out gate and candidate choice. The staged configuration of the
// full solve, or nothing when the transaction has been rolled back.
std::optional<StagedBaConfig> chooseHeldOutConfiguration(Transaction& tx);

// The full solve, passive re-triangulation, gates and the commit.
IncrementalFinalBaReport solveGateAndCommit(Transaction& tx, const StagedBaConfig& staged);

// Control images of the registered cameras, in camera order, from the BA
// input's groups, ownership and keypoint lookups.
std::vector<BaControlImage> buildCompleteBaControlImages(const StagedBaInput& input,
                                                         const KeypointMap& source_keypoints);

// ---------------------------------------------------------------------------
// State checks shared by the gates and the held-out candidates.

std::vector<std::int32_t> sortedGroupIds(const std::vector<FrameCalibrationGroup>& groups);
// Positive image size and 13 finite parameters in every group.
bool allFrameCalibrationGroupsValid(const std::vector<FrameCalibrationGroup>& groups);
// A solve whose ids, finiteness and groups match the reference input.
bool isStructurallyValidCandidate(const StagedBaResult& candidate, const StagedBaInput& reference);
// Each registered camera's owning group calibration as stored (principal
// point from the image corner).
std::unordered_map<int, MetashapeFrameCalibration> groupCalibrationsByImage(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<FrameCalibrationGroup>& groups,
    const std::unordered_map<int, int>& group_by_image);

}  // namespace kestrivan::algorithms::sfm::complete_ba
