#pragma once

// A point of a reconstruction: the position that triangulation or bundle
// adjustment gave the scene point of one feature track.

#include <array>
#include <cstdint>
#include <string>

namespace kestrivan::algorithms::sfm {

// `track_id` is the id of the track the point triangulates, narrowed to int
// (track ids always fit); `xyz` is in world units. Triangulation records the
// viewing-ray angle of the pair that produced the point and how many usable
// observations its track had; `label` is free text that stages may attach
// and that copies of the point carry along. Producers leave what they do not
// know zero or empty.
struct TriangulatedPoint {
    std::int32_t track_id = 0;
    std::array<double, 3> xyz{0.0, 0.0, 0.0};
    double triangulation_angle_deg = 0.0;
    std::int32_t observation_count = 0;
    std::string label{};
};

}  // namespace kestrivan::algorithms::sfm
