#pragma once

// The session marker ("quendril.project.session") and the recovery session
// state ("quendril.recovery.session.state"): the two small documents that let
// the project store notice a writer session that ended without closing and
// offer its unsaved work. Each is one empty root element with one attribute
// per line.
//
// Session ids end up in file names and in the store's file-name patterns, so
// a document whose sessionId is not a plain run of 1 to 25 hexadecimal
// digits is not accepted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrivan::format {

enum class SessionMarkerState : std::uint8_t {
    Active = 0,
    Closed = 1,
    HeartbeatStale = 2,
};

struct SessionMarker {
    std::uint32_t formatVersion = 1;
    std::string sessionId;
    SessionMarkerState state = SessionMarkerState::Active;
    std::uint64_t processId = 0;
    std::string startedUtc;
    std::string lastHeartbeatUtc;
    std::string closedUtc; // empty while the session is open
    std::uint64_t baseSavedGeneration = 0;
    std::uint64_t latestRecoveryGeneration = 0;

    bool operator==(const SessionMarker&) const = default;
};

enum class RecoveryResolution : std::uint8_t {
    Unresolved = 0,
    Accepted = 1,
    Promoted = 2,
    Discarded = 3,
};

struct RecoverySessionState {
    std::uint32_t formatVersion = 1;
    std::string sessionId;
    RecoveryResolution state = RecoveryResolution::Unresolved;
    std::string latestRecoveryRoot;
    std::string latestRecoveryUtc;
    std::string baseSavedRoot;
    std::uint64_t baseSavedGeneration = 0;

    bool operator==(const RecoverySessionState&) const = default;
};

// The longest session id a recovery root file name can hold.
inline constexpr std::size_t kMaxSessionIdLength = 25;

// 1 to kMaxSessionIdLength characters, each 0-9, a-f or A-F.
bool isValidSessionId(std::string_view sessionId);

// "active", "closed", "heartbeat-stale"; "unknown" for any other value.
std::string_view sessionMarkerStateText(SessionMarkerState state);

// "unresolved", "accepted", "promoted", "discarded"; "unknown" otherwise.
std::string_view recoveryResolutionText(RecoveryResolution state);

// Never fail and check nothing; a record the readers would refuse (another
// formatVersion, an unusable sessionId) is written as it is.
std::string writeSessionXml(const SessionMarker& marker);
std::string writeRecoverySessionStateXml(const RecoverySessionState& state);

// The record, or nothing when the text is not an acceptable document.
std::optional<SessionMarker> readSessionXml(std::string_view text);
std::optional<RecoverySessionState> readRecoverySessionStateXml(std::string_view text);

} // namespace kestrivan::format
