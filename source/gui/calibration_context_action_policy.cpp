#include "gui/calibration_context_action_policy.h"

#include "base/rassert/rassert.h"

#include <algorithm>

namespace kestrivan::gui {

namespace {

// Merging needs two groups; a rig additionally needs equal, plural image
// counts (images pair up by position), no temporal group, and groups that are
// not already exactly one rig.
void applyOwnerRule(const std::vector<CalibrationContextOwner>& owners, CalibrationContextActions& actions)
{
    for (const auto& owner : owners) {
        RASSERT(!owner.groupId.empty());
    }
    if (owners.size() < 2) {
        return;
    }
    actions.merge = true;
    const auto& first = owners.front();
    const bool equalCounts = std::all_of(owners.begin(), owners.end(), [&](const CalibrationContextOwner& owner) {
        return owner.imageCount == first.imageCount;
    });
    const bool anyTemporal = std::any_of(owners.begin(), owners.end(),
                                         [](const CalibrationContextOwner& owner) { return owner.temporalOnly; });
    const bool sameRig = !first.rigId.empty()
                         && std::all_of(owners.begin(), owners.end(), [&](const CalibrationContextOwner& owner) {
                                return owner.rigId == first.rigId;
                            });
    actions.mergeIntoRig = equalCounts && first.imageCount >= 2 && !anyTemporal && !sameRig;
}

}  // namespace

CalibrationContextActions calibrationContextActions(const CalibrationContextSelection& selection)
{
    CalibrationContextActions actions;
    switch (selection.kind) {
    case CalibrationSelectionKind::Rigs:
        actions.rigActions = selection.rigCount == 1;
        return actions;
    case CalibrationSelectionKind::Images:
        actions.moveToNewGroup = selection.canMoveToNewGroup;
        actions.isolateEach = selection.imageCount > 1 && !selection.eachImageAlone;
        actions.deleteCameras = selection.imageCount > 0;
        break;
    case CalibrationSelectionKind::Groups:
        actions.isolateEach = std::any_of(selection.owners.begin(), selection.owners.end(),
                                          [](const CalibrationContextOwner& owner) { return owner.imageCount > 1; });
        actions.rename = selection.owners.size() == 1;
        actions.deleteGroups = !selection.owners.empty();
        break;
    case CalibrationSelectionKind::ImagesAndGroups:
        break;
    default:
        return actions;
    }
    applyOwnerRule(selection.owners, actions);
    return actions;
}

}  // namespace kestrivan::gui
