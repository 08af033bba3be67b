#pragma once

// Camera rigs: cameras fixed to one another that take their images together.
// The model says which images one rig took together (a capture) and by which
// of its cameras (a role). Image ids are dense image indices. Every pose here
// is seven doubles in the convention of pose_algebra.h.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrivan::algorithms::sfm {

struct RigRoleDefinition {
    std::int32_t role_id = 0;
    std::string source_key;
    // This role camera's pose in the reference camera's frame; used unchanged
    // when `has_fixed_extrinsics` is set, never estimated then.
    std::array<double, 7> fixed_extrinsics{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    bool has_fixed_extrinsics = false;
};

struct RigDefinition {
    std::int32_t rig_id = 0;
    std::string source_key;
    // The role whose camera defines the rig frame.
    std::int32_t reference_role_id = 0;
    // Complete captures at which ordinary growth activates the rig.
    std::int32_t activation_capture_threshold = 1;
    std::vector<RigRoleDefinition> roles;
};

struct RigImageAssignment {
    std::int32_t image_id = 0;
    std::int32_t role_id = 0;
};

// Complete when it holds one image for every role of its rig.
struct RigCapture {
    std::int32_t rig_id = 0;
    std::int32_t capture_id = 0;
    std::string source_key;
    std::vector<RigImageAssignment> images;
};

struct RigModel {
    std::vector<RigDefinition> rigs;
    std::vector<RigCapture> captures;
    // Kept for the model's builder; nothing here reads it.
    std::vector<std::pair<std::string, std::string>> source_key_pairs;

    // Distinct image ids over all captures.
    std::uint64_t rigImageCount() const;
};

// The empty text when the model is valid, else the code of the first failing
// check. `calibration_group_by_image` holds one group id per image, negative
// for an image without a group. An empty model is valid whatever the rest.
std::string validateRigModel(const RigModel& model,
                             std::int32_t image_count,
                             const std::vector<std::int32_t>& calibration_group_by_image);

// A calibration group never holds images of two different rigs (roles of one
// rig may share a group), and every capture image has a group. Breaking
// either is a broken invariant of the caller.
void rassertSingleRigCalibrationGroupOwnership(
    const RigModel& model, const std::unordered_map<std::int32_t, std::int32_t>& calibration_group_by_image);

}  // namespace kestrivan::algorithms::sfm
