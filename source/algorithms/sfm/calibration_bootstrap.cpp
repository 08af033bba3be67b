#include "algorithms/sfm/calibration_bootstrap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

bool presentPositiveFinite(const std::optional<double>& value) {
    return value && std::isfinite(*value) && *value > 0.0;
}

// The focal-plane product is usable: both factors present, finite and
// positive, and their product finite.
bool focalPlaneUsable(const std::optional<double>& focal_mm, const std::optional<double>& focal_plane_px_per_mm) {
    return presentPositiveFinite(focal_mm) && presentPositiveFinite(focal_plane_px_per_mm) &&
           std::isfinite(*focal_mm * *focal_plane_px_per_mm);
}

template <typename Value>
std::string defaultFormatted(Value value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

SharedCalibrationBootstrapResult failure(const std::string& code) {
    SharedCalibrationBootstrapResult result;
    result.error = code;
    return result;
}

}  // namespace

const char* calibrationBootstrapSourceName(CalibrationBootstrapSource source) {
    switch (source) {
    case CalibrationBootstrapSource::exif_focal_plane_resolution: return "exif_focal_plane_resolution";
    case CalibrationBootstrapSource::exif_35mm_equivalent: return "exif_35mm_equivalent";
    case CalibrationBootstrapSource::shared_exif_group: return "shared_exif_group";
    case CalibrationBootstrapSource::max_dim_fallback: return "max_dim_fallback";
    }
    return "invalid";
}

ExifIntrinsicsEstimate estimateExifPinholeIntrinsics(std::uint64_t width,
                                                     std::uint64_t height,
                                                     const std::optional<double>& focal_mm,
                                                     const std::optional<double>& focal_plane_px_per_mm,
                                                     const std::optional<double>& focal_35mm_equivalent_mm) {
    ExifIntrinsicsEstimate estimate;
    estimate.intrinsics.cx = static_cast<double>(width) * 0.5;
    estimate.intrinsics.cy = static_cast<double>(height) * 0.5;
    const double longest = static_cast<double>(std::max(width, height));

    if (focal_mm && focal_plane_px_per_mm && *focal_mm > 0.0 && *focal_plane_px_per_mm > 0.0) {
        const double f = *focal_mm * *focal_plane_px_per_mm;
        if (std::isfinite(f) && f > 0.0) {
            estimate.intrinsics.f = f;
            estimate.is_fallback = false;
            return estimate;
        }
    }
    if (presentPositiveFinite(focal_35mm_equivalent_mm) && width != 0 && height != 0) {
        // The 36 mm width of the 35 mm frame lies along the longer image side.
        const double f = *focal_35mm_equivalent_mm * longest / 36.0;
        if (std::isfinite(f) && f > 0.0) {
            estimate.intrinsics.f = f;
            estimate.is_fallback = false;
            estimate.note = "35mm-equiv conversion used (sensor=FOV approximated); f=" + defaultFormatted(f) + " px";
            return estimate;
        }
    }
    estimate.intrinsics.f = longest;
    estimate.note = "No usable EXIF focal; falling back to max(width,height)=" + defaultFormatted(longest) + " px";
    return estimate;
}

