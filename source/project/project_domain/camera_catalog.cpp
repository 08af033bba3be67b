#include "project/project_domain/camera_catalog.h"

#include <cmath>
#include <string>
#include <unordered_set>

#include "project/project_format/camera_model_names.h"

namespace kestrivan::domain {

namespace {

bool isClassicSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool groupLineageValid(const CameraGroup& group) {
    return !group.lineageId.empty() && !trimWhitespace(group.lineageBaseName).empty() && group.splitIndex != 0;
}

bool automaticGroupingConsistent(const CameraGroup& group) {
    if (group.automaticGroupingPolicyVersion == 0) {
        return group.automaticGroupingKey.empty() && group.automaticGroupingEvidence.empty();
    }
    if (group.automaticGroupingPolicyVersion == 2) {
        return !group.automaticGroupingKey.empty() && !group.automaticGroupingEvidence.empty();
    }
    return false;
}

bool groupValuesUsable(const CameraGroup& group) {
    const double values[] = {group.fx, group.fy, group.cx, group.cy, group.k1, group.k2, group.p1,
                             group.p2, group.k3, group.k4, group.p3, group.p4, group.b2};
    for (const double value : values) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    if (group.width == 0 || group.height == 0 || !(group.fx > 0.0) || !(group.fy > 0.0)) {
        return false;
    }
    if (group.detectedFisheyeRadiusPixels != 0) {
        const double halfDiagonal =
            std::ceil(std::hypot(static_cast<double>(group.width) * 0.5, static_cast<double>(group.height) * 0.5));
        if (static_cast<double>(group.detectedFisheyeRadiusPixels) > halfDiagonal) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isClassicSpace(text[first])) {
        ++first;
    }
    while (last > first && isClassicSpace(text[last - 1])) {
        --last;
    }
    return std::string(text.substr(first, last - first));
}

std::string validateCameraCatalog(const CameraCatalog& catalog) {
    if (catalog.formatVersion != 2 && catalog.formatVersion != 3) {
        return "CAMERA_CATALOG_FORMAT_VERSION_INVALID";
    }
    if (catalog.nextGroupOrdinal == 0) {
        return "CAMERA_CATALOG_NEXT_GROUP_ORDINAL_INVALID";
    }
    if (catalog.nextRigOrdinal == 0) {
        return "CAMERA_CATALOG_NEXT_RIG_ORDINAL_INVALID";
    }

    std::unordered_set<std::string_view> groupIds;
    groupIds.reserve(catalog.cameraGroups.size());
    for (const CameraGroup& group : catalog.cameraGroups) {
        if (group.id.empty()) {
            return "EMPTY_CAMERA_GROUP_ID";
        }
        if (trimWhitespace(group.name).empty()) {
            return "EMPTY_CAMERA_GROUP_NAME:" + group.id;
        }
        if (!groupLineageValid(group)) {
            return "CAMERA_GROUP_LINEAGE_INVALID:" + group.id;
        }
        if (!groupIds.insert(group.id).second) {
            return "DUPLICATE_CAMERA_GROUP_ID:" + group.id;
        }
        if (!format::isKnownCameraModelName(group.cameraModel)) {
            return "CAMERA_GROUP_MODEL_INVALID:" + group.id;
        }
        if (!automaticGroupingConsistent(group)) {
            return "CAMERA_GROUP_AUTOMATIC_GROUPING_INVALID:" + group.id;
        }
        if (!groupValuesUsable(group)) {
            return "CAMERA_GROUP_VALUES_INVALID:" + group.id;
        }
    }

    std::unordered_set<std::string_view> rigIds;
    rigIds.reserve(catalog.cameraRigs.size());
    std::size_t rigEntryCount = 0;
    for (const CameraRig& rig : catalog.cameraRigs) {
        rigEntryCount += rig.groupIds.size();
    }
    std::unordered_set<std::string_view> groupsInEarlierRigs;
    groupsInEarlierRigs.reserve(rigEntryCount);
    for (const CameraRig& rig : catalog.cameraRigs) {
        if (rig.id.empty()) {
            return "EMPTY_CAMERA_RIG_ID";
        }
        if (!rigIds.insert(rig.id).second) {
            return "DUPLICATE_CAMERA_RIG_ID:" + rig.id;
        }
        if (trimWhitespace(rig.name).empty()) {
            return "EMPTY_CAMERA_RIG_NAME:" + rig.id;
        }
        if (rig.groupIds.size() < 2) {
            return "EXPLICIT_CAMERA_RIG_REQUIRES_TWO_GROUPS:" + rig.id;
        }
        std::unordered_set<std::string_view> inThisRig;
        inThisRig.reserve(rig.groupIds.size());
        for (const std::string& groupId : rig.groupIds) {
            if (groupIds.find(groupId) == groupIds.end()) {
                return "CAMERA_RIG_GROUP_MISSING:" + rig.id + ":" + groupId;
            }
            if (!inThisRig.insert(groupId).second) {
                return "DUPLICATE_CAMERA_RIG_GROUP:" + rig.id + ":" + groupId;
            }
            if (groupsInEarlierRigs.find(groupId) != groupsInEarlierRigs.end()) {
                return "CAMERA_GROUP_ASSIGNED_TO_MULTIPLE_RIGS:" + groupId;
            }
        }
        groupsInEarlierRigs.insert(inThisRig.begin(), inThisRig.end());
    }

    std::unordered_set<std::string_view> imageIds;
    imageIds.reserve(catalog.imageAssignments.size());
    std::unordered_set<std::uint32_t> imageOrdinals;
    imageOrdinals.reserve(catalog.imageAssignments.size());
    for (const ImageCamera& assignment : catalog.imageAssignments) {
        if (assignment.imageId.empty()) {
            return "EMPTY_CAMERA_ASSIGNMENT_IMAGE_ID";
        }
        if (!imageIds.insert(assignment.imageId).second) {
            return "DUPLICATE_CAMERA_ASSIGNMENT:" + assignment.imageId;
        }
        if (!imageOrdinals.insert(assignment.imageOrdinal).second) {
            return "DUPLICATE_CAMERA_ASSIGNMENT_ORDINAL:" + std::to_string(assignment.imageOrdinal);
        }
        if (groupIds.find(assignment.cameraGroupId) == groupIds.end()) {
            return "ASSIGNMENT_GROUP_MISSING:" + assignment.cameraGroupId;
        }
    }
    return std::string();
}

}  // namespace kestrivan::domain
