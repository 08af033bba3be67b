#include "algorithms/sfm/sfm_dataset.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "base/rassert/rassert.h"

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

// FNV-1a style fold over 64-bit values. The start value is the FNV offset
// basis cut to nineteen digits (1469598103934665603), kept because stored
// fingerprints use it.
class CanonicalFold {
public:
    void add(std::uint64_t value) { hash_ = (hash_ ^ value) * 0x100000001b3ULL; }
    void addSigned(std::int32_t value) { add(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))); }
    // The raw bit pattern: -0.0 and +0.0 differ, as the values do for a
    // solver that reads their sign.
    void addDouble(double value) { add(std::bit_cast<std::uint64_t>(value)); }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0x14650fb0739d0383ULL;
};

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

std::vector<std::int32_t> denseCalibrationOwnership(const SfmCalibrationState& state, std::int32_t image_count) {
    const std::string error = validateSfmCalibrationState(state, image_count);
    RASSERT(error.empty(), error, image_count, state.groups.size(), state.group_by_image.size());
    std::vector<std::int32_t> owners;
    owners.reserve(static_cast<std::size_t>(image_count));
    for (std::int32_t image = 0; image < image_count; ++image) {
        const auto owner = state.group_by_image.find(image);
        RASSERT(owner != state.group_by_image.end(), image);
        owners.push_back(owner->second);
    }
    return owners;
}

std::uint64_t sfmCalibrationStateCanonicalHash(const SfmCalibrationState& state, std::int32_t image_count) {
    const std::string error = validateSfmCalibrationState(state, image_count);
    RASSERT(error.empty(), error, image_count);
    // Group ids are unique in a valid state, so the order is total.
    std::vector<const SfmCalibrationGroup*> groups;
    groups.reserve(state.groups.size());
    for (const SfmCalibrationGroup& group : state.groups) {
        groups.push_back(&group);
    }
    std::sort(groups.begin(), groups.end(),
              [](const SfmCalibrationGroup* a, const SfmCalibrationGroup* b) { return a->group_id < b->group_id; });
    CanonicalFold fold;
    for (const SfmCalibrationGroup* group : groups) {
        const MetashapeFrameCalibration& c = group->calibration;
        fold.addSigned(group->group_id);
        fold.addSigned(static_cast<std::int32_t>(c.projection));
        fold.addSigned(c.width);
        fold.addSigned(c.height);
        for (const double value : {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4}) {
            fold.addDouble(value);
        }
    }
    for (std::int32_t image = 0; image < image_count; ++image) {
        const auto owner = state.group_by_image.find(image);
        const auto extent = state.image_extent_by_image.find(image);
        RASSERT(owner != state.group_by_image.end() && extent != state.image_extent_by_image.end(), image);
        fold.add(static_cast<std::uint64_t>(image));
        fold.addSigned(owner->second);
        fold.addSigned(extent->second.width);
        fold.addSigned(extent->second.height);
    }
    return fold.value();
}

}  // namespace kestrivan::algorithms::sfm
