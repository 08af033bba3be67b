#pragma once

// The working state that the steps of one rig bundle adjustment share, and
// the steps themselves. Private to the rig adjustment's sources.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algorithms/sfm/rig_bundle_adjustment.h"

namespace kestrivan::algorithms::sfm::rig_ba {

using RigKey = std::pair<std::int32_t, std::int32_t>;  // (rig id, capture or role id)

struct RigAssignment {
    std::int32_t rig_id = 0;
    std::int32_t capture_id = 0;
    std::int32_t role_id = 0;
};

struct RigBaWork {
    RigBaWork(const RigModel& rig_model_in,
              const std::vector<RigCalibrationState>& rig_states_in,
              const std::vector<RegisteredCamera>& cameras_in,
              const std::vector<TriangulatedPoint>& points_in,
              const std::vector<FeatureTrack>& tracks_in,
              const KeypointMap& keypoints_in,
              const RigBaKeypointEvidence& evidence_in,
              const SfmCalibrationState& calibrations_in,
              std::int32_t seed_image_a_in,
              std::int32_t seed_image_b_in,
              const RigBundleAdjustmentConfig& config_in,
              RigBundleAdjustmentReport& report_in)
        : rig_model(rig_model_in),
          rig_states(rig_states_in),
          cameras(cameras_in),
          points(points_in),
          tracks(tracks_in),
          keypoints(keypoints_in),
          evidence(evidence_in),
          calibrations(calibrations_in),
          seed_image_a(seed_image_a_in),
          seed_image_b(seed_image_b_in),
          config(config_in),
          report(report_in) {}

    // Inputs.
    const RigModel& rig_model;
    const std::vector<RigCalibrationState>& rig_states;
    const std::vector<RegisteredCamera>& cameras;
    const std::vector<TriangulatedPoint>& points;
    const std::vector<FeatureTrack>& tracks;
    const KeypointMap& keypoints;
    const RigBaKeypointEvidence& evidence;
    const SfmCalibrationState& calibrations;
    std::int32_t seed_image_a = 0;
    std::int32_t seed_image_b = 0;
    const RigBundleAdjustmentConfig& config;
    RigBundleAdjustmentReport& report;

    // Indices.
    std::unordered_map<std::int32_t, const RegisteredCamera*> camera_by_image;
    std::unordered_set<std::int32_t> variable_images;
    std::map<std::int32_t, const SfmCalibrationGroup*> group_index;
    std::map<std::int32_t, RigAssignment> rig_assignment_by_image;
    std::map<RigKey, const RigCapture*> active_captures;

    // Scope.
    std::unordered_set<std::int32_t> selected_track_ids;

    // Problem and its lookups.
    ba::BaProblem problem;
    std::map<std::int32_t, ba::ParameterBlockId> calibration_blocks;
    std::map<RigKey, ba::ParameterBlockId> role_block_by_key;
    std::map<RigKey, ba::ParameterBlockId> capture_block_by_key;
    std::map<std::int32_t, ba::ParameterBlockId> independent_camera_blocks;
    std::map<std::int32_t, ba::ParameterBlockId> world_block_by_image;
    ba::ParameterBlockId gauge_first = -1;
    ba::ParameterBlockId gauge_second = -1;
    std::unordered_map<std::int32_t, const FeatureTrack*> track_by_id;
    std::map<std::int32_t, ba::ParameterBlockId> point_block_by_track;
    std::unordered_map<std::int32_t, std::int32_t> residual_count_by_track;
    std::unordered_map<std::int32_t, std::unordered_set<std::int32_t>> residual_images_by_track;
    ba::BaSolveResult summary;
};

// The state that a successful adjustment commits.
struct RigBaNewState {
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    SfmCalibrationState calibrations;
    std::vector<RigCalibrationState> rig_states;
};

// Each returns an empty text or the result code that ends the adjustment.
std::string assignRigMembership(RigBaWork& work);
std::string scopeRigBaTracks(RigBaWork& work);
std::string assembleAndSolveRigBaProblem(RigBaWork& work);
std::string acceptRigBaSolution(RigBaWork& work, RigBaNewState& out);

// The solved values of a block; a block that no factor uses keeps its value.
const std::vector<double>& solvedBlockValues(const RigBaWork& work, ba::ParameterBlockId block);

// 2^31: observations with an image index at or above it name no camera.
inline constexpr std::uint64_t kRigBaImageIndexLimit = 2147483648ULL;

}  // namespace kestrivan::algorithms::sfm::rig_ba
