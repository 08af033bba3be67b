#include "algorithms/sfm/sfm_dataset.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/rig_model.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/weighted_evidence.h"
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

// The group's calibration with the principal point moved from the top-left
// corner to an offset from the image centre.
MetashapeFrameCalibration centredCalibration(const MetashapeFrameCalibration& group) {
    MetashapeFrameCalibration centred = group;
    centred.cx = group.cx - static_cast<double>(group.width) * 0.5;
    centred.cy = group.cy - static_cast<double>(group.height) * 0.5;
    return centred;
}

bool pinholeValuesValid(const PinholeIntrinsics& p) {
    return p.f > 0.0 && std::isfinite(p.f) && std::isfinite(p.cx) && std::isfinite(p.cy) && std::isfinite(p.k1) &&
           std::isfinite(p.k2);
}

// Exact comparison: -0.0 equals 0.0, a NaN equals nothing.
bool samePinhole(const PinholeIntrinsics& p, const MetashapeFrameCalibration& c) {
    return p.f == c.f && p.cx == c.cx && p.cy == c.cy && p.k1 == c.k1 && p.k2 == c.k2;
}

bool samePinhole(const PinholeIntrinsics& a, const PinholeIntrinsics& b) {
    return a.f == b.f && a.cx == b.cx && a.cy == b.cy && a.k1 == b.k1 && a.k2 == b.k2;
}

// What a pinhole-only run cannot represent: a fisheye or any term beyond
// f, cx, cy, k1, k2.
bool pinholeRepresentable(const MetashapeFrameCalibration& c) {
    return c.projection == CentralCameraProjection::Frame && c.b1 == 0.0 && c.b2 == 0.0 && c.k3 == 0.0 &&
           c.k4 == 0.0 && c.p1 == 0.0 && c.p2 == 0.0 && c.p3 == 0.0 && c.p4 == 0.0;
}

constexpr const char* kFrameCalibrationGroupMismatch = "SFM_FRAME_CALIBRATION_GROUP_MISMATCH";

void logAdmissionMismatch(std::int32_t image,
                          std::int32_t group_id,
                          const char* field,
                          double canonical,
                          double expected,
                          double actual) {
    std::ostringstream text;
    text.precision(17);
    text << "[sfm-dataset] stage=calibration_admission"
         << " reason=" << kFrameCalibrationGroupMismatch << " image=" << image << " group=" << group_id
         << " field=" << field << " representation=metashape_centered policy=exact_forward"
         << " canonical=" << canonical << " expected=" << expected << " actual=" << actual
         << " abs_delta=" << std::abs(actual - expected)
         << " actual_finite=" << (std::abs(actual) <= std::numeric_limits<double>::max() ? 1 : 0) << '\n';
    SfmLogLine(std::cerr) << text.str();
}

// The frame entry must be the exact centred form of the group calibration.
// False, after one line naming the first differing field, when it is not.
bool admitFrameCalibration(std::int32_t image,
                           std::int32_t group_id,
                           const MetashapeFrameCalibration& group,
                           const MetashapeFrameCalibration& actual) {
    const struct {
        const char* field;
        double value;
        double actual;
    } discrete[] = {
        {"projection", static_cast<double>(static_cast<std::int32_t>(group.projection)),
         static_cast<double>(static_cast<std::int32_t>(actual.projection))},
        {"width", static_cast<double>(group.width), static_cast<double>(actual.width)},
        {"height", static_cast<double>(group.height), static_cast<double>(actual.height)},
    };
    for (const auto& item : discrete) {
        if (item.actual != item.value) {
            logAdmissionMismatch(image, group_id, item.field, item.value, item.value, item.actual);
            return false;
        }
    }
    const MetashapeFrameCalibration expected = centredCalibration(group);
    const struct {
        const char* field;
        double canonical;
        double expected;
        double actual;
    } values[] = {
        {"f", group.f, expected.f, actual.f},     {"cx", group.cx, expected.cx, actual.cx},
        {"cy", group.cy, expected.cy, actual.cy}, {"b1", group.b1, expected.b1, actual.b1},
        {"b2", group.b2, expected.b2, actual.b2}, {"k1", group.k1, expected.k1, actual.k1},
        {"k2", group.k2, expected.k2, actual.k2}, {"k3", group.k3, expected.k3, actual.k3},
        {"k4", group.k4, expected.k4, actual.k4}, {"p1", group.p1, expected.p1, actual.p1},
        {"p2", group.p2, expected.p2, actual.p2}, {"p3", group.p3, expected.p3, actual.p3},
        {"p4", group.p4, expected.p4, actual.p4},
    };
    for (const auto& item : values) {
        if (!std::isfinite(item.actual) || item.actual != item.expected) {
            logAdmissionMismatch(image, group_id, item.field, item.canonical, item.expected, item.actual);
            return false;
        }
    }
    return true;
}

