#pragma once

// The external pose set document ("quendril.external.pose.set", version 1):
// initial camera poses that came from outside the program.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/external_pose_set.h"

namespace kestrivan::format {

// The document text; the pose numbers with six significant digits, as a
// default output stream writes them. Never fails.
std::string writeExternalPoseSetXml(const domain::ExternalPoseSet& poseSet);

// The set, or nothing when the root is not a version 1 pose set with a role.
// Malformed poses are skipped or take defaults; they never fail the document.
std::optional<domain::ExternalPoseSet> readExternalPoseSetXml(std::string_view text);

}  // namespace kestrivan::format
