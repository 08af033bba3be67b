#pragma once

// Small integer helpers with checked preconditions.

#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/rassert/rassert.h"

// (value + divisor - 1) / divisor: how many divisor-sized pieces cover value.
inline std::uint64_t divideRoundUp(std::uint64_t value, std::uint64_t divisor) {
    RASSERT(divisor > 0);
    return (value + divisor - 1) / divisor;
}

// The same value in a narrower integer type; fails when it does not fit.
template <typename Out, typename In>
Out narrowCast(In value) {
    static_assert(std::is_integral_v<Out> && std::is_integral_v<In> && std::is_unsigned_v<In>,
                  "narrowCast converts an unsigned value");
    RASSERT(value <= static_cast<In>(std::numeric_limits<Out>::max()));
    return static_cast<Out>(value);
}
