#include "algorithms/sfm/rig_capture_completion.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "algorithms/sfm/pose_algebra.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

RigCaptureCompletionProposal proposeRigCaptureCompletion(const RigModel& model,
                                                         const std::vector<RigCalibrationState>& states,
                                                         std::int32_t accepted_image_id,
                                                         const std::vector<RegisteredCamera>& cameras,
                                                         const std::vector<std::int32_t>& allowed_mate_image_ids) {
    RigCaptureCompletionProposal proposal;
    proposal.source_image_id = accepted_image_id;
    if (accepted_image_id < 0) {
        proposal.reason = "INVALID_ACCEPTED_IMAGE_ID";
        return proposal;
    }

    const std::unordered_map<std::int32_t, const RegisteredCamera*> camera_by_image =
        registeredCamerasByImage(cameras);
    const auto accepted_camera = camera_by_image.find(accepted_image_id);
    if (accepted_camera == camera_by_image.end()) {
        proposal.reason = "ACCEPTED_IMAGE_NOT_REGISTERED";
        return proposal;
    }

    const RigCapture* capture = nullptr;
    for (const RigCapture& candidate : model.captures) {
        const auto assignment = std::find_if(
            candidate.images.begin(), candidate.images.end(),
            [accepted_image_id](const RigImageAssignment& image) { return image.image_id == accepted_image_id; });
        if (assignment != candidate.images.end()) {
            capture = &candidate;
            proposal.source_role_id = assignment->role_id;
            break;
        }
    }
    if (capture == nullptr) {
        proposal.reason = "IMAGE_NOT_ASSIGNED_TO_RIG_CAPTURE";
        return proposal;
    }
    proposal.rig_id = capture->rig_id;
    proposal.capture_id = capture->capture_id;

    const auto state = std::find_if(states.begin(), states.end(),
                                    [capture](const RigCalibrationState& s) { return s.rig_id == capture->rig_id; });
    if (state == states.end() || !state->activated) {
        proposal.reason = "RIG_NOT_ACTIVE";
        return proposal;
    }
    const auto roleEntry = [&state](std::int32_t role_id) {
        return std::find_if(state->roles.begin(), state->roles.end(),
                            [role_id](const RigRoleExtrinsics& role) { return role.role_id == role_id; });
    };
    const auto accepted_role = roleEntry(proposal.source_role_id);
    if (accepted_role == state->roles.end()) {
        proposal.reason = "MISSING_ACCEPTED_ROLE_EXTRINSICS";
        return proposal;
    }

    // The capture's reference-camera frame as the accepted camera sees it.
    const std::array<double, 7> rig_pose = composePoseWithInverse(accepted_camera->second->pose, accepted_role->pose);

    const std::unordered_set<std::int32_t> allowed(allowed_mate_image_ids.begin(), allowed_mate_image_ids.end());
    std::vector<RigImageAssignment> members = capture->images;
    std::sort(members.begin(), members.end(), [](const RigImageAssignment& a, const RigImageAssignment& b) {
        return a.role_id != b.role_id ? a.role_id < b.role_id : a.image_id < b.image_id;
    });
    for (const RigImageAssignment& member : members) {
        if (camera_by_image.count(member.image_id) != 0) {
            ++proposal.existing;
            proposal.existing_image_ids.push_back(member.image_id);
            continue;
        }
        ++proposal.missing;
        if (!allowed.empty() && allowed.count(member.image_id) == 0) {
            proposal.deferred_image_ids.push_back(member.image_id);
            continue;
        }
        const auto mate_role = roleEntry(member.role_id);
        if (mate_role == state->roles.end()) {
            // Half a capture is no proposal: the engine adds all allowed
            // members together or none.
            proposal.reason = "MISSING_MATE_ROLE_EXTRINSICS";
            proposal.synthesized_cameras.clear();
            return proposal;
        }
        RegisteredCamera synthesized;
        synthesized.image_id = member.image_id;
        synthesized.pose = composePose(rig_pose, mate_role->pose);
        RASSERT(finiteQuaternion({{ synthesized.pose[0], synthesized.pose[1], synthesized.pose[2],
                                    synthesized.pose[3]}}) &&
                    finiteVec3({{synthesized.pose[4], synthesized.pose[5], synthesized.pose[6]}}),
                member.image_id, member.role_id);
        proposal.synthesized_cameras.push_back(synthesized);
    }
    proposal.synthesized = static_cast<std::int32_t>(proposal.synthesized_cameras.size());
    if (proposal.synthesized == 0) {
        proposal.reason = proposal.missing > 0 ? "NO_ALLOWED_MATE_CAMERAS" : "CAPTURE_ALREADY_COMPLETE";
        return proposal;
    }
    proposal.valid = true;
    proposal.reason = "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE";
    return proposal;
}

}  // namespace kestrivan::algorithms::sfm