SharedCalibrationBootstrapResult buildSharedCalibrationBootstrap(const std::vector<CalibrationBootstrapImage>& images) {
    if (images.empty()) {
        return failure("CALIBRATION_BOOTSTRAP_INPUT_EMPTY");
    }
    if (images.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return failure("CALIBRATION_BOOTSTRAP_IMAGE_COUNT_EXCEEDS_INT_RANGE");
    }
    const auto imageCount = static_cast<std::int32_t>(images.size());

    std::vector<CalibrationGroupImage> groupImages;
    groupImages.reserve(images.size());
    std::map<std::int32_t, const CalibrationBootstrapImage*> imageById;
    for (const CalibrationBootstrapImage& image : images) {
        if (image.image_id < 0 || image.image_id >= imageCount || image.width < 1 || image.height < 1) {
            return failure("CALIBRATION_BOOTSTRAP_INVALID_DENSE_IMAGE");
        }
        if (!imageById.emplace(image.image_id, &image).second) {
            return failure("CALIBRATION_BOOTSTRAP_DUPLICATE_IMAGE_ID");
        }
        groupImages.push_back(static_cast<const CalibrationGroupImage&>(image));
    }
    if (imageById.size() != images.size()) {
        return failure("CALIBRATION_BOOTSTRAP_INCOMPLETE_DENSE_IMAGE_IDS");
    }

    SharedCalibrationBootstrapResult result;
    result.grouping = buildCalibrationGroups(groupImages);
    if (result.grouping.invalid_image_count != 0 || result.grouping.duplicate_image_count != 0 ||
        result.grouping.group_id_by_image.size() != images.size() || result.grouping.groups.empty()) {
        return failure("CALIBRATION_BOOTSTRAP_GROUPING_INVALID");
    }

    std::map<std::int32_t, ExifIntrinsicsEstimate> estimateById;
    std::map<std::int32_t, CalibrationBootstrapSource> directSourceById;
    for (const auto& [id, image] : imageById) {
        ExifIntrinsicsEstimate estimate =
            estimateExifPinholeIntrinsics(static_cast<std::uint64_t>(image->width),
                                          static_cast<std::uint64_t>(image->height), image->focal_mm,
                                          image->focal_plane_px_per_mm, image->focal_35mm_equivalent_mm);
        if (!std::isfinite(estimate.intrinsics.f) || !(estimate.intrinsics.f > 0.0)) {
            return failure("CALIBRATION_BOOTSTRAP_INVALID_FOCAL");
        }
        CalibrationBootstrapSource source = CalibrationBootstrapSource::max_dim_fallback;
        if (estimate.is_fallback) {
            ++result.fallback_focal_images;
        } else {
            ++result.exif_focal_images;
            source = focalPlaneUsable(image->focal_mm, image->focal_plane_px_per_mm)
                         ? CalibrationBootstrapSource::exif_focal_plane_resolution
                         : CalibrationBootstrapSource::exif_35mm_equivalent;
        }
        estimateById.emplace(id, std::move(estimate));
        directSourceById.emplace(id, source);
    }

    result.group_reports.reserve(result.grouping.groups.size());
    result.image_reports.reserve(images.size());
    for (const CalibrationGroupEntry& group : result.grouping.groups) {
        RASSERT_SITE(5460122192707260122ULL,
                     !group.image_ids.empty() && std::is_sorted(group.image_ids.begin(), group.image_ids.end()),
                     group.group_id, group.image_ids.size());

        std::vector<double> allCandidates;
        std::vector<double> focalPlaneCandidates;
        for (const std::int32_t id : group.image_ids) {
            const auto estimate = estimateById.find(id);
            const auto source = directSourceById.find(id);
            if (estimate == estimateById.end() || source == directSourceById.end()) {
                return failure("CALIBRATION_BOOTSTRAP_GROUP_OWNER_MISSING");
            }
            if (estimate->second.is_fallback) {
                continue;
            }
            allCandidates.push_back(estimate->second.intrinsics.f);
            if (source->second == CalibrationBootstrapSource::exif_focal_plane_resolution) {
                focalPlaneCandidates.push_back(estimate->second.intrinsics.f);
            }
        }
        std::sort(allCandidates.begin(), allCandidates.end());
        std::sort(focalPlaneCandidates.begin(), focalPlaneCandidates.end());

        CalibrationBootstrapGroupReport report;
        report.group_id = group.group_id;
        report.image_ids = group.image_ids;
        report.direct_exif_images = allCandidates.size();
        report.focal_plane_images = focalPlaneCandidates.size();
        report.equiv_35mm_images = report.direct_exif_images - report.focal_plane_images;

        double focal = 0.0;
        const bool hasCandidates = !allCandidates.empty();
        if (!hasCandidates) {
            const auto first = estimateById.find(group.image_ids.front());
            if (first == estimateById.end()) {
                return failure("CALIBRATION_BOOTSTRAP_FALLBACK_OWNER_MISSING");
            }
            focal = first->second.intrinsics.f;
            result.max_dim_fallback_images += group.image_ids.size();
        } else {
            const bool useFocalPlane = !focalPlaneCandidates.empty();
            const std::vector<double>& selected_candidates = useFocalPlane ? focalPlaneCandidates : allCandidates;
            // Lower median: an even count takes the lower middle value, never an average.
            const std::size_t median_index = (selected_candidates.size() - 1U) / 2U;
            RASSERT_SITE(4050122192707260148ULL, median_index < selected_candidates.size(), median_index,
                         selected_candidates.size(), group.group_id);
            focal = selected_candidates[median_index];
            report.direct_exif_f_px_min = allCandidates.front();
            report.direct_exif_f_px_max = allCandidates.back();
            report.source = CalibrationBootstrapSource::shared_exif_group;
            report.selected_evidence = useFocalPlane ? CalibrationBootstrapSource::exif_focal_plane_resolution
                                                     : CalibrationBootstrapSource::exif_35mm_equivalent;
        }

        SfmCalibrationGroup calibrationGroup;
        calibrationGroup.group_id = group.group_id;
        calibrationGroup.calibration.projection = CentralCameraProjection::Frame;
        calibrationGroup.calibration.width = group.key.width;
        calibrationGroup.calibration.height = group.key.height;
        calibrationGroup.calibration.f = focal;
        calibrationGroup.calibration.cx = static_cast<double>(group.key.width) / 2.0;
        calibrationGroup.calibration.cy = static_cast<double>(group.key.height) / 2.0;
        result.state.groups.push_back(calibrationGroup);

        PinholeIntrinsics active;
        active.f = focal;
        active.cx = calibrationGroup.calibration.cx;
        active.cy = calibrationGroup.calibration.cy;
        for (const std::int32_t id : group.image_ids) {
            const auto record = imageById.find(id);
            const auto estimate = estimateById.find(id);
            const auto source = directSourceById.find(id);
            if (record == imageById.end() || estimate == estimateById.end() || source == directSourceById.end()) {
                return failure("CALIBRATION_BOOTSTRAP_IMAGE_REPORT_INPUT_MISSING");
            }
            if (!result.state.group_by_image.emplace(id, group.group_id).second ||
                !result.state.image_extent_by_image.emplace(id, SfmImageExtent{record->second->width,
                                                                              record->second->height})
                     .second ||
                !result.pinhole_by_image.emplace(id, active).second) {
                return failure("CALIBRATION_BOOTSTRAP_DUPLICATE_OUTPUT_OWNER");
            }
            CalibrationBootstrapImageReport imageReport;
            imageReport.image_id = id;
            imageReport.group_id = group.group_id;
            imageReport.direct_estimate = estimate->second;
            imageReport.active_intrinsics = active;
            imageReport.direct_source = source->second;
            imageReport.active_source =
                hasCandidates ? CalibrationBootstrapSource::shared_exif_group : CalibrationBootstrapSource::max_dim_fallback;
            if (hasCandidates && estimate->second.is_fallback) {
                ++result.shared_exif_fallback_images;
            }
            result.image_reports.push_back(std::move(imageReport));
        }
        report.selected_f_px = focal;
        result.group_reports.push_back(std::move(report));
    }

    std::sort(result.image_reports.begin(), result.image_reports.end(),
              [](const CalibrationBootstrapImageReport& a, const CalibrationBootstrapImageReport& b) {
                  return a.image_id < b.image_id;
              });

    const std::string stateError = validateSfmCalibrationState(result.state, imageCount);
    if (!stateError.empty()) {
        return failure("CALIBRATION_BOOTSTRAP_STATE_INVALID:" + stateError);
    }
    result.ok = true;
    return result;
}

}  // namespace kestrivan::algorithms::sfm
