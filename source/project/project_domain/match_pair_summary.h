#pragma once

// How many matches one image pair has in one matching stage, without the
// matches themselves: what the match matrix shows.

#include <cstdint>

namespace kestrivan::domain {

// The pair is stored with the smaller ordinal first.
struct MatchPairSummary {
    std::uint32_t imageOrdinalA = 0;
    std::uint32_t imageOrdinalB = 0;
    std::uint32_t matchCount = 0;

    bool operator==(const MatchPairSummary&) const = default;
};

} // namespace kestrivan::domain
