#pragma once

#include <cstdint>
#include <vector>

namespace kestrivan::domain {

// The keypoint matches of one image pair: indicesA[i] of image A matches
// indicesB[i] of image B. Both lists hold matchCount entries.
struct MatchPair {
    std::uint32_t imageOrdinalA = 0;
    std::uint32_t imageOrdinalB = 0;
    std::uint32_t matchCount = 0;
    std::vector<std::uint32_t> indicesA;
    std::vector<std::uint32_t> indicesB;
};

}  // namespace kestrivan::domain
