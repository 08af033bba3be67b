#pragma once

#include <cstdint>
#include <string>

namespace kestrivan::service {

// How well the best aligned camera sees the final points of an alignment.
struct AlignmentVisibilitySummary {
    std::uint64_t finalVisiblePointCount = 0;
    std::uint64_t maximumCameraVisiblePointCount = 0;
    double maximumCameraVisibleFraction = 0.0;
    std::string maximumCameraImageId;
    std::uint32_t maximumCameraImageOrdinal = 0;
    std::uint64_t alignedCameraCount = 0;
};

} // namespace kestrivan::service
