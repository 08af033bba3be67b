#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {
namespace {

// Three images: 0 and 1 of group 7 (4000 x 3000), 2 of group 2 (3000 x 4000).
SfmCalibrationState validState() {
    SfmCalibrationState state;
    SfmCalibrationGroup a;
    a.group_id = 7;
    a.calibration = {CentralCameraProjection::Frame, 4000, 3000, 3000.0, 2000.0, 1500.0};
    SfmCalibrationGroup b;
    b.group_id = 2;
    b.calibration = {CentralCameraProjection::Equidistant, 3000, 4000, 1000.0, 1500.0, 2000.0};
    state.groups = {a, b};
    state.group_by_image = {{0, 7}, {1, 7}, {2, 2}};
    state.image_extent_by_image = {{0, {4000, 3000}}, {1, {4000, 3000}}, {2, {3000, 4000}}};
    return state;
}

TEST(SfmCalibrationStateValidation, FirstFailedCheckIsNamed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::int32_t images;
        std::function<void(SfmCalibrationState&)> edit;
        const char* code;
    } cases[] = {
        {"valid", 3, [](SfmCalibrationState&) {}, ""},
        {"no images", 0, [](SfmCalibrationState&) {}, "NO_SFM_IMAGES"},
        {"negative count", -1, [](SfmCalibrationState& s) { s = {}; }, "NO_SFM_IMAGES"},
        {"no groups", 3, [](SfmCalibrationState& s) { s.groups.clear(); }, "MISSING_SFM_CALIBRATION_GROUPS"},
        {"owner count", 3, [](SfmCalibrationState& s) { s.group_by_image.erase(2); },
         "SFM_CALIBRATION_OWNERSHIP_SIZE_MISMATCH"},
        {"extent count", 3, [](SfmCalibrationState& s) { s.image_extent_by_image.erase(2); },
         "SFM_IMAGE_EXTENT_SIZE_MISMATCH"},
        {"negative id", 3, [](SfmCalibrationState& s) { s.groups[0].group_id = -1; },
         "INVALID_SFM_CALIBRATION_GROUP_ID"},
        {"projection 3", 3,
         [](SfmCalibrationState& s) { s.groups[0].calibration.projection = static_cast<CentralCameraProjection>(3); },
         "INVALID_SFM_CALIBRATION_GROUP_VALUE"},
        {"projection -1", 3,
         [](SfmCalibrationState& s) { s.groups[0].calibration.projection = static_cast<CentralCameraProjection>(-1); },
         "INVALID_SFM_CALIBRATION_GROUP_VALUE"},
        {"nan focal", 3, [nan](SfmCalibrationState& s) { s.groups[1].calibration.f = nan; },
         "INVALID_SFM_CALIBRATION_GROUP_VALUE"},
        {"nan distortion", 3, [nan](SfmCalibrationState& s) { s.groups[1].calibration.p4 = nan; },
         "INVALID_SFM_CALIBRATION_GROUP_VALUE"},
        {"duplicate id", 3, [](SfmCalibrationState& s) { s.groups[1].group_id = 7; },
         "DUPLICATE_SFM_CALIBRATION_GROUP_ID"},
        // A group's value check precedes its duplicate check.
        {"duplicate id with bad value", 3,
         [](SfmCalibrationState& s) {
             s.groups[1].group_id = 7;
             s.groups[1].calibration.width = 0;
         },
         "INVALID_SFM_CALIBRATION_GROUP_VALUE"},
        {"owner key gap", 3,
         [](SfmCalibrationState& s) {
             s.group_by_image.erase(1);
             s.group_by_image[5] = 7;
         },
         "MISSING_SFM_IMAGE_CALIBRATION_OWNER"},
        {"unknown owner", 3, [](SfmCalibrationState& s) { s.group_by_image[1] = 9; },
         "UNKNOWN_SFM_IMAGE_CALIBRATION_GROUP"},
        {"bad extent", 3, [](SfmCalibrationState& s) { s.image_extent_by_image[1] = {0, 3000}; },
         "MISSING_OR_INVALID_SFM_IMAGE_EXTENT"},
        {"rotated extent", 3, [](SfmCalibrationState& s) { s.image_extent_by_image[0] = {3000, 4000}; },
         "SFM_IMAGE_EXTENT_CALIBRATION_MISMATCH"},
        {"unowned group", 3,
         [](SfmCalibrationState& s) {
             s.group_by_image[2] = 7;
             s.image_extent_by_image[2] = {4000, 3000};
         },
         "UNOWNED_SFM_CALIBRATION_GROUP"},
    };
    for (const auto& c : cases) {
        SfmCalibrationState state = validState();
        c.edit(state);
        EXPECT_EQ(validateSfmCalibrationState(state, c.images), c.code) << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
