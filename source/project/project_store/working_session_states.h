#pragma once

// The lifecycle state written into a working session's "session.xml".

#include <cstdint>
#include <string_view>

namespace kestrivan::store {

enum class WorkingSessionState : std::uint8_t {
    Active = 0,
    Accepted = 1,
    Discarded = 2,
    Promoted = 3,
    Closed = 4,
    Invalid = 5,
};

// "active", "accepted", "discarded", "promoted", "closed"; empty for any
// other value.
std::string_view toString(WorkingSessionState state);

// The state of an exact, case-sensitive text; Invalid for anything else.
WorkingSessionState parseWorkingSessionState(std::string_view text);

// The name of state number 0 to 4; empty for other numbers.
std::string_view workingSessionStateName(int state);

} // namespace kestrivan::store
