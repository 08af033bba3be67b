#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "algorithms/sfm/calibration_groups.h"

namespace kestrivan::algorithms::sfm {
namespace {

CalibrationGroupImage image(std::int32_t id, std::int32_t width = 4000, std::int32_t height = 3000) {
    CalibrationGroupImage result;
    result.image_id = id;
    result.width = width;
    result.height = height;
    return result;
}

TEST(CalibrationGroups, NormalisationFoldsBlanksAndCase) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"  Canon   EOS\tR5 ", "canon eos r5"},
        {"", ""},
        {" \t\n ", ""},
        {"ILCE-7M3", "ilce-7m3"},
        {"a\r\nb", "a b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizeCalibrationText(c.input), c.expected) << c.input;
    }
}

TEST(CalibrationGroups, KeyTextIsLengthPrefixedAndPrintsSeventeenDigits) {
    CalibrationGroupKey key;
    key.width = 4000;
    key.height = 3000;
    key.focal_mm = 4.5;
    key.camera_make = "maker";
    key.camera_model = "model x";
    EXPECT_EQ(calibrationGroupKeyText(key),
              "calibration-group-key-v2|w=4000|h=3000|focal_mm=4.5|digital_zoom=unknown|camera_make#5:maker|"
              "camera_model#7:model x|lens_make#0:|lens_model#0:|physical_hint#0:");
    key.focal_mm = 0.1;
    key.digital_zoom = 24.0;
    EXPECT_NE(calibrationGroupKeyText(key).find("|focal_mm=0.10000000000000001|digital_zoom=24|"), std::string::npos);
}

TEST(CalibrationGroups, EmptyInputGivesNothing) {
    const CalibrationGroupingResult result = buildCalibrationGroups({});
    EXPECT_TRUE(result.groups.empty());
    EXPECT_TRUE(result.group_id_by_image.empty());
    EXPECT_EQ(result.invalid_image_count, 0);
    EXPECT_EQ(result.duplicate_image_count, 0);
}

TEST(CalibrationGroups, InvalidAndDuplicateImagesAreCountedAndSkipped) {
    std::vector<CalibrationGroupImage> images = {image(0), image(1000000), image(1000001), image(-1),
                                                 image(5, 0, 10),  image(6, 10, 0),   image(0, 10, 10)};
    const CalibrationGroupingResult result = buildCalibrationGroups(images);
    EXPECT_EQ(result.invalid_image_count, 4);
    EXPECT_EQ(result.duplicate_image_count, 1);
    ASSERT_EQ(result.groups.size(), 1U);
    EXPECT_EQ(result.groups[0].image_ids, (std::vector<std::int32_t>{0, 1000000}));
    EXPECT_EQ(result.group_id_by_image.size(), 1000001U);
}

TEST(CalibrationGroups, SparseIdsLeaveHolesAndGroupIdsFollowKeyOrder) {
    // The 3000 x 2000 image sorts first although it comes last.
    const CalibrationGroupingResult result =
        buildCalibrationGroups({image(5, 4000, 3000), image(0, 4000, 3000), image(2, 3000, 2000)});
    ASSERT_EQ(result.groups.size(), 2U);
    EXPECT_EQ(result.groups[0].key.width, 3000);
    EXPECT_EQ(result.groups[0].image_ids, (std::vector<std::int32_t>{2}));
    EXPECT_EQ(result.groups[1].image_ids, (std::vector<std::int32_t>{0, 5}));
    EXPECT_EQ(result.group_id_by_image, (std::vector<std::int32_t>{1, -1, 0, -1, -1, 1}));
}

TEST(CalibrationGroups, WhichMetadataSeparatesImages) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto with = [](auto edit) {
        CalibrationGroupImage a = image(0);
        a.camera_make = "Canon";
        a.camera_model = "EOS R5";
        a.focal_mm = 24.0;
        CalibrationGroupImage b = a;
        b.image_id = 1;
        edit(b);
        return buildCalibrationGroups({a, b}).groups.size() == 1U;
    };
    const struct {
        const char* name;
        bool together;
        std::function<void(CalibrationGroupImage&)> edit;
    } cases[] = {
        {"same", true, [](CalibrationGroupImage&) {}},
        {"padded make", true, [](CalibrationGroupImage& b) { b.camera_make = "  canon "; }},
        {"other make", false, [](CalibrationGroupImage& b) { b.camera_make = "canon inc"; }},
        {"other focal", false, [](CalibrationGroupImage& b) { b.focal_mm = 35.0; }},
        {"no focal", false, [](CalibrationGroupImage& b) { b.focal_mm.reset(); }},
        {"zoom", false, [](CalibrationGroupImage& b) { b.digital_zoom = 2.0; }},
        {"zero zoom is none", true, [](CalibrationGroupImage& b) { b.digital_zoom = 0.0; }},
        {"other size", false, [](CalibrationGroupImage& b) { b.width = 3000; }},
        {"hint", false, [](CalibrationGroupImage& b) { b.physical_hint = "video:v1"; }},
        {"orientation carried only", true, [](CalibrationGroupImage& b) { b.orientation = "6"; }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with(c.edit), c.together) << c.name;
    }

    // Unusable focal lengths and zooms are all the same as a missing one.
    for (const double bad : {0.0, -4.0, nan, inf}) {
        CalibrationGroupImage a = image(0);
        CalibrationGroupImage b = image(1);
        b.focal_mm = bad;
        b.digital_zoom = bad;
        EXPECT_EQ(buildCalibrationGroups({a, b}).groups.size(), 1U) << bad;
    }
}

TEST(CalibrationGroups, AuthoritativeHintIgnoresExifUnlessBlank) {
    CalibrationGroupImage a = image(0);
    a.physical_hint = "temporal:g:camera-0";
    a.physical_hint_authoritative = true;
    a.camera_model = "A";
    a.focal_mm = 10.0;
    CalibrationGroupImage b = a;
    b.image_id = 1;
    b.camera_model = "B";
    b.focal_mm = 12.0;
    const CalibrationGroupingResult together = buildCalibrationGroups({a, b});
    ASSERT_EQ(together.groups.size(), 1U);
    EXPECT_FALSE(together.groups[0].key.focal_mm.has_value());
    EXPECT_TRUE(together.groups[0].key.camera_model.empty());

    a.physical_hint = b.physical_hint = "  \t";
    EXPECT_EQ(buildCalibrationGroups({a, b}).groups.size(), 2U);
}

TEST(CalibrationGroups, MissingFocalSortsFirst) {
    CalibrationGroupImage withFocal = image(0);
    withFocal.focal_mm = 1.0;
    const CalibrationGroupingResult result = buildCalibrationGroups({withFocal, image(1)});
    ASSERT_EQ(result.groups.size(), 2U);
    EXPECT_EQ(result.groups[0].image_ids, (std::vector<std::int32_t>{1}));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
