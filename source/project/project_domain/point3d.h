#pragma once

// One triangulated point of an alignment, as the 3D point pack stores it
// plus the user's deletion mark.

#include <cstdint>

namespace kestrivan::domain {

struct Point3D {
    float x = 0.0F;
    float y = 0.0F;
    float z = 0.0F;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool valid = true;  // the triangulation verified the point
    // Not stored in the 3D point pack: non-zero when the alignment's point
    // deletions remove the point. Readers of the pack leave it 0.
    std::uint8_t deleted = 0;

    bool operator==(const Point3D&) const = default;
};

}  // namespace kestrivan::domain
