#pragma once

#include <cstdint>

namespace kestrivan::gui {

// The match stage the match matrix shows.
enum class MatchMatrixMode : std::int32_t {
    Basic = 0,
    Coarse = 1,
    Fine = 2,
    Alignment = 3,
};

}  // namespace kestrivan::gui