// The calibration group that owns an image, or the failure code when the
// image has no owner or its owner names no known group.
struct ImageOwner {
    std::int32_t group_id = 0;
    const SfmCalibrationGroup* group = nullptr;
    const char* error = nullptr;
};

ImageOwner imageOwner(const SfmCalibrationState& state,
                      const std::unordered_map<std::int32_t, const SfmCalibrationGroup*>& groupById,
                      std::int32_t image) {
    ImageOwner result;
    const auto owner = state.group_by_image.find(image);
    if (owner == state.group_by_image.end()) {
        result.error = "MISSING_SFM_IMAGE_CALIBRATION_OWNER";
        return result;
    }
    result.group_id = owner->second;
    const auto group = groupById.find(owner->second);
    if (group == groupById.end()) {
        result.error = "UNKNOWN_SFM_IMAGE_CALIBRATION_GROUP";
        return result;
    }
    result.group = group->second;
    return result;
}

std::string validateDatasetImages(const SfmDataset& dataset) {
    const SfmCalibrationState& state = *dataset.calibration_state;
    std::unordered_map<std::int32_t, const SfmCalibrationGroup*> groupById;
    groupById.reserve(state.groups.size());
    for (const SfmCalibrationGroup& group : state.groups) {
        groupById.emplace(group.group_id, &group);
    }
    const auto& pinholes = *dataset.pinhole_calibrations;
    const auto& frames = *dataset.frame_calibrations;
    for (std::int32_t image = 0; image < dataset.image_count; ++image) {
        const auto pinhole = pinholes.find(image);
        if (pinhole == pinholes.end() || !pinholeValuesValid(pinhole->second)) {
            return "MISSING_OR_INVALID_SFM_PINHOLE_CALIBRATION";
        }
        const ImageOwner owner = imageOwner(state, groupById, image);
        if (owner.group == nullptr) {
            return owner.error;
        }
        const MetashapeFrameCalibration& calibration = owner.group->calibration;
        if (!samePinhole(pinhole->second, calibration)) {
            return "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH";
        }
        if (frames.empty()) {
            if (!pinholeRepresentable(calibration)) {
                return "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH";
            }
            continue;
        }
        const auto frame = frames.find(image);
        if (frame == frames.end()) {
            return "MISSING_SFM_FRAME_CALIBRATION";
        }
        if (!admitFrameCalibration(image, owner.group_id, calibration, frame->second)) {
            return kFrameCalibrationGroupMismatch;
        }
    }
    return std::string();
}

