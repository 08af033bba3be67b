#pragma once

// Placing the missing cameras of a rig capture once one of its cameras is
// registered: the accepted camera and its role extrinsics give the pose of
// the capture's rig frame, and the other roles' extrinsics place the rest.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/rig_calibration.h"
#include "algorithms/sfm/rig_model.h"

namespace kestrivan::algorithms::sfm {

struct RigCaptureCompletionProposal {
    // True only when at least one camera was synthesized.
    bool valid = false;
    // Its meaning belongs to the engine; never set here.
    bool engine_flag = false;
    std::int32_t rig_id = -1;
    std::int32_t capture_id = -1;
    std::int32_t source_image_id = -1;
    std::int32_t source_role_id = -1;
    // Members already registered (the accepted image included) and not.
    std::int32_t existing = 0;
    std::int32_t missing = 0;
    std::int32_t synthesized = 0;
    // Ascending by role id, then image id.
    std::vector<RegisteredCamera> synthesized_cameras;
    std::vector<std::int32_t> existing_image_ids;
    // Missing members that the caller did not allow now.
    std::vector<std::int32_t> deferred_image_ids;
    // Why the proposal is what it is: "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE"
    // when valid, otherwise the first reason that stopped it.
    std::string reason;
};

// An empty `allowed_mate_image_ids` allows every image. Unusable inputs give
// a reason; only broken invariants (an invalid or repeated camera, a
// non-finite synthesized pose) raise.
RigCaptureCompletionProposal proposeRigCaptureCompletion(const RigModel& model,
                                                         const std::vector<RigCalibrationState>& states,
                                                         std::int32_t accepted_image_id,
                                                         const std::vector<RegisteredCamera>& cameras,
                                                         const std::vector<std::int32_t>& allowed_mate_image_ids);

}  // namespace kestrivan::algorithms::sfm
