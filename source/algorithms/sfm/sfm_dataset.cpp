#include "algorithms/sfm/sfm_dataset.h"

#include <cmath>
#include <cstdint>
#include <unordered_set>

namespace kestrivan::algorithms::sfm {
namespace {

bool groupValuesValid(const MetashapeFrameCalibration& c) {
    if (c.width <= 0 || c.height <= 0 || !(c.f > 0.0)) {
        return false;
    }
    // Unsigned, so negative projections fail as well.
    if (static_cast<std::uint32_t>(c.projection) > 2U) {
        return false;
    }
    const double values[] = {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
    for (const double value : values) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string validateSfmCalibrationState(const SfmCalibrationState& state, std::int32_t image_count) {
    if (image_count <= 0) {
        return "NO_SFM_IMAGES";
    }
    if (state.groups.empty()) {
        return "MISSING_SFM_CALIBRATION_GROUPS";
    }
    const auto count = static_cast<std::size_t>(image_count);
    if (state.group_by_image.size() != count) {
        return "SFM_CALIBRATION_OWNERSHIP_SIZE_MISMATCH";
    }
    if (state.image_extent_by_image.size() != count) {
        return "SFM_IMAGE_EXTENT_SIZE_MISMATCH";
    }
    std::unordered_map<std::int32_t, const SfmCalibrationGroup*> groupById;
    groupById.reserve(state.groups.size());
    for (const SfmCalibrationGroup& group : state.groups) {
        if (group.group_id < 0) {
            return "INVALID_SFM_CALIBRATION_GROUP_ID";
        }
        if (!groupValuesValid(group.calibration)) {
            return "INVALID_SFM_CALIBRATION_GROUP_VALUE";
        }
        if (!groupById.emplace(group.group_id, &group).second) {
            return "DUPLICATE_SFM_CALIBRATION_GROUP_ID";
        }
    }
    std::unordered_set<std::int32_t> usedGroups;
    for (std::int32_t image = 0; image < image_count; ++image) {
        const auto owner = state.group_by_image.find(image);
        if (owner == state.group_by_image.end()) {
            return "MISSING_SFM_IMAGE_CALIBRATION_OWNER";
        }
        const auto group = groupById.find(owner->second);
        if (group == groupById.end()) {
            return "UNKNOWN_SFM_IMAGE_CALIBRATION_GROUP";
        }
        const auto extent = state.image_extent_by_image.find(image);
        if (extent == state.image_extent_by_image.end() || extent->second.width <= 0 || extent->second.height <= 0) {
            return "MISSING_OR_INVALID_SFM_IMAGE_EXTENT";
        }
        const MetashapeFrameCalibration& calibration = group->second->calibration;
        if (extent->second.width != calibration.width || extent->second.height != calibration.height) {
            return "SFM_IMAGE_EXTENT_CALIBRATION_MISMATCH";
        }
        usedGroups.insert(owner->second);
    }
    if (usedGroups.size() != state.groups.size()) {
        return "UNOWNED_SFM_CALIBRATION_GROUP";
    }
    return std::string();
}

}  // namespace kestrivan::algorithms::sfm
