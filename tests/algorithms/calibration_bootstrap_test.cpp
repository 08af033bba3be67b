#include <gtest/gtest.h>

#include <vector>

#include "algorithms/sfm/calibration_bootstrap.h"

namespace kestrivan::algorithms::sfm {
namespace {

CalibrationBootstrapImage photo(std::int32_t id, std::int32_t width = 4000, std::int32_t height = 3000) {
    CalibrationBootstrapImage image;
    image.image_id = id;
    image.width = width;
    image.height = height;
    image.camera_make = "Maker";
    image.camera_model = "Cam";
    return image;
}

TEST(ExifPinholeEstimate, EvidenceOrderAndNotes) {
    // Focal plane wins even when a 35 mm value is present.
    const ExifIntrinsicsEstimate plane = estimateExifPinholeIntrinsics(4000, 3000, 4.2, 1000.0, 26.0);
    EXPECT_FALSE(plane.is_fallback);
    EXPECT_DOUBLE_EQ(plane.intrinsics.f, 4200.0);
    EXPECT_TRUE(plane.note.empty());
    EXPECT_DOUBLE_EQ(plane.intrinsics.cx, 2000.0);
    EXPECT_DOUBLE_EQ(plane.intrinsics.cy, 1500.0);

    const ExifIntrinsicsEstimate equivalent = estimateExifPinholeIntrinsics(4000, 3000, 4.2, std::nullopt, 26.0);
    EXPECT_FALSE(equivalent.is_fallback);
    EXPECT_NEAR(equivalent.intrinsics.f, 26.0 * 4000.0 / 36.0, 1e-9);
    EXPECT_EQ(equivalent.note, "35mm-equiv conversion used (sensor=FOV approximated); f=2888.89 px");

    // A focal length alone is no evidence.
    const ExifIntrinsicsEstimate fallback = estimateExifPinholeIntrinsics(4000, 3000, 4.2, std::nullopt, std::nullopt);
    EXPECT_TRUE(fallback.is_fallback);
    EXPECT_DOUBLE_EQ(fallback.intrinsics.f, 4000.0);
    EXPECT_EQ(fallback.note, "No usable EXIF focal; falling back to max(width,height)=4000 px");
}

TEST(SharedCalibrationBootstrap, InputErrors) {
    const struct {
        const char* name;
        std::vector<CalibrationBootstrapImage> images;
        const char* error;
    } cases[] = {
        {"empty", {}, "CALIBRATION_BOOTSTRAP_INPUT_EMPTY"},
        {"gap", {photo(0), photo(1), photo(3)}, "CALIBRATION_BOOTSTRAP_INVALID_DENSE_IMAGE"},
        {"negative", {photo(-1)}, "CALIBRATION_BOOTSTRAP_INVALID_DENSE_IMAGE"},
        {"zero width", {photo(0, 0, 10)}, "CALIBRATION_BOOTSTRAP_INVALID_DENSE_IMAGE"},
        {"duplicate", {photo(0), photo(1), photo(1)}, "CALIBRATION_BOOTSTRAP_DUPLICATE_IMAGE_ID"},
    };
    for (const auto& c : cases) {
        const SharedCalibrationBootstrapResult result = buildSharedCalibrationBootstrap(c.images);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_TRUE(result.state.groups.empty()) << c.name;
        EXPECT_TRUE(result.grouping.groups.empty()) << c.name;
    }
}

TEST(SharedCalibrationBootstrap, GroupTakesLowerMedianOfPreferredEvidence) {
    // Focal-plane estimates 3200 and 3300, a 35 mm estimate of 2900, one fallback.
    // All four share one key (same focal length); only the resolution and
    // 35 mm tags differ.
    std::vector<CalibrationBootstrapImage> images = {photo(0), photo(1), photo(2), photo(3)};
    for (auto& image : images) {
        image.focal_mm = 3.2;
    }
    images[0].focal_plane_px_per_mm = 1000.0;
    images[1].focal_plane_px_per_mm = 3300.0 / 3.2;
    images[2].focal_35mm_equivalent_mm = 2900.0 * 36.0 / 4000.0;

    const SharedCalibrationBootstrapResult result = buildSharedCalibrationBootstrap(images);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.group_reports.size(), 1U);
    const CalibrationBootstrapGroupReport& report = result.group_reports[0];
    EXPECT_DOUBLE_EQ(report.selected_f_px, 3200.0);
    EXPECT_EQ(report.selected_evidence, CalibrationBootstrapSource::exif_focal_plane_resolution);
    EXPECT_EQ(report.source, CalibrationBootstrapSource::shared_exif_group);
    EXPECT_NEAR(report.direct_exif_f_px_min, 2900.0, 1e-9);
    EXPECT_NEAR(report.direct_exif_f_px_max, 3300.0, 1e-9);
    EXPECT_EQ(report.direct_exif_images, 3U);
    EXPECT_EQ(report.focal_plane_images, 2U);
    EXPECT_EQ(report.equiv_35mm_images, 1U);
    EXPECT_EQ(result.exif_focal_images, 3U);
    EXPECT_EQ(result.fallback_focal_images, 1U);
    EXPECT_EQ(result.shared_exif_fallback_images, 1U);
    EXPECT_EQ(result.max_dim_fallback_images, 0U);

