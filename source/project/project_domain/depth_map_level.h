#pragma once

#include <cstdint>

namespace kestrivan::domain {

// One level of detail of a camera's depth map: level 0 is full resolution,
// every further level halves the previous one (rounding up).
struct DepthMapLevel {
    std::uint32_t level = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    std::uint64_t validPixelCount = 0;
};

}  // namespace kestrivan::domain
