#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/rassert/rassert.h"

namespace kestrivan::base {

// Semantic class bits of a keypoint, one 32-bit word per keypoint row: bit 0
// says it went through person classification, bit 1 that the classifier put
// it on a person. Person detection writes 3 for a person keypoint and 1 for a
// background keypoint; 0 means not classified.
inline constexpr std::uint32_t kKeypointPersonClassified = 1U;
inline constexpr std::uint32_t kKeypointPerson = 2U;
inline constexpr std::uint32_t kKnownKeypointSemanticFlags = kKeypointPersonClassified | kKeypointPerson;

// A person bit without the classified bit (2) and any unknown bit are invalid.
[[nodiscard]] constexpr bool validKeypointSemanticFlags(std::uint32_t value) noexcept {
    return value < 4U && value != 2U;
}

// The flags of one image that a priority rule reads: exactly one per row, the
// rule's required bits all known, and every flag valid.
inline void validateKeypointPriorityFlags(std::span<const std::uint32_t> flags, std::size_t row_count,
                                          std::uint32_t required_flags) {
    RASSERT(flags.size() == row_count && (required_flags & ~kKnownKeypointSemanticFlags) == 0U, flags.size(),
            row_count, required_flags);
    for (const std::uint32_t value : flags) {
        RASSERT(validKeypointSemanticFlags(value), value);
    }
}

// Flags that class-separated work relies on: besides the priority checks,
// every keypoint must have been classified.
inline void validateClassifiedKeypointFlags(std::span<const std::uint32_t> flags, std::size_t row_count) {
    validateKeypointPriorityFlags(flags, row_count, kKeypointPersonClassified);
    for (const std::uint32_t value : flags) {
        RASSERT((value & kKeypointPersonClassified) != 0U, value);
    }
}

// For callers that hold no separate row count: one flag per flag.
inline void validateClassifiedKeypointFlags(std::span<const std::uint32_t> flags) {
    validateClassifiedKeypointFlags(flags, flags.size());
}

}  // namespace kestrivan::base
