#pragma once

#include <functional>
#include <string>

#include "base/rassert/rassert.h"

namespace kestrivan::test_support {

// The condition text of the runtime check that the call fails, or "" when it
// passes.
inline std::string failedCondition(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return std::string(error.condition());
    }
    return "";
}

}  // namespace kestrivan::test_support
