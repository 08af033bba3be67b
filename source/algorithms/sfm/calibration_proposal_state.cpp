#include "algorithms/sfm/calibration_proposal_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <unordered_set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using json::JsonError;
using json::JsonValue;

// The 13 intrinsics in their fixed order f, cx, cy, b1, b2, k1..k4, p1..p4.
std::array<double, kMetashapeIntrinsicsCount> intrinsics(const MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

// Document keys of the intrinsics, in the same order.
constexpr std::array<const char*, kMetashapeIntrinsicsCount> kIntrinsicKeys = {
    "f", "principal_x", "principal_y", "b1", "b2", "k1", "k2", "k3", "k4", "p1", "p2", "p3", "p4"};

double* intrinsicSlot(MetashapeFrameCalibration& c, std::size_t index) {
    double* const slots[kMetashapeIntrinsicsCount] = {&c.f,  &c.cx, &c.cy, &c.b1, &c.b2, &c.k1, &c.k2,
                                                      &c.k3, &c.k4, &c.p1, &c.p2, &c.p3, &c.p4};
    return slots[index];
}

bool validFrame(const MetashapeFrameCalibration& c) {
    return c.width >= 1 && c.height >= 1 && !(c.f <= 0.0) && allIntrinsicsFinite(c);
}

// printf's %f, but always with the '.' of the classic locale.
std::string fixedSix(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(6) << value;
    return text.str();
}

// ---- reading -------------------------------------------------------------

[[noreturn]] void reject(const char* code, const std::string& path, const std::string& what) {
    throw JsonError(code, path + ": " + what);
}

const JsonValue& expectKind(const JsonValue& value, JsonValue::Kind kind, const std::string& path) {
    if (value.kind != kind) {
        reject("CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE", path,
               std::string("expected ") + json::jsonKindName(kind) + ", found " + json::jsonKindName(value.kind));
    }
    return value;
}

// An object with exactly the given members: a missing one and one that the
// document shape does not know are both rejected.
const JsonValue& expectObject(const JsonValue& value,
                              std::initializer_list<const char*> keys,
                              const std::string& path) {
    expectKind(value, JsonValue::Kind::Object, path);
    for (const char* key : keys) {
        if (value.find(key) == nullptr) {
            reject("CALIBRATION_PROPOSAL_DOCUMENT_MISSING_MEMBER", path, std::string("no member \"") + key + "\"");
        }
    }
    for (const auto& [key, member] : value.members) {
        if (std::none_of(keys.begin(), keys.end(), [&key](const char* known) { return key == known; })) {
            reject("CALIBRATION_PROPOSAL_DOCUMENT_UNKNOWN_MEMBER", path, "unknown member \"" + key + "\"");
        }
    }
    return value;
}

std::int32_t readInt32(const JsonValue& object, const char* key, const std::string& path) {
    const JsonValue& value = expectKind(*object.find(key), JsonValue::Kind::Integer, path + "." + key);
    if (value.integer < std::numeric_limits<std::int32_t>::min() ||
        value.integer > std::numeric_limits<std::int32_t>::max()) {
        reject("CALIBRATION_PROPOSAL_DOCUMENT_INTEGER_OUT_OF_RANGE", path + "." + key,
               std::to_string(value.integer) + " is outside the 32-bit range");
    }
    return static_cast<std::int32_t>(value.integer);
}

double readNumber(const JsonValue& object, const char* key, const std::string& path) {
    const JsonValue& value = *object.find(key);
    if (value.kind == JsonValue::Kind::Integer) {
        return static_cast<double>(value.integer);
    }
    expectKind(value, JsonValue::Kind::Real, path + "." + key);
    if (!std::isfinite(value.real)) {
        reject("CALIBRATION_PROPOSAL_DOCUMENT_NON_FINITE_NUMBER", path + "." + key, "not finite");
    }
    return value.real;
}

bool readBoolean(const JsonValue& value, const std::string& path) {
    return expectKind(value, JsonValue::Kind::Boolean, path).boolean;
}

MetashapeFrameCalibration readFrame(const JsonValue& value, const std::string& path) {
    expectObject(value,
                 {"width", "height", "f", "principal_x", "principal_y", "b1", "b2", "k1", "k2", "k3", "k4", "p1",
                  "p2", "p3", "p4"},
                 path);
    MetashapeFrameCalibration calibration;
    calibration.projection = CentralCameraProjection::Frame;
    calibration.width = readInt32(value, "width", path);
    calibration.height = readInt32(value, "height", path);
    for (std::size_t j = 0; j < kMetashapeIntrinsicsCount; ++j) {
        *intrinsicSlot(calibration, j) = readNumber(value, kIntrinsicKeys[j], path);
    }
    return calibration;
}

}  // namespace

