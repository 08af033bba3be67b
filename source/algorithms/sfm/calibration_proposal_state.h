#pragma once

// A calibration proposal: per calibration group the calibration before a
// calibration-changing stage and the candidate it proposes, which intrinsics
// the stage could change, an eligibility flag and a decision text, plus the
// owning group of every camera. Validation, the canonical order (groups by
// id, cameras by image id), the JSON document "kestrivan_calibration_proposal_v1"
// and a fingerprint of that document's compact text.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/compact_json.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

inline constexpr const char* kCalibrationProposalSchema = "kestrivan_calibration_proposal_v1";

struct CalibrationProposalGroup {
    std::int32_t group_id = 0;  // >= 0, unique in a state
    MetashapeFrameCalibration before;
    MetashapeFrameCalibration candidate;
    IntrinsicsFreeMask free_mask{};  // true where the stage may change the intrinsic
    bool eligible = false;           // the builder's flag, carried unchanged
    std::string decision;            // never empty
};

struct CalibrationProposalCamera {
    std::int32_t image_id = 0;  // >= 0, unique in a state
    std::int32_t group_id = 0;  // one of the groups
};

struct CalibrationProposalState {
    std::vector<CalibrationProposalGroup> groups;
    std::vector<CalibrationProposalCamera> cameras;
};

// Empty when valid, else the first failed check's code. A non-empty
// `expected_image_ids` must equal the set of camera image ids exactly. Never
// throws for an invalid state.
std::string validateCalibrationProposalState(const CalibrationProposalState& state,
                                             std::span<const std::int32_t> expected_image_ids);

// The state sorted into canonical order; an invalid state is a broken
// invariant (runtime check).
CalibrationProposalState canonicalizeCalibrationProposalState(CalibrationProposalState state,
                                                              std::span<const std::int32_t> expected_image_ids);

// The document of the state's canonical form (an invalid state fails the
// canonicalisation check).
json::JsonValue calibrationProposalStateToJson(const CalibrationProposalState& state);

// Reads a document that may come from outside: every malformed shape, wrong
// type, out-of-range integer, wrong schema or invalid state raises
// json::JsonError with a "CALIBRATION_PROPOSAL_..." code (the state's own
// validation code after "CALIBRATION_PROPOSAL_DOCUMENT_INVALID_STATE:").
// Returns the canonical state; `projection` is always Frame.
CalibrationProposalState calibrationProposalStateFromJson(const json::JsonValue& document,
                                                          std::span<const std::int32_t> expected_image_ids);

// FNV-1a 64 over the compact text of calibrationProposalStateToJson.
std::uint64_t calibrationProposalStateHash(const CalibrationProposalState& state);

// The 15-member intrinsics object (width, height and the 13 intrinsics, the
// principal point as "principal_x"/"principal_y"); `projection` is not part
// of it and reads back as Frame.
json::JsonValue frameCalibrationToJson(const MetashapeFrameCalibration& calibration);
MetashapeFrameCalibration frameCalibrationFromJson(const json::JsonValue& object);

bool allIntrinsicsFinite(const MetashapeFrameCalibration& calibration);

}  // namespace kestrivan::algorithms::sfm
