#pragma once

// The condition text of the runtime check that a call fails, for tests that
// pin which invariant a bad input breaks.

#include <string>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::testing {

// The failed condition, or "" when the call returns normally.
template <typename Call>
std::string failedCondition(Call&& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return std::string();
}

}  // namespace kestrivan::algorithms::sfm::testing
