#include "project/project_store/working_session_states.h"

namespace kestrivan::store {
namespace {

constexpr std::string_view kNames[] = {"active", "accepted", "discarded", "promoted", "closed"};

} // namespace

std::string_view toString(WorkingSessionState state)
{
    const auto index = static_cast<std::size_t>(state);
    return index < std::size(kNames) ? kNames[index] : std::string_view();
}

WorkingSessionState parseWorkingSessionState(std::string_view text)
{
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (kNames[i] == text) {
            return static_cast<WorkingSessionState>(i);
        }
    }
    return WorkingSessionState::Invalid;
}

std::string_view workingSessionStateName(int state)
{
    return state >= 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : std::string_view();
}

} // namespace kestrivan::store
