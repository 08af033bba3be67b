#pragma once

// A point of a reconstruction: the position that triangulation or bundle
// adjustment gave the scene point of one feature track.

#include <array>
#include <cstdint>

namespace kestrivan::algorithms::sfm {

// `track_id` is the id of the track the point triangulates, narrowed to int
// (track ids always fit); `xyz` is in world units.
struct TriangulatedPoint {
    std::int32_t track_id = 0;
    std::array<double, 3> xyz{0.0, 0.0, 0.0};
};

}  // namespace kestrivan::algorithms::sfm
