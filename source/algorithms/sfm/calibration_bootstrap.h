#pragma once

// The initial calibration of a structure-from-motion run: images grouped by
// calibration key, a pinhole focal length estimated per image from EXIF, one
// focal length per group chosen from its members' EXIF evidence. Principal
// points sit at the image centre and every distortion term is zero.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/calibration_groups.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

// Image ids must be dense: the n images of a call carry 0 .. n-1 in any order.
struct CalibrationBootstrapImage : CalibrationGroupImage {
    // EXIF FocalPlaneXResolution in pixels per millimetre.
    std::optional<double> focal_plane_px_per_mm;
    std::optional<double> focal_35mm_equivalent_mm;
};

struct ExifIntrinsicsEstimate {
    PinholeIntrinsics intrinsics;
    bool is_fallback = true;
    std::string note;  // empty when nothing needs explaining
};

enum class CalibrationBootstrapSource : std::int32_t {
    exif_focal_plane_resolution = 0,
    exif_35mm_equivalent = 1,
    shared_exif_group = 2,
    max_dim_fallback = 3,
};

struct CalibrationBootstrapGroupReport {
    std::int32_t group_id = 0;
    std::vector<std::int32_t> image_ids;
    std::uint64_t direct_exif_images = 0;
    std::uint64_t focal_plane_images = 0;
    std::uint64_t equiv_35mm_images = 0;
    CalibrationBootstrapSource selected_evidence = CalibrationBootstrapSource::max_dim_fallback;
    double selected_f_px = 0.0;
    double direct_exif_f_px_min = 0.0;
    double direct_exif_f_px_max = 0.0;
    CalibrationBootstrapSource source = CalibrationBootstrapSource::max_dim_fallback;
};

struct CalibrationBootstrapImageReport {
    std::int32_t image_id = 0;
    std::int32_t group_id = 0;
    ExifIntrinsicsEstimate direct_estimate;
    PinholeIntrinsics active_intrinsics;
    CalibrationBootstrapSource direct_source = CalibrationBootstrapSource::max_dim_fallback;
    CalibrationBootstrapSource active_source = CalibrationBootstrapSource::max_dim_fallback;
};

struct SharedCalibrationBootstrapResult {
    bool ok = false;
    std::string error;
    CalibrationGroupingResult grouping;
    SfmCalibrationState state;
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole_by_image;
    std::vector<CalibrationBootstrapImageReport> image_reports;  // ascending image id
    std::vector<CalibrationBootstrapGroupReport> group_reports;  // group order
    std::uint64_t exif_focal_images = 0;
    std::uint64_t fallback_focal_images = 0;
    // Fallback images of groups with EXIF evidence: they got the group's focal.
    std::uint64_t shared_exif_fallback_images = 0;
    // Images of groups without any EXIF evidence.
    std::uint64_t max_dim_fallback_images = 0;
};

// Input problems come back through ok and error; only broken invariants throw.
SharedCalibrationBootstrapResult buildSharedCalibrationBootstrap(const std::vector<CalibrationBootstrapImage>& images);

// Focal plane first, then the 35 mm equivalent, else max(width, height).
ExifIntrinsicsEstimate estimateExifPinholeIntrinsics(std::uint64_t width,
                                                     std::uint64_t height,
                                                     const std::optional<double>& focal_mm,
                                                     const std::optional<double>& focal_plane_px_per_mm,
                                                     const std::optional<double>& focal_35mm_equivalent_mm);

// The enumerator's name; "invalid" for any other value.
const char* calibrationBootstrapSourceName(CalibrationBootstrapSource source);

}  // namespace kestrivan::algorithms::sfm
