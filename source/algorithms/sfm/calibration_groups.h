#pragma once

// Which images share one set of intrinsics: an exact grouping key per image
// from its raster size, EXIF focal length and zoom, normalised camera and
// lens texts and a physical hint from the caller; equal keys form a group.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrivan::algorithms::sfm {

inline constexpr std::int32_t kMaximumCalibrationGroupImageId = 1000000;

struct CalibrationGroupImage {
    std::int32_t image_id = 0;  // 0 .. kMaximumCalibrationGroupImageId
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::optional<double> focal_mm;
    // EXIF texts as read, not yet normalised.
    std::string camera_make;
    std::string camera_model;
    std::string lens_make;
    std::string lens_model;
    // The physical camera or the caller's grouping policy (a temporal camera,
    // a source video); empty when the caller has none.
    std::string physical_hint;
    // With a non-empty normalised hint, the EXIF values take no part in the key.
    bool physical_hint_authoritative = false;
    std::optional<double> digital_zoom;
    // Carried, not read here.
    std::optional<std::string> orientation;
    std::optional<double> focus_m;
    std::optional<double> aperture_f;
};

// Members compare in declaration order; an absent number sorts before any
// present one, texts compare byte-wise as unsigned characters.
struct CalibrationGroupKey {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::optional<double> focal_mm;      // only when finite and > 0
    std::optional<double> digital_zoom;  // only when finite and > 0
    std::string camera_make;
    std::string camera_model;
    std::string lens_make;
    std::string lens_model;
    std::string physical_hint;

    bool operator==(const CalibrationGroupKey&) const = default;
};

bool operator<(const CalibrationGroupKey& left, const CalibrationGroupKey& right);

struct CalibrationGroupEntry {
    std::int32_t group_id = 0;  // dense, equal to the position in the result
    CalibrationGroupKey key;
    std::vector<std::int32_t> image_ids;  // ascending, never empty
};

struct CalibrationGroupingResult {
    std::vector<CalibrationGroupEntry> groups;  // ascending key order
    // Index = image id; -1 for an id no accepted image carries.
    std::vector<std::int32_t> group_id_by_image;
    std::int32_t invalid_image_count = 0;
    std::int32_t duplicate_image_count = 0;
};

// Lower case (C locale classification of each byte), white-space runs folded
// into one blank, no blank at either end.
std::string normalizeCalibrationText(const std::string& text);

// The stable text of a key, recognised again when an earlier catalogue
// persisted it; length prefixes keep it unambiguous.
std::string calibrationGroupKeyText(const CalibrationGroupKey& key);

// Invalid images (id outside 0..1000000, width or height below 1) and
// repeated ids are skipped and counted, not reported as errors.
CalibrationGroupingResult buildCalibrationGroups(const std::vector<CalibrationGroupImage>& images);

}  // namespace kestrivan::algorithms::sfm
