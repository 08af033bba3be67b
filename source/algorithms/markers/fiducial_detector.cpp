#include "algorithms/markers/fiducial_detector.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <opencv2/core.hpp>

#include "algorithms/markers/circular_target_detections.h"
#include "algorithms/markers/opencv_aruco.h"
#include "algorithms/markers/qr_fiducial_detector.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

constexpr std::string_view kBackend = "opencv-aruco+marker-detection";

bool unmaskedPixel(const FiducialImagePoint& point, const GrayImageView& mask) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
        return false;
    }
    const double column = std::round(point.x);  // halves away from zero
    const double row = std::round(point.y);
    if (column < 0.0 || row < 0.0 || column >= static_cast<double>(mask.width()) ||
        row >= static_cast<double>(mask.height())) {
        return false;
    }
    const std::uint8_t* data = mask.data();
    return data[static_cast<std::size_t>(row) * mask.strideBytes() + static_cast<std::size_t>(column)] == 0U;
}

void admit(FiducialDetection&& detection, const GrayImageView* ignoredMask, FiducialDetectionResult& result) {
    if (isAdmittedByIgnoredMask(detection, ignoredMask)) {
        result.detections.push_back(std::move(detection));
    } else {
        ++result.rejected_by_mask;
    }
}

void detectSquareTags(const cv::Mat& image, FiducialFamily family, bool subpixel, const GrayImageView* ignoredMask,
                      FiducialDetectionResult& result) {
    const std::optional<std::int32_t> dictionaryId = arucoDictionaryForFamily(family);
    RASSERT(dictionaryId.has_value(), static_cast<std::int32_t>(family));
    std::vector<std::vector<cv::Point2f>> corners;
    std::vector<int> ids;
    opencv_aruco::detectPredefinedMarkers(image, *dictionaryId, subpixel, corners, ids);
    RASSERT(corners.size() == ids.size(), corners.size(), ids.size(), fiducialFamilyName(family));
    result.raw += corners.size();
    for (std::size_t index = 0; index < ids.size(); ++index) {
        RASSERT(index < corners.size(), index, corners.size());
        RASSERT(corners[index].size() == 4U, corners[index].size(), ids[index]);
        RASSERT(ids[index] >= 0, ids[index], fiducialFamilyName(family));
        FiducialDetection detection;
        detection.family = family;
        detection.id = static_cast<std::uint32_t>(ids[index]);
        for (std::size_t cornerIndex = 0; cornerIndex < detection.corners.size(); ++cornerIndex) {
            RASSERT(cornerIndex < corners[index].size(), cornerIndex, corners[index].size());
            const cv::Point2f& corner = corners[index][cornerIndex];
            detection.corners[cornerIndex] = {static_cast<double>(corner.x), static_cast<double>(corner.y)};
            detection.center.x += 0.25 * detection.corners[cornerIndex].x;
            detection.center.y += 0.25 * detection.corners[cornerIndex].y;
        }
        admit(std::move(detection), ignoredMask, result);
    }
}

}  // namespace

bool isAdmittedByIgnoredMask(const FiducialDetection& detection, const GrayImageView* ignoredMask) {
    if (ignoredMask == nullptr) {
        return true;
    }
    if (!unmaskedPixel(detection.center, *ignoredMask)) {
        return false;
    }
    for (const FiducialImagePoint& corner : detection.corners) {
        if (!unmaskedPixel(corner, *ignoredMask)) {
            return false;
        }
    }
    return std::all_of(detection.code_corners.begin(), detection.code_corners.end(),
                       [ignoredMask](const FiducialCodeCorner& corner) {
                           return unmaskedPixel(corner.point, *ignoredMask);
                       });
}

bool fiducialDetectionLess(const FiducialDetection& lhs, const FiducialDetection& rhs) {
    if (lhs.family != rhs.family) {
        return static_cast<std::int32_t>(lhs.family) < static_cast<std::int32_t>(rhs.family);
    }
    // std::string compares its chars as unsigned bytes.
    if (const int content = lhs.qr_content.compare(rhs.qr_content); content != 0) {
        return content < 0;
    }
    if (lhs.id != rhs.id) {
        return lhs.id < rhs.id;
    }
    if (lhs.center.y != rhs.center.y) {
        return lhs.center.y < rhs.center.y;
    }
    return lhs.center.x < rhs.center.x;
}

FiducialDetectionResult detectFiducials(const GrayImageView& gray, const GrayImageView* ignoredMask,
                                        const FiducialDetectionOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    RASSERT(gray.width() > 0U && gray.height() > 0U, gray.width(), gray.height());
    if (ignoredMask != nullptr) {
        RASSERT(ignoredMask->width() == gray.width() && ignoredMask->height() == gray.height(),
                ignoredMask->width(), ignoredMask->height(), gray.width(), gray.height());
    }
    // OpenCV sizes matrices in int.
    RASSERT(gray.width() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                gray.height() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            gray.width(), gray.height());
    FiducialDetectionResult result;
    result.backend = std::string(kBackend);

    const std::vector<FiducialFamily> families =
        options.families.empty() ? std::vector<FiducialFamily>{FiducialFamily::Aruco4x4_250} : options.families;
    RASSERT(!families.empty());
    RASSERT(std::all_of(families.begin(), families.end(), [](const FiducialFamily family) { return fiducialFamilyName(family) != "invalid"; }));
    for (std::size_t lhs = 0; lhs < families.size(); ++lhs) {
        for (std::size_t rhs = lhs + 1; rhs < families.size(); ++rhs) {
            RASSERT(families[lhs] != families[rhs], lhs, rhs, fiducialFamilyName(families[lhs]));
        }
    }

    // A header over the caller's pixels; OpenCV only reads through it.
    const cv::Mat image(static_cast<int>(gray.height()), static_cast<int>(gray.width()), CV_8UC1,
                        const_cast<std::uint8_t*>(gray.data()), gray.strideBytes());
    for (const FiducialFamily family : families) {
        if (const std::optional<std::uint32_t> cells = fiducialFamilyCircularCodeBits(family)) {
            for (FiducialDetection& detection : detectCircularTargets(image, family, *cells, result.raw)) {
                admit(std::move(detection), ignoredMask, result);
            }
            continue;
        }
        if (family == FiducialFamily::Qr) {
            // Masked landmark by landmark inside, so no whole-code mask test.
            FiducialDetectionResult qr = detectQrFiducials(gray, ignoredMask);
            result.raw += qr.raw;
            result.qr_refined_corners += qr.qr_refined_corners;
            result.qr_rejected_corners += qr.qr_rejected_corners;
            result.backend += ";" + qr.backend;
            std::move(qr.detections.begin(), qr.detections.end(), std::back_inserter(result.detections));
            continue;
        }
        detectSquareTags(image, family, options.subpixelCornerRefinement, ignoredMask, result);
    }

    std::stable_sort(result.detections.begin(), result.detections.end(), fiducialDetectionLess);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    result.elapsed_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
    return result;
}

}  // namespace kestrivan::algorithms::markers