    ASSERT_EQ(result.image_reports.size(), 4U);
    EXPECT_EQ(result.image_reports[3].direct_source, CalibrationBootstrapSource::max_dim_fallback);
    EXPECT_EQ(result.image_reports[3].active_source, CalibrationBootstrapSource::shared_exif_group);
    EXPECT_DOUBLE_EQ(result.image_reports[3].active_intrinsics.f, 3200.0);
    EXPECT_EQ(result.image_reports[2].direct_source, CalibrationBootstrapSource::exif_35mm_equivalent);

    ASSERT_EQ(result.state.groups.size(), 1U);
    const MetashapeFrameCalibration& calibration = result.state.groups[0].calibration;
    EXPECT_EQ(calibration.projection, CentralCameraProjection::Frame);
    EXPECT_DOUBLE_EQ(calibration.f, 3200.0);
    EXPECT_DOUBLE_EQ(calibration.cx, 2000.0);
    EXPECT_DOUBLE_EQ(calibration.cy, 1500.0);
    EXPECT_EQ(result.pinhole_by_image.size(), 4U);
}

TEST(SharedCalibrationBootstrap, ThirtyFiveMillimetreMedianAndMaxDimensionGroups) {
    // Four 35 mm estimates 2800..3100: the lower middle value 2900 wins.
    std::vector<CalibrationBootstrapImage> images;
    const double estimates[] = {3100.0, 2800.0, 3000.0, 2900.0};
    for (std::int32_t id = 0; id < 4; ++id) {
        images.push_back(photo(id));
        images.back().focal_35mm_equivalent_mm = estimates[id] * 36.0 / 4000.0;
    }
    // A second camera without any EXIF evidence.
    for (std::int32_t id = 4; id < 6; ++id) {
        images.push_back(photo(id, 1920, 1080));
    }
    const SharedCalibrationBootstrapResult result = buildSharedCalibrationBootstrap(images);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.group_reports.size(), 2U);
    // Key order: 1920 x 1080 first.
    const CalibrationBootstrapGroupReport& noExif = result.group_reports[0];
    EXPECT_EQ(noExif.image_ids, (std::vector<std::int32_t>{4, 5}));
    EXPECT_DOUBLE_EQ(noExif.selected_f_px, 1920.0);
    EXPECT_EQ(noExif.source, CalibrationBootstrapSource::max_dim_fallback);
    EXPECT_EQ(noExif.selected_evidence, CalibrationBootstrapSource::max_dim_fallback);
    EXPECT_EQ(noExif.direct_exif_f_px_min, 0.0);
    EXPECT_EQ(noExif.direct_exif_f_px_max, 0.0);
    EXPECT_EQ(result.max_dim_fallback_images, 2U);
    EXPECT_EQ(result.fallback_focal_images, 2U);

    const CalibrationBootstrapGroupReport& exif = result.group_reports[1];
    EXPECT_NEAR(exif.selected_f_px, 2900.0, 1e-9);
    EXPECT_EQ(exif.selected_evidence, CalibrationBootstrapSource::exif_35mm_equivalent);
    EXPECT_EQ(result.state.group_by_image.at(5), 0);
    EXPECT_EQ(result.state.image_extent_by_image.at(5).width, 1920);
}

TEST(SharedCalibrationBootstrap, TooManyImagesFailGrouping) {
    std::vector<CalibrationBootstrapImage> images(1000002, photo(0, 2, 2));
    for (std::size_t i = 0; i < images.size(); ++i) {
        images[i].image_id = static_cast<std::int32_t>(i);
    }
    EXPECT_EQ(buildSharedCalibrationBootstrap(images).error, "CALIBRATION_BOOTSTRAP_GROUPING_INVALID");
}

TEST(SharedCalibrationBootstrap, SourceNames) {
    EXPECT_STREQ(calibrationBootstrapSourceName(CalibrationBootstrapSource::exif_focal_plane_resolution),
                 "exif_focal_plane_resolution");
    EXPECT_STREQ(calibrationBootstrapSourceName(CalibrationBootstrapSource::max_dim_fallback), "max_dim_fallback");
    EXPECT_STREQ(calibrationBootstrapSourceName(static_cast<CalibrationBootstrapSource>(4)), "invalid");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
