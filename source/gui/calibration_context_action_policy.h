#pragma once

// Which calibration entries a project-tree selection allows. A pure function
// of a small record so the rule can be tested without widgets.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::gui {

enum class CalibrationSelectionKind : std::uint32_t {
    None = 0,
    Images = 1,
    Groups = 2,
    ImagesAndGroups = 3,
    Rigs = 4,
};

// One calibration group involved in the selection.
struct CalibrationContextOwner {
    std::string groupId;  // never empty
    std::uint64_t imageCount = 0;
    std::string rigId;  // empty outside rigs
    bool temporalOnly = false;
};

struct CalibrationContextSelection {
    CalibrationSelectionKind kind = CalibrationSelectionKind::None;
    std::uint64_t imageCount = 0;
    std::uint64_t rigCount = 0;
    bool canMoveToNewGroup = false;
    bool eachImageAlone = false;
    std::vector<CalibrationContextOwner> owners;
};

struct CalibrationContextActions {
    bool moveToNewGroup = false;
    bool isolateEach = false;
    bool merge = false;
    bool mergeIntoRig = false;
    bool rename = false;
    bool deleteCameras = false;
    bool deleteGroups = false;
    bool rigActions = false;

    bool operator==(const CalibrationContextActions&) const = default;
};

CalibrationContextActions calibrationContextActions(const CalibrationContextSelection& selection);

}  // namespace kestrivan::gui