bool allIntrinsicsFinite(const MetashapeFrameCalibration& calibration) {
    const auto values = intrinsics(calibration);
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

std::string validateCalibrationProposalState(const CalibrationProposalState& state,
                                             std::span<const std::int32_t> expected_image_ids) {
    if (state.groups.empty()) {
        return "NO_CALIBRATION_PROPOSAL_GROUPS";
    }
    if (state.cameras.empty()) {
        return "NO_CALIBRATION_PROPOSAL_CAMERAS";
    }
    std::unordered_set<std::int32_t> groupIds;
    groupIds.reserve(state.groups.size());
    for (const CalibrationProposalGroup& group : state.groups) {
        if (group.group_id < 0) {
            return "INVALID_CALIBRATION_PROPOSAL_GROUP_ID";
        }
        if (!groupIds.insert(group.group_id).second) {
            return "DUPLICATE_CALIBRATION_PROPOSAL_GROUP";
        }
        if (!validFrame(group.before) || !validFrame(group.candidate)) {
            return "INVALID_CALIBRATION_PROPOSAL_FRAME";
        }
        if (group.candidate.width != group.before.width || group.candidate.height != group.before.height) {
            return "CALIBRATION_PROPOSAL_DIMENSION_CHANGE";
        }
        if (group.decision.empty()) {
            return "EMPTY_CALIBRATION_PROPOSAL_DECISION";
        }
        const auto before = intrinsics(group.before);
        const auto candidate = intrinsics(group.candidate);
        for (std::size_t j = 0; j < kMetashapeIntrinsicsCount; ++j) {
            // Exact: a fixed intrinsic may not move at all.
            if (!group.free_mask[j] && candidate[j] != before[j]) {
                return "FIXED_CALIBRATION_PROPOSAL_DIMENSION_CHANGED:group=" + std::to_string(group.group_id) +
                       ":index=" + std::to_string(j) + ":before=" + fixedSix(before[j]) +
                       ":candidate=" + fixedSix(candidate[j]);
            }
        }
    }

    std::unordered_set<std::int32_t> imageIds;
    std::unordered_set<std::int32_t> usedGroups;
    imageIds.reserve(state.cameras.size());
    for (const CalibrationProposalCamera& camera : state.cameras) {
        if (camera.image_id < 0 || !imageIds.insert(camera.image_id).second) {
            return "INVALID_OR_DUPLICATE_CALIBRATION_PROPOSAL_CAMERA";
        }
        if (groupIds.count(camera.group_id) == 0) {
            return "UNKNOWN_CALIBRATION_PROPOSAL_GROUP";
        }
        usedGroups.insert(camera.group_id);
    }
    // Every group needs a camera, eligible or not.
    if (usedGroups.size() != groupIds.size()) {
        return "EMPTY_ACTIVE_CALIBRATION_PROPOSAL_GROUP";
    }

    if (!expected_image_ids.empty()) {
        std::unordered_set<std::int32_t> expected;
        expected.reserve(expected_image_ids.size());
        for (const std::int32_t id : expected_image_ids) {
            if (!expected.insert(id).second || imageIds.count(id) == 0) {
                return "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH";
            }
        }
        if (expected.size() != state.cameras.size()) {
            return "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH";
        }
    }
    return std::string();
}

CalibrationProposalState canonicalizeCalibrationProposalState(CalibrationProposalState state,
                                                              std::span<const std::int32_t> expected_image_ids) {
    const std::string error = validateCalibrationProposalState(state, expected_image_ids);
    RASSERT(error.empty(), error);
    std::sort(state.groups.begin(), state.groups.end(),
              [](const CalibrationProposalGroup& a, const CalibrationProposalGroup& b) {
                  return a.group_id < b.group_id;
              });
    std::sort(state.cameras.begin(), state.cameras.end(),
              [](const CalibrationProposalCamera& a, const CalibrationProposalCamera& b) {
                  return a.image_id < b.image_id;
              });
    return state;
}

JsonValue frameCalibrationToJson(const MetashapeFrameCalibration& calibration) {
    JsonValue object = JsonValue::makeObject();
    object.set("width", JsonValue::makeInteger(calibration.width));
    object.set("height", JsonValue::makeInteger(calibration.height));
    const auto values = intrinsics(calibration);
    for (std::size_t j = 0; j < kMetashapeIntrinsicsCount; ++j) {
        object.set(kIntrinsicKeys[j], JsonValue::makeReal(values[j]));
    }
    return object;
}

MetashapeFrameCalibration frameCalibrationFromJson(const JsonValue& object) {
    return readFrame(object, "intrinsics");
}

JsonValue calibrationProposalStateToJson(const CalibrationProposalState& state) {
    const CalibrationProposalState canonical = canonicalizeCalibrationProposalState(state, {});
    JsonValue groups = JsonValue::makeArray();
    groups.items.reserve(canonical.groups.size());
    for (const CalibrationProposalGroup& group : canonical.groups) {
        JsonValue object = JsonValue::makeObject();
        object.set("group_id", JsonValue::makeInteger(group.group_id));
        object.set("before", frameCalibrationToJson(group.before));
        object.set("candidate", frameCalibrationToJson(group.candidate));
        JsonValue mask = JsonValue::makeArray();
        for (const bool free : group.free_mask) {
            mask.items.push_back(JsonValue::makeBoolean(free));
        }
        object.set("free_mask", std::move(mask));
        object.set("eligible", JsonValue::makeBoolean(group.eligible));
        object.set("decision", JsonValue::makeString(group.decision));
        groups.items.push_back(std::move(object));
    }
    JsonValue cameras = JsonValue::makeArray();
    cameras.items.reserve(canonical.cameras.size());
    for (const CalibrationProposalCamera& camera : canonical.cameras) {
        JsonValue object = JsonValue::makeObject();
        object.set("image_id", JsonValue::makeInteger(camera.image_id));
        object.set("group_id", JsonValue::makeInteger(camera.group_id));
        cameras.items.push_back(std::move(object));
    }
    JsonValue document = JsonValue::makeObject();
    document.set("schema", JsonValue::makeString(kCalibrationProposalSchema));
    document.set("groups", std::move(groups));
    document.set("cameras", std::move(cameras));
    return document;
}

CalibrationProposalState calibrationProposalStateFromJson(const JsonValue& document,
                                                          std::span<const std::int32_t> expected_image_ids) {
    expectObject(document, {"schema", "groups", "cameras"}, "document");
    const JsonValue& schema = expectKind(*document.find("schema"), JsonValue::Kind::String, "document.schema");
    if (schema.text != kCalibrationProposalSchema) {
        reject("CALIBRATION_PROPOSAL_DOCUMENT_SCHEMA_MISMATCH", "document.schema", "\"" + schema.text + "\"");
    }

    CalibrationProposalState state;
    const JsonValue& groups = expectKind(*document.find("groups"), JsonValue::Kind::Array, "document.groups");
    state.groups.reserve(groups.items.size());
    for (std::size_t i = 0; i < groups.items.size(); ++i) {
        const std::string path = "groups[" + std::to_string(i) + "]";
        const JsonValue& object = expectObject(
            groups.items[i], {"group_id", "before", "candidate", "free_mask", "eligible", "decision"}, path);
        CalibrationProposalGroup group;
        group.group_id = readInt32(object, "group_id", path);
        group.before = readFrame(*object.find("before"), path + ".before");
        group.candidate = readFrame(*object.find("candidate"), path + ".candidate");
        const JsonValue& mask = expectKind(*object.find("free_mask"), JsonValue::Kind::Array, path + ".free_mask");
        if (mask.items.size() != kMetashapeIntrinsicsCount) {
            reject("CALIBRATION_PROPOSAL_DOCUMENT_FREE_MASK_SIZE", path + ".free_mask",
                   std::to_string(mask.items.size()) + " elements, expected 13");
        }
        for (std::size_t j = 0; j < kMetashapeIntrinsicsCount; ++j) {
            group.free_mask[j] = readBoolean(mask.items[j], path + ".free_mask[" + std::to_string(j) + "]");
        }
        group.eligible = readBoolean(*object.find("eligible"), path + ".eligible");
        group.decision = expectKind(*object.find("decision"), JsonValue::Kind::String, path + ".decision").text;
        state.groups.push_back(std::move(group));
    }

    const JsonValue& cameras = expectKind(*document.find("cameras"), JsonValue::Kind::Array, "document.cameras");
    state.cameras.reserve(cameras.items.size());
    for (std::size_t i = 0; i < cameras.items.size(); ++i) {
        const std::string path = "cameras[" + std::to_string(i) + "]";
        const JsonValue& object = expectObject(cameras.items[i], {"image_id", "group_id"}, path);
        state.cameras.push_back(
            CalibrationProposalCamera{readInt32(object, "image_id", path), readInt32(object, "group_id", path)});
    }

    // A well-formed document may still describe an invalid state; that is
    // the document's fault, not a broken invariant of this program.
    const std::string error = validateCalibrationProposalState(state, expected_image_ids);
    if (!error.empty()) {
        throw JsonError("CALIBRATION_PROPOSAL_DOCUMENT_INVALID_STATE:" + error, "");
    }
    return canonicalizeCalibrationProposalState(std::move(state), expected_image_ids);
}

std::uint64_t calibrationProposalStateHash(const CalibrationProposalState& state) {
    const std::string text = json::dumpCompactJson(calibrationProposalStateToJson(state));
    std::uint64_t hash = 1469598103934665603ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace kestrivan::algorithms::sfm
