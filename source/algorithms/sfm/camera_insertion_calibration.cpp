#include "algorithms/sfm/camera_insertion_calibration.h"

#include <algorithm>

namespace kestrivan::algorithms::sfm {

CameraInsertionCalibrationState makeCameraInsertionCalibrationState(const SfmCalibrationState& source,
                                                                    const IntrinsicsFreeMask& free) {
    CameraInsertionCalibrationState state;
    state.group_by_image = source.group_by_image;
    state.groups.reserve(source.groups.size());
    for (const SfmCalibrationGroup& group : source.groups) {
        state.groups.push_back({group.group_id, group.calibration, free});
    }
    return state;
}

SfmCalibrationState toSfmCalibrationState(const CameraInsertionCalibrationState& state) {
    SfmCalibrationState result;
    result.groups.reserve(state.groups.size());
    for (const CameraInsertionCalibrationGroup& group : state.groups) {
        result.groups.push_back({group.id, group.calibration});
    }
    result.group_by_image = state.group_by_image;
    for (const auto& [image_id, group_id] : state.group_by_image) {
        if (const CameraInsertionCalibrationGroup* group = findGroup(state, group_id)) {
            result.image_extent_by_image[image_id] = {group->calibration.width, group->calibration.height};
        }
    }
    return result;
}

const CameraInsertionCalibrationGroup* findGroup(const CameraInsertionCalibrationState& state,
                                                 std::int32_t group_id) {
    const auto found = std::find_if(state.groups.begin(), state.groups.end(),
                                    [group_id](const CameraInsertionCalibrationGroup& group) {
                                        return group.id == group_id;
                                    });
    return found == state.groups.end() ? nullptr : &*found;
}

CameraInsertionCalibrationGroup* findGroup(CameraInsertionCalibrationState& state, std::int32_t group_id) {
    return const_cast<CameraInsertionCalibrationGroup*>(
        findGroup(static_cast<const CameraInsertionCalibrationState&>(state), group_id));
}

const CameraInsertionCalibrationGroup* groupForImage(const CameraInsertionCalibrationState& state,
                                                     std::int32_t image_id) {
    const auto owner = state.group_by_image.find(image_id);
    return owner == state.group_by_image.end() ? nullptr : findGroup(state, owner->second);
}

}  // namespace kestrivan::algorithms::sfm
