#pragma once

// Geometry of the renderer's inclusive prefix sum in blocks of 256: the scan
// of each block, then up to three levels of block sums (each level scans the
// last element of every block of the level below, with 0 for the first
// block), folded back from the top by adding element i / 256 of the level
// above to element i.

#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_host_device.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

inline constexpr std::uint32_t kPrefixSumBlock = 256;
inline constexpr std::uint32_t kPrefixSumSharedBytes = 1024;

KESTRIVAN_SPLAT_HD std::uint32_t prefixSumLevelLength(std::uint32_t below) {
    return (below + kPrefixSumBlock - 1U) / kPrefixSumBlock;
}

// Input of element j of a level of sums: 0 for j = 0, else the last element
// of block j - 1 of the level below (0 beyond its end).
KESTRIVAN_SPLAT_HD std::uint32_t prefixSumLevelInput(const std::uint32_t* below, std::uint32_t below_length,
                                                     std::uint32_t j) {
    if (j == 0U) {
        return 0U;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(j) * kPrefixSumBlock - 1U;
    return at < below_length ? below[at] : 0U;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
