#include "algorithms/keypoints_detector/sift_detection_region.h"

#include <cmath>
#include <cstdint>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

// The mask pixel under floor(x) + offset_x, floor(y) + offset_y, read
// through a checked view; masks are binary, so anything else is a failure.
std::uint8_t binaryMaskPixel(const base::image::Image& mask, float x, float y, std::size_t offset_x,
                             std::size_t offset_y) {
    const auto view = mask.view<std::uint8_t, 1>();
    const std::uint8_t value = *view.pixel(static_cast<std::size_t>(std::floor(x)) + offset_x,
                                           static_cast<std::size_t>(std::floor(y)) + offset_y);
    RASSERT(value == 0U || value == 255U, value);
    return value;
}

}  // namespace

bool SiftDetectionRegion::allows(float x, float y) const {
    if (ignored == nullptr) {
        return true;
    }
    RASSERT(ignored->format() == base::image::PixelFormat::Gray8 && std::isfinite(x) && std::isfinite(y) && x >= 0 &&
                y >= 0 && double(x) + offset_x < ignored->width() && double(y) + offset_y < ignored->height(),
            x, y, offset_x, offset_y);
    return binaryMaskPixel(*ignored, x, y, offset_x, offset_y) == 0U;
}

bool SiftDetectionRegion::prioritizes(float x, float y) const {
    if (priority_membership == nullptr) {
        return false;
    }
    RASSERT(priority_membership->format() == base::image::PixelFormat::Gray8 && std::isfinite(x) &&
                std::isfinite(y) && x >= 0 && y >= 0 && double(x) + offset_x < priority_membership->width() &&
                double(y) + offset_y < priority_membership->height(),
            x, y, offset_x, offset_y);
    return binaryMaskPixel(*priority_membership, x, y, offset_x, offset_y) == 255U;
}

}  // namespace kestrivan::algorithms
