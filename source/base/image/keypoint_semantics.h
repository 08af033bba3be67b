#pragma once

#include <cstdint>

namespace kestrivan::base {

// Semantic class bits of a keypoint: bit 0 says it went through person
// classification, bit 1 that it lies on a person. A person bit without the
// classified bit (2) and any unknown bit are invalid.
[[nodiscard]] constexpr bool validKeypointSemanticFlags(std::uint32_t value) noexcept {
    return value < 4U && value != 2U;
}

}  // namespace kestrivan::base
