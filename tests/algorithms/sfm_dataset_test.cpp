#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/sfm_dataset.h"
#include "base/rassert/rassert.h"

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
        {"extent key gap", 3,
         [](SfmCalibrationState& s) {
             s.image_extent_by_image.erase(1);
             s.image_extent_by_image[5] = {4000, 3000};
         },
         "MISSING_OR_INVALID_SFM_IMAGE_EXTENT"},
        // Ownership of every group is judged only after every image passed.
        {"unowned group and a later bad image", 3,
         [](SfmCalibrationState& s) {
             s.group_by_image[2] = 7;
             s.image_extent_by_image[2] = {4000, 2999};
         },
         "SFM_IMAGE_EXTENT_CALIBRATION_MISMATCH"},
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

TEST(SfmCalibrationStateDenseOwnership, ListsOwnersInImageOrder) {
    EXPECT_EQ(denseCalibrationOwnership(validState(), 3), (std::vector<std::int32_t>{7, 7, 2}));
}

// The same state built in another order: groups swapped, maps filled from
// the last image down.
SfmCalibrationState reorderedValidState() {
    const SfmCalibrationState original = validState();
    SfmCalibrationState state;
    state.groups = {original.groups[1], original.groups[0]};
    for (std::int32_t image = 2; image >= 0; --image) {
        state.group_by_image.emplace(image, original.group_by_image.at(image));
        state.image_extent_by_image.emplace(image, original.image_extent_by_image.at(image));
    }
    return state;
}

TEST(SfmCalibrationStateCanonicalHash, FoldsGroupsByIdThenImages) {
    // Worked out independently of this code: FNV-1a 64 fold from
    // 0x14650fb0739d0383 over group 2 then group 7 (id, projection, width,
    // height, the 13 doubles' bit patterns), then each image's index, owner
    // and extent.
    constexpr std::uint64_t kExpected = 15438265262503788666ULL;
    EXPECT_EQ(sfmCalibrationStateCanonicalHash(validState(), 3), kExpected);
    EXPECT_EQ(sfmCalibrationStateCanonicalHash(reorderedValidState(), 3), kExpected);
}

TEST(SfmCalibrationStateCanonicalHash, SeesEveryValueButNotTheOrderOfBuilding) {
    const std::uint64_t reference = sfmCalibrationStateCanonicalHash(validState(), 3);
    const struct {
        const char* name;
        std::function<void(SfmCalibrationState&)> edit;
    } changes[] = {
        // A zero's sign is kept: validation is the same, the hash differs.
        {"negative zero k3", [](SfmCalibrationState& s) { s.groups[0].calibration.k3 = -0.0; }},
        {"p4", [](SfmCalibrationState& s) { s.groups[1].calibration.p4 = 1e-300; }},
        {"projection",
         [](SfmCalibrationState& s) { s.groups[0].calibration.projection = CentralCameraProjection::Equisolid; }},
        {"group id",
         [](SfmCalibrationState& s) {
             s.groups[1].group_id = 3;
             s.group_by_image[2] = 3;
         }},
        {"image size",
         [](SfmCalibrationState& s) {
             s.groups[1].calibration.width = 3001;
             s.image_extent_by_image[2] = {3001, 4000};
         }},
    };
    for (const auto& change : changes) {
        SfmCalibrationState state = validState();
        change.edit(state);
        ASSERT_EQ(validateSfmCalibrationState(state, 3), "") << change.name;
        EXPECT_NE(sfmCalibrationStateCanonicalHash(state, 3), reference) << change.name;
    }
}

TEST(SfmCalibrationStateCanonicalHash, InvalidStatesAreBrokenInvariants) {
    SfmCalibrationState state = validState();
    state.group_by_image[1] = 9;
    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"dense ownership", [&] { denseCalibrationOwnership(state, 3); }, "UNKNOWN_SFM_IMAGE_CALIBRATION_GROUP 3 2 3"},
        {"hash", [&] { sfmCalibrationStateCanonicalHash(state, 3); }, "UNKNOWN_SFM_IMAGE_CALIBRATION_GROUP 3"},
        {"dense ownership of no images", [&] { denseCalibrationOwnership(validState(), 0); }, "NO_SFM_IMAGES 0 2 3"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no runtime check failed";
        } catch (const base::rassert::RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "error.empty()") << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
