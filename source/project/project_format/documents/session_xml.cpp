#include "project/project_format/documents/session_xml.h"

#include <utility>

#include "project/project_format/documents/document_text.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;

constexpr std::string_view kSessionFileType = "quendril.project.session";
constexpr std::string_view kRecoveryStateFileType = "quendril.recovery.session.state";
constexpr std::size_t kIndent = 4;

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The root is an empty element: from the nearest "<" at or before the first
// occurrence of `name` to the first "/>" after that occurrence.
std::optional<std::string_view> findEmptyRoot(std::string_view text, std::string_view name)
{
    const std::size_t at = text.find(name);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t lt = text.rfind('<', at);
    if (lt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t close = text.find("/>", at + name.size());
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(lt, close + 2 - lt);
}

// fileType exact, formatVersion reading as 1, and a usable sessionId.
std::optional<std::string> readHeader(std::string_view element, std::string_view fileType)
{
    const std::optional<std::string> type = findXmlAttribute(element, "fileType");
    if (!type || *type != fileType) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> version = readXmlUnsignedAttribute(element, "formatVersion");
    if (!version || *version != 1) {
        return std::nullopt;
    }
    std::optional<std::string> sessionId = findXmlAttribute(element, "sessionId");
    if (!sessionId || !isValidSessionId(*sessionId)) {
        return std::nullopt;
    }
    return sessionId;
}

std::string textOrEmpty(std::string_view element, std::string_view name)
{
    return findXmlAttribute(element, name).value_or(std::string());
}

std::uint64_t numberOrZero(std::string_view element, std::string_view name)
{
    return readXmlUnsignedAttribute(element, name).value_or(0);
}

} // namespace

bool isValidSessionId(std::string_view sessionId)
{
    if (sessionId.empty() || sessionId.size() > kMaxSessionIdLength) {
        return false;
    }
    for (const char c : sessionId) {
        if (!isHexDigit(c)) {
            return false;
        }
    }
    return true;
}

std::string_view sessionMarkerStateText(SessionMarkerState state)
{
    switch (state) {
    case SessionMarkerState::Active:
        return "active";
    case SessionMarkerState::Closed:
        return "closed";
    case SessionMarkerState::HeartbeatStale:
        return "heartbeat-stale";
    }
    return "unknown";
}

std::string_view recoveryResolutionText(RecoveryResolution state)
{
    switch (state) {
    case RecoveryResolution::Unresolved:
        return "unresolved";
    case RecoveryResolution::Accepted:
        return "accepted";
    case RecoveryResolution::Promoted:
        return "promoted";
    case RecoveryResolution::Discarded:
        return "discarded";
    }
    return "unknown";
}

std::string writeSessionXml(const SessionMarker& marker)
{
    std::string out(kXmlDeclaration);
    out += "<Session\n";
    appendTextLine(out, kIndent, "fileType", kSessionFileType);
    appendUnsignedLine(out, kIndent, "formatVersion", marker.formatVersion);
    appendTextLine(out, kIndent, "sessionId", marker.sessionId);
    appendUnsignedLine(out, kIndent, "processId", marker.processId);
    appendTextLine(out, kIndent, "state", sessionMarkerStateText(marker.state));
    appendTextLine(out, kIndent, "startedUtc", marker.startedUtc);
    appendTextLine(out, kIndent, "lastHeartbeatUtc", marker.lastHeartbeatUtc);
    appendUnsignedLine(out, kIndent, "baseSavedGeneration", marker.baseSavedGeneration);
    if (marker.closedUtc.empty()) {
        appendUnsignedLine(out, kIndent, "latestRecoveryGeneration", marker.latestRecoveryGeneration, " />\n");
    } else {
        appendUnsignedLine(out, kIndent, "latestRecoveryGeneration", marker.latestRecoveryGeneration);
        appendTextLine(out, kIndent, "closedUtc", marker.closedUtc, " />\n");
    }
    return out;
}

std::string writeRecoverySessionStateXml(const RecoverySessionState& state)
{
    std::string out(kXmlDeclaration);
    out += "<RecoverySessionState\n";
    appendTextLine(out, kIndent, "fileType", kRecoveryStateFileType);
    appendUnsignedLine(out, kIndent, "formatVersion", state.formatVersion);
    appendTextLine(out, kIndent, "sessionId", state.sessionId);
    appendTextLine(out, kIndent, "state", recoveryResolutionText(state.state));
    appendTextLine(out, kIndent, "latestRecoveryRoot", state.latestRecoveryRoot);
    appendTextLine(out, kIndent, "latestRecoveryUtc", state.latestRecoveryUtc);
    appendTextLine(out, kIndent, "baseSavedRoot", state.baseSavedRoot);
    appendUnsignedLine(out, kIndent, "baseSavedGeneration", state.baseSavedGeneration, " />\n");
    return out;
}

std::optional<SessionMarker> readSessionXml(std::string_view text)
{
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::optional<std::string_view> element = findEmptyRoot(text, "Session");
    if (!element) {
        return std::nullopt;
    }
    std::optional<std::string> sessionId = readHeader(*element, kSessionFileType);
    if (!sessionId) {
        return std::nullopt;
    }
    SessionMarker marker;
    marker.formatVersion = 1;
    marker.sessionId = std::move(*sessionId);
    const std::string state = textOrEmpty(*element, "state");
    if (state == "closed") {
        marker.state = SessionMarkerState::Closed;
    } else if (state == "heartbeat-stale") {
        marker.state = SessionMarkerState::HeartbeatStale;
    } else {
        marker.state = SessionMarkerState::Active;
    }
    marker.processId = numberOrZero(*element, "processId");
    marker.startedUtc = textOrEmpty(*element, "startedUtc");
    marker.lastHeartbeatUtc = textOrEmpty(*element, "lastHeartbeatUtc");
    marker.closedUtc = textOrEmpty(*element, "closedUtc");
    marker.baseSavedGeneration = numberOrZero(*element, "baseSavedGeneration");
    marker.latestRecoveryGeneration = numberOrZero(*element, "latestRecoveryGeneration");
    return marker;
}

std::optional<RecoverySessionState> readRecoverySessionStateXml(std::string_view text)
{
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::optional<std::string_view> element = findEmptyRoot(text, "RecoverySessionState");
    if (!element) {
        return std::nullopt;
    }
    std::optional<std::string> sessionId = readHeader(*element, kRecoveryStateFileType);
    if (!sessionId) {
        return std::nullopt;
    }
    RecoverySessionState state;
    state.formatVersion = 1;
    state.sessionId = std::move(*sessionId);
    const std::string stateText = textOrEmpty(*element, "state");
    if (stateText == "accepted") {
        state.state = RecoveryResolution::Accepted;
    } else if (stateText == "promoted") {
        state.state = RecoveryResolution::Promoted;
    } else if (stateText == "discarded") {
        state.state = RecoveryResolution::Discarded;
    } else {
        state.state = RecoveryResolution::Unresolved;
    }
    state.latestRecoveryRoot = textOrEmpty(*element, "latestRecoveryRoot");
    state.latestRecoveryUtc = textOrEmpty(*element, "latestRecoveryUtc");
    state.baseSavedRoot = textOrEmpty(*element, "baseSavedRoot");
    state.baseSavedGeneration = numberOrZero(*element, "baseSavedGeneration");
    return state;
}

} // namespace kestrivan::format
