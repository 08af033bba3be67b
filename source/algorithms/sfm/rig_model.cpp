#include "algorithms/sfm/rig_model.h"

#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "algorithms/sfm/pose_algebra.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kExtrinsicsTolerance = 1e-6;

// +identity only: w = -1 is the same rotation but not the reference frame's
// own pose as written, and a NaN fails every comparison.
bool isIdentityPose(const std::array<double, 7>& pose) {
    const double deviations[7] = {pose[0] - 1.0, pose[1], pose[2], pose[3], pose[4], pose[5], pose[6]};
    for (const double deviation : deviations) {
        if (!(std::abs(deviation) <= kExtrinsicsTolerance)) {
            return false;
        }
    }
    return true;
}

bool isValidExtrinsics(const std::array<double, 7>& pose) {
    if (!finiteQuaternion({{pose[0], pose[1], pose[2], pose[3]}}) || !finiteVec3({{pose[4], pose[5], pose[6]}})) {
        return false;
    }
    const double norm = std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
    return std::abs(norm - 1.0) <= kExtrinsicsTolerance;
}

}  // namespace

std::uint64_t RigModel::rigImageCount() const {
    std::unordered_set<std::int32_t> images;
    for (const RigCapture& capture : captures) {
        for (const RigImageAssignment& assignment : capture.images) {
            images.insert(assignment.image_id);
        }
    }
    return images.size();
}

std::string validateRigModel(const RigModel& model,
                             std::int32_t image_count,
                             const std::vector<std::int32_t>& calibration_group_by_image) {
    if (model.rigs.empty() && model.captures.empty()) {
        return {};
    }
    if (image_count <= 0) {
        return "RIG_MODEL_REQUIRES_IMAGES";
    }
    if (static_cast<std::size_t>(image_count) != calibration_group_by_image.size()) {
        return "RIG_CALIBRATION_OWNERSHIP_SIZE_MISMATCH";
    }
    if (model.rigs.empty()) {
        return "RIG_CAPTURES_WITHOUT_DEFINITIONS";
    }

    // Role ids of every rig seen so far, for the captures' role checks.
    std::map<std::int32_t, std::set<std::int32_t>> roles_by_rig;
    for (const RigDefinition& rig : model.rigs) {
        if (rig.rig_id < 0) {
            return "INVALID_RIG_ID";
        }
        if (roles_by_rig.count(rig.rig_id) != 0) {
            return "DUPLICATE_RIG_ID";
        }
        if (rig.roles.size() < 2U) {
            return "RIG_REQUIRES_AT_LEAST_TWO_ROLES";
        }
        if (rig.activation_capture_threshold <= 0) {
            return "INVALID_RIG_ACTIVATION_CAPTURE_THRESHOLD";
        }
        std::set<std::int32_t>& role_ids = roles_by_rig[rig.rig_id];
        bool reference_found = false;
        for (const RigRoleDefinition& role : rig.roles) {
            if (role.role_id < 0) {
                return "INVALID_RIG_ROLE_ID";
            }
            if (!role_ids.insert(role.role_id).second) {
                return "DUPLICATE_RIG_ROLE_ID";
            }
            const bool is_reference = role.role_id == rig.reference_role_id;
            reference_found = reference_found || is_reference;
            if (is_reference && role.has_fixed_extrinsics && !isIdentityPose(role.fixed_extrinsics)) {
                return "RIG_REFERENCE_ROLE_MUST_BE_IDENTITY";
            }
            if (!is_reference && role.has_fixed_extrinsics && !isValidExtrinsics(role.fixed_extrinsics)) {
                return "INVALID_RIG_ROLE_EXTRINSICS";
            }
        }
        if (!reference_found) {
            return "RIG_REFERENCE_ROLE_NOT_FOUND";
        }
    }

    std::set<std::pair<std::int32_t, std::int32_t>> seen_captures;
    std::unordered_set<std::int32_t> seen_images;
    std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> group_by_rig_role;
    for (const RigCapture& capture : model.captures) {
        const auto rig_roles = roles_by_rig.find(capture.rig_id);
        if (rig_roles == roles_by_rig.end()) {
            return "RIG_CAPTURE_UNKNOWN_RIG";
        }
        if (capture.capture_id < 0) {
            return "INVALID_RIG_CAPTURE_ID";
        }
        if (!seen_captures.insert({capture.rig_id, capture.capture_id}).second) {
            return "DUPLICATE_RIG_CAPTURE_ID";
        }
        if (capture.images.empty()) {
            return "EMPTY_RIG_CAPTURE";
        }
        std::unordered_set<std::int32_t> capture_roles;
        for (const RigImageAssignment& assignment : capture.images) {
            if (assignment.image_id < 0 || assignment.image_id >= image_count) {
                return "RIG_IMAGE_ID_OUT_OF_RANGE";
            }
            if (!seen_images.insert(assignment.image_id).second) {
                return "IMAGE_ASSIGNED_TO_MULTIPLE_RIG_CAPTURES";
            }
            if (!capture_roles.insert(assignment.role_id).second) {
                return "DUPLICATE_ROLE_IN_RIG_CAPTURE";
            }
            if (rig_roles->second.count(assignment.role_id) == 0) {
                return "RIG_CAPTURE_UNKNOWN_ROLE";
            }
            const std::int32_t group = calibration_group_by_image[static_cast<std::size_t>(assignment.image_id)];
            if (group < 0) {
                return "RIG_IMAGE_CALIBRATION_GROUP_MISSING";
            }
            const auto [owner, inserted] = group_by_rig_role.emplace(
                std::pair<std::int32_t, std::int32_t>{capture.rig_id, assignment.role_id}, group);
            if (!inserted && owner->second != group) {
                return "RIG_ROLE_CALIBRATION_OWNERSHIP_MISMATCH";
            }
        }
    }
    return {};
}

void rassertSingleRigCalibrationGroupOwnership(
    const RigModel& model, const std::unordered_map<std::int32_t, std::int32_t>& calibration_group_by_image) {
    std::unordered_map<std::int32_t, std::int32_t> rig_by_group;
    for (const RigCapture& capture : model.captures) {
        for (const RigImageAssignment& assignment : capture.images) {
            const auto owner = calibration_group_by_image.find(assignment.image_id);
            RASSERT(owner != calibration_group_by_image.end(), assignment.image_id);
            const auto [existing, inserted] = rig_by_group.emplace(owner->second, capture.rig_id);
            RASSERT(inserted || existing->second == capture.rig_id, owner->second, existing->second, capture.rig_id);
        }
    }
}

}  // namespace kestrivan::algorithms::sfm