std::string validateDatasetTracks(const std::vector<FeatureTrack>& tracks, std::int32_t image_count) {
    const auto imageLimit = static_cast<std::uint64_t>(image_count);
    for (const FeatureTrack& track : tracks) {
        if (!validCorrespondenceEvidence(track.evidence)) {
            return "SFM_TRACK_EVIDENCE_INVALID";
        }
        // A marker corner is 0..3; higher indices name the centre or coded
        // points, which must say so.
        if (track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry &&
            (track.fiducial_family.empty() ||
             (!track.fiducial_center && !track.fiducial_code_point && track.fiducial_point_index > 3))) {
            return "SFM_FIDUCIAL_TRACK_IDENTITY_INVALID";
        }
        for (const FeatureTrackObservation& observation : track.observations) {
            if (observation.image_index >= imageLimit) {
                return "SFM_TRACK_IMAGE_OUT_OF_RANGE";
            }
        }
    }
    return std::string();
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
        const ImageOwner owner = imageOwner(state, groupById, image);
        if (owner.group == nullptr) {
            return owner.error;
        }
        const auto extent = state.image_extent_by_image.find(image);
        if (extent == state.image_extent_by_image.end() || extent->second.width <= 0 || extent->second.height <= 0) {
            return "MISSING_OR_INVALID_SFM_IMAGE_EXTENT";
        }
        const MetashapeFrameCalibration& calibration = owner.group->calibration;
        if (extent->second.width != calibration.width || extent->second.height != calibration.height) {
            return "SFM_IMAGE_EXTENT_CALIBRATION_MISMATCH";
        }
        usedGroups.insert(owner.group_id);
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

SfmProjectionAdapters buildSfmProjectionAdapters(const SfmCalibrationState& state,
                                                 std::int32_t image_count,
                                                 bool include_frame_calibrations) {
    const std::string error = validateSfmCalibrationState(state, image_count);
    RASSERT(error.empty(), error, image_count, state.groups.size());
    std::unordered_map<std::int32_t, const SfmCalibrationGroup*> groupById;
    groupById.reserve(state.groups.size());
    for (const SfmCalibrationGroup& group : state.groups) {
        const auto inserted = groupById.emplace(group.group_id, &group);
        RASSERT(inserted.second, group.group_id, state.groups.size());
    }
    SfmProjectionAdapters result;
    result.pinhole_by_image.reserve(static_cast<std::size_t>(image_count));
    if (include_frame_calibrations) {
        result.metashape_by_image.reserve(static_cast<std::size_t>(image_count));
    }
    for (std::int32_t image = 0; image < image_count; ++image) {
        const auto owner = state.group_by_image.find(image);
        RASSERT(owner != state.group_by_image.end(), image, image_count, state.group_by_image.size());
        const auto group = groupById.find(owner->second);
        RASSERT(group != groupById.end(), image, owner->second, state.groups.size());
        const MetashapeFrameCalibration& c = group->second->calibration;
        const auto pinhole_inserted =
            result.pinhole_by_image.emplace(image, PinholeIntrinsics{c.f, c.cx, c.cy, c.k1, c.k2});
        bool frame_inserted = true;
        if (include_frame_calibrations) {
            frame_inserted = result.metashape_by_image.emplace(image, centredCalibration(c)).second;
        }
        RASSERT(pinhole_inserted.second && frame_inserted, image, result.pinhole_by_image.size(),
                result.metashape_by_image.size());
    }
    const auto compatibility = result.pinhole_by_image.find(0);
    RASSERT(compatibility != result.pinhole_by_image.end(), result.pinhole_by_image.size(), image_count);
    result.compatibility_intrinsics = compatibility->second;
    return result;
}

std::string validateSfmDataset(const SfmDataset& dataset) {
    const std::int32_t imageCount = dataset.image_count;
    if (imageCount <= 0) {
        return "NO_SFM_IMAGES";
    }
    if (dataset.tracks == nullptr) {
        return "MISSING_SFM_TRACKS";
    }
    if (dataset.covisibility == nullptr) {
        return "MISSING_SFM_COVISIBILITY";
    }
    if (dataset.keypoints == nullptr) {
        return "MISSING_SFM_KEYPOINTS";
    }
    if (dataset.calibration_state == nullptr) {
        return "MISSING_SFM_CALIBRATION_STATE";
    }
    if (dataset.pinhole_calibrations == nullptr) {
        return "MISSING_SFM_PINHOLE_CALIBRATIONS";
    }
    if (dataset.frame_calibrations == nullptr) {
        return "MISSING_SFM_FRAME_CALIBRATIONS";
    }
    const auto count = static_cast<std::uint64_t>(imageCount);
    if (dataset.covisibility->image_count != count ||
        dataset.covisibility->covisibility_matrix.size() != count * count) {
        return "SFM_COVISIBILITY_SIZE_MISMATCH";
    }
    const SfmCalibrationState& state = *dataset.calibration_state;
    std::string error = validateSfmCalibrationState(state, imageCount);
    if (!error.empty()) {
        return error;
    }
    if (dataset.pinhole_calibrations->size() != count) {
        return "SFM_PINHOLE_CALIBRATION_SIZE_MISMATCH";
    }
    if (!dataset.frame_calibrations->empty() && dataset.frame_calibrations->size() != count) {
        return "SFM_FRAME_CALIBRATION_SIZE_MISMATCH";
    }
    error = validateDatasetImages(dataset);
    if (!error.empty()) {
        return error;
    }
    const auto imageZero = dataset.pinhole_calibrations->find(0);
    if (imageZero == dataset.pinhole_calibrations->end() ||
        !samePinhole(imageZero->second, dataset.compatibility_intrinsics)) {
        return "SFM_COMPATIBILITY_INTRINSICS_MISMATCH";
    }
    if (dataset.rig != nullptr) {
        error = validateRigModel(*dataset.rig, imageCount, denseCalibrationOwnership(state, imageCount));
        if (!error.empty()) {
            return error;
        }
    }
    return validateDatasetTracks(*dataset.tracks, imageCount);
}

}  // namespace kestrivan::algorithms::sfm
