#pragma once

#include <string>
#include <utility>

#include "base/rassert/rassert.h"

namespace matching_test {

// The condition text of the runtime check that `body` failed, or a marker
// when every check held.
template <typename Body>
std::string runtimeCheckCondition(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return "(no runtime check failed)";
}

}  // namespace matching_test
