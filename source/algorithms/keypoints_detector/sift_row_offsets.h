#pragma once

#include <cstdint>
#include <span>

namespace kestrivan::algorithms {

// Exclusive prefix sums of per-row counts read back from a device, whose
// total the device also reported; a count that does not fit the rest of the
// total, or counts that do not add up to it, fail a runtime check.
void siftExclusiveRowOffsets(std::span<const std::int32_t> counts, std::span<std::int32_t> offsets,
                             std::int32_t total);

}  // namespace kestrivan::algorithms
