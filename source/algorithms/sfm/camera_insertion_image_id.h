#pragma once

// Image ids of camera insertion are ints; track observations carry their
// image as an unsigned 64-bit index. The index is read as a signed value (an
// index stored from a negative id comes back as that id); a value outside the
// int range names no image of the run. Truncating it instead would alias
// index 2^32 + k with image k.

#include <cstdint>
#include <limits>
#include <optional>

namespace kestrivan::algorithms::sfm {

inline std::optional<std::int32_t> insertionImageId(std::uint64_t image_index) noexcept {
    const auto value = static_cast<std::int64_t>(image_index);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace kestrivan::algorithms::sfm
