#include "algorithms/keypoints_detector/keypoint_semantics.h"

#include <cmath>
#include <cstddef>

#include "base/image/keypoint_semantics.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

std::vector<std::uint32_t> classifyPersonKeypointCenters(std::span<const SiftKeypoint> keypoints,
                                                         MembershipMaskView membership) {
    std::vector<std::uint32_t> flags;
    flags.reserve(keypoints.size());
    const double width = static_cast<double>(membership.width());
    const double height = static_cast<double>(membership.height());
    for (std::size_t row = 0; row < keypoints.size(); ++row) {
        const SiftKeypoint& keypoint = keypoints[row];
        // Compared as doubles before truncation: -0.5 would truncate to 0 and
        // 1e30 would not fit an index.
        const double x = keypoint.x;
        const double y = keypoint.y;
        RASSERT(std::isfinite(x) && std::isfinite(y) && x >= 0.0 && y >= 0.0 && x < width && y < height, row, x, y,
                membership.width(), membership.height());
        const std::uint8_t value =
            *membership.pixel(static_cast<std::size_t>(keypoint.x), static_cast<std::size_t>(keypoint.y));
        RASSERT(value == 0 || value == 255, row, static_cast<unsigned>(value));
        flags.push_back(value == 255 ? (base::kKeypointPersonClassified | base::kKeypointPerson)
                                     : base::kKeypointPersonClassified);
    }
    return flags;
}

}  // namespace kestrivan::algorithms
