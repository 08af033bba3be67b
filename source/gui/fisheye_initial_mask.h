#pragma once

// The first ignore mask of a photo taken through a fisheye lens: everything
// outside the image circle is black housing, not scene, so it is ignored.

#include "project/project_domain/media_catalog.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrivan::gui {

struct InitialFisheyeMask {
    std::shared_ptr<const std::vector<std::uint8_t>> pngBytes;  // 8-bit grey
    std::uint64_t ignoredPixels = 0;
};

// 255 for every pixel farther than 0.9 x radius from the image centre (the
// rim of the circle is dark and soft too), 0 elsewhere.
InitialFisheyeMask makeInitialFisheyeMask(const domain::ImageRecord& image, std::uint32_t detectedRadiusPixels);

}  // namespace kestrivan::gui
