#pragma once

// The largest RANSAC iteration cap a PnP of registration or camera insertion
// may be given; one definition so both can be used in one translation unit.

#include <cstdint>

namespace kestrivan::algorithms::sfm {

inline constexpr std::int32_t kMaximumPnpRansacIterations = 100;

}  // namespace kestrivan::algorithms::sfm
