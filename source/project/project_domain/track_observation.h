#pragma once

// Track observations: which 3D point each keypoint of an image sees.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::domain {

// 8 bytes; the track pack copies it as it is.
struct TrackObservation {
    std::uint32_t point3dIndex = 0;   // row of the point in the alignment's 3D point pack
    std::uint32_t keypointIndex = 0;  // row of the observing keypoint in its image

    bool operator==(const TrackObservation&) const = default;
};
static_assert(sizeof(TrackObservation) == 8);

// The observations of one image.
struct ImageTracks {
    std::string imageId;  // not stored in the track pack
    std::uint32_t imageOrdinal = 0;
    std::vector<TrackObservation> observations;

    bool operator==(const ImageTracks&) const = default;
};

}  // namespace kestrivan::domain
