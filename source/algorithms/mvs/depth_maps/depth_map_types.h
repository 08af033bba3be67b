#pragma once

// A depth map as levels of detail: one level is a raster camera with a depth
// and a confidence per pixel (row-major, x + y * width); the pyramid holds
// the finest level and every halved level down to 1 x 1. This is also the
// form in which the depth map pack and the depth map viewer take depth maps.
//
// Stored depths are canonical: 0 (of either sign) marks a missing depth,
// anything else is finite and positive. A pixel without a valid depth has
// confidence 0; a valid depth may carry any confidence.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

namespace kestrivan::algorithms::mvs::depth_maps {

// Finite and > 0.
bool isValidDepth(float depth);
// 0, or valid.
bool isCanonicalDepth(float depth);

struct DepthMapLevel {
    std::uint32_t level = 0;  // 0 is the finest
    DepthRasterCamera camera;  // its width and height are the raster's
    std::vector<float> depth;
    std::vector<std::uint8_t> confidence;
};

// A non-owning view of a level, valid while the level lives unchanged.
struct DepthMapLevelView {
    std::uint32_t level = 0;
    DepthRasterCamera camera;
    std::span<const float> depth;
    std::span<const std::uint8_t> confidence;
};

struct DepthMapPyramid {
    std::string camera_id;  // never empty
    std::vector<DepthMapLevel> levels;  // levels[i].level == i; the last is 1 x 1
};

}  // namespace kestrivan::algorithms::mvs::depth_maps
