#pragma once

// What structure from motion knows of each rig while it registers cameras:
// whether the rig is activated and how its role cameras sit in the frame of
// its reference camera (the role extrinsics), estimated from the captures
// whose cameras are all registered when the rig definition does not fix them.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/rig_model.h"

namespace kestrivan::algorithms::sfm {

enum class RigActivationEvaluation : std::int32_t {
    OrdinaryGrowth = 0,
    // The engine's pass when growth has come to a standstill: one complete
    // capture is enough.
    ProgressFixedPointFallback = 1,
};

enum class RigActivationSource : std::uint32_t {
    WaitingForCompleteCaptures = 0,  // not activated
    FixedKnown = 1,                  // every non-reference role has fixed extrinsics
    RobustAlignedCapturePose = 2,    // enough complete captures
    ProgressFixedPointFallback = 3,  // the fallback pass, with at least one complete capture
    AllAssignedImagesAligned = 4,    // every assigned image of the rig is registered
};

// "waiting_for_complete_captures", "fixed_known", ...; "invalid" for any
// other value.
const char* rigActivationSourceName(RigActivationSource source) noexcept;

struct RigRoleExtrinsics {
    std::int32_t role_id = 0;
    // The role camera's pose in the reference camera's frame.
    std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // Its meaning belongs to later stages of the engine; always written false
    // here and never read.
    bool engine_flag = false;
    // The estimate's statistics; the start values mean "not estimated".
    std::int32_t observations = 0;
    std::int32_t inliers = 0;
    std::int32_t medoid_capture_id = -1;
    double rotation_median_deg = -1.0;
    double rotation_threshold_deg = -1.0;
    double center_median = -1.0;
    double center_threshold = -1.0;
    std::vector<std::int32_t> rejected_capture_ids;  // ascending
};

struct RigCalibrationState {
    std::int32_t rig_id = 0;
    bool activated = false;
    RigActivationSource activation_source = RigActivationSource::WaitingForCompleteCaptures;
    // Captures with one image per role, registered or not.
    std::int32_t available_complete_captures = 0;
    std::int32_t required_complete_captures = 0;
    // Available complete captures whose images are all registered.
    std::int32_t complete_captures = 0;
    // Registered cameras given to the call that activated the rig; 0 while
    // not activated.
    std::int32_t activation_registered_cameras = 0;
    // Fingerprint of the complete captures.
    std::uint64_t evidence_hash = 0;
    std::vector<RigRoleExtrinsics> roles;  // one per role, ascending role id
};

struct RigExtrinsicsConsensus {
    bool valid = false;
    std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::uint64_t medoid_index = 0;
    std::vector<std::uint64_t> inlier_indices;  // ascending
    double rotation_median_deg = -1.0;
    double rotation_threshold_deg = -1.0;
    double center_median = -1.0;
    double center_threshold = -1.0;
};

// The middle value, or the mean of the two middle values of an even count.
// An empty list breaks the caller's invariant.
double median(std::vector<double> values);

// One pose from several observations of it: the medoid under the pairwise
// rotation and centre spread, thresholds from the medians and MADs of the
// distances to it, and the mean of the inliers. Not valid when fewer than
// `minimum_inliers` (1 to 3, at most the observation count) remain.
RigExtrinsicsConsensus robustExtrinsicsConsensus(const std::vector<std::array<double, 7>>& observations,
                                                 std::uint64_t minimum_inliers);

// The registered cameras by image id. Every camera needs a non-negative image
// id of its own and a finite pose; a broken one is a runtime check failure.
std::unordered_map<std::int32_t, const RegisteredCamera*> registeredCamerasByImage(
    const std::vector<RegisteredCamera>& cameras);

// A fresh state per rig of the model, ascending by rig id. Activation is
// sticky: an activated previous state keeps its source and role extrinsics.
// Writes one "[rig-model] activation_consensus" line per estimated role on
// standard output through the SfM log line.
std::vector<RigCalibrationState> updateRigCalibrationState(const RigModel& model,
                                                           const std::vector<RegisteredCamera>& cameras,
                                                           const std::vector<RigCalibrationState>& previous,
                                                           RigActivationEvaluation evaluation);

}  // namespace kestrivan::algorithms::sfm
