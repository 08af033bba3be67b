#include "algorithms/keypoints_matching/feature_matching_pipeline.h"

#include <cmath>
#include <span>

#include "algorithms/keypoints_matching/matching/matching.h"
#include "base/image/keypoint_semantics.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

std::size_t filterSiftFeaturesByIgnoredMask(std::vector<SiftKeypoint>& keypoints,
                                            std::vector<SiftDescriptorRow>& descriptors, IgnoredMaskView ignoredMask) {
    RASSERT(keypoints.size() == descriptors.size() && ignoredMask.width() > 0U && ignoredMask.height() > 0U,
            keypoints.size(), descriptors.size(), ignoredMask.width(), ignoredMask.height());
    std::vector<SiftKeypoint> kept_keypoints;
    std::vector<SiftDescriptorRow> kept_descriptors;
    kept_keypoints.reserve(keypoints.size());
    kept_descriptors.reserve(descriptors.size());
    std::size_t removed = 0;
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
        // floor, not truncation: -0.5 lies outside the mask, not on column 0.
        // A non-finite coordinate or one beyond int fails the bounds check
        // through its clamped value.
        const double fx = std::floor(static_cast<double>(keypoints[i].x));
        const double fy = std::floor(static_cast<double>(keypoints[i].y));
        const bool representable = std::isfinite(fx) && std::isfinite(fy) && fx >= -1.0 && fy >= -1.0 &&
                                   fx <= 2147483647.0 && fy <= 2147483647.0;
        const int x = representable ? static_cast<int>(fx) : -1;
        const int y = representable ? static_cast<int>(fy) : -1;
        RASSERT(x >= 0 && y >= 0 && static_cast<std::size_t>(x) < ignoredMask.width() &&
                    static_cast<std::size_t>(y) < ignoredMask.height(),
                i, keypoints[i].x, keypoints[i].y, ignoredMask.width(), ignoredMask.height());
        const std::uint8_t maskValue =
            *ignoredMask.pixel(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
        RASSERT(maskValue == 0U || maskValue == 255U, i, x, y, static_cast<unsigned>(maskValue));
        if (maskValue == 255U) {
            ++removed;
            continue;
        }
        kept_keypoints.push_back(keypoints[i]);
        kept_descriptors.push_back(descriptors[i]);
    }
    keypoints.swap(kept_keypoints);
    descriptors.swap(kept_descriptors);
    return removed;
}

DetectedImageFeatures retainSpatialDetectorRows(DetectedImageFeatures image, int width, int height, int row_limit,
                                                std::uint32_t required_flags) {
    RASSERT(image.keypoints.size() == image.descriptors.size() &&
                (image.semantic_flags.empty() || image.semantic_flags.size() == image.keypoints.size()),
            image.keypoints.size(), image.descriptors.size(), image.semantic_flags.size());
    if (required_flags != 0U) {
        base::validateKeypointPriorityFlags(image.semantic_flags, image.keypoints.size(), required_flags);
    }
    if (row_limit <= 0 || static_cast<std::size_t>(row_limit) >= image.keypoints.size()) {
        return image;
    }
    const std::vector<std::uint64_t> selected = selectMatchingStageKeypointIndices(
        image.keypoints, width, height, row_limit, required_flags, image.semantic_flags);
    DetectedImageFeatures retained;
    retained.keypoints.reserve(selected.size());
    retained.descriptors.reserve(selected.size());
    if (!image.semantic_flags.empty()) {
        retained.semantic_flags.reserve(selected.size());
    }
    for (const std::uint64_t row : selected) {
        RASSERT(row < image.keypoints.size(), row, image.keypoints.size());
        retained.keypoints.push_back(image.keypoints[row]);
        retained.descriptors.push_back(image.descriptors[row]);
        if (!image.semantic_flags.empty()) {
            retained.semantic_flags.push_back(image.semantic_flags[row]);
        }
    }
    return retained;
}

}  // namespace kestrivan::algorithms
