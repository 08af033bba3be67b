#pragma once

// The runtime check a call fails, with everything the error carries, for
// tests that pin which check fires and what it reports.

#include <optional>
#include <string>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba::testing {

struct FailedCheck {
    std::string condition;
    std::string function;
    std::string file;
    std::string operands;
};

// Nothing when the call returns normally.
template <typename Call>
std::optional<FailedCheck> failedCheck(Call&& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return FailedCheck{error.condition(), error.function(), error.file(), error.message()};
    }
    return std::nullopt;
}

}  // namespace kestrivan::algorithms::sfm::ba::testing
