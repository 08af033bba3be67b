#pragma once

// The two documents at the top of a temporary working session folder:
// "session.xml" (identity and lifecycle) and "recovery_state.xml" (the newest
// working root). Pure text conversions; the caller does the file I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrivan::store {

struct WorkingSessionMetadata {
    std::string fileType = "quendril.working.session";
    std::int32_t formatVersion = 1;
    std::string projectUuid;
    std::string sessionId;
    std::string state;
    std::string createdUtc;
    std::string lastUpdatedUtc;
    std::string kvxPath;
    std::string filesPath;
    std::uint64_t baseSavedGeneration = 0;
    std::uint64_t latestWorkingGeneration = 0;

    bool operator==(const WorkingSessionMetadata&) const = default;
};

struct WorkingRecoveryState {
    std::string fileType = "quendril.recovery.state";
    std::int32_t formatVersion = 1;
    std::string projectUuid;
    std::string sessionId;
    std::string state;
    std::uint64_t baseSavedGeneration = 0;
    std::string latestWorkingRoot;  // relative to the session folder
    std::string latestWorkingUtc;

    bool operator==(const WorkingRecoveryState&) const = default;
};

// The document text, attributes in their fixed order; nothing is checked.
std::string writeWorkingSessionXml(const WorkingSessionMetadata& metadata);
std::string writeWorkingRecoveryStateXml(const WorkingRecoveryState& state);

// The record, or nothing when the text is not an acceptable document.
std::optional<WorkingSessionMetadata> readWorkingSessionXml(std::string_view text);
std::optional<WorkingRecoveryState> readWorkingRecoveryStateXml(std::string_view text);

} // namespace kestrivan::store
