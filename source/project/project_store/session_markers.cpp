#include "project/project_store/session_markers.h"

#include "project/project_fs/regular_file_read.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>

#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"

namespace kestrivan::store {
namespace {

std::string stateText(SessionMarkerState state)
{
    return std::string(format::sessionMarkerStateText(state));
}

// A marker that is not a regular file (a planted FIFO, a folder) reads as
// absent instead of blocking the listing.
std::optional<std::string> readWholeFile(const std::filesystem::path& path)
{
    std::error_code ec;
    return fs::readRegularFile(path, ec);
}

} // namespace

std::string randomHexId()
{
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch();
    std::mt19937_64 engine(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ticks).count()));
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(engine() & 0xFFFFu));
    return text;
}

SessionMarker makeActiveSessionMarker(std::string sessionId, std::string nowUtc, std::uint64_t baseSavedGeneration)
{
    SessionMarker marker;
    marker.formatVersion = 1;
    marker.sessionId = std::move(sessionId);
    marker.state = SessionMarkerState::Active;
    marker.processId = 0;
    marker.startedUtc = nowUtc;
    marker.lastHeartbeatUtc = std::move(nowUtc);
    marker.baseSavedGeneration = baseSavedGeneration;
    marker.latestRecoveryGeneration = 0;
    return marker;
}

std::filesystem::path sessionMarkerPath(const std::filesystem::path& filesDir, std::string_view sessionId)
{
    return filesDir / "sessions" / ("session_" + std::string(sessionId) + ".xml");
}

bool writeSessionMarker(const std::filesystem::path& filesDir, const SessionMarker& marker, std::error_code& ec)
{
    const auto sessionsDir = filesDir / "sessions";
    logProjectEvent(filesDir, "info", "session.marker.write.start",
                    {{"session_id", marker.sessionId},
                     {"session_state", stateText(marker.state)},
                     {"base_saved_generation", std::to_string(marker.baseSavedGeneration)},
                     {"latest_recovery_generation", std::to_string(marker.latestRecoveryGeneration)},
                     {"sessions_dir", formatEventPathField(sessionsDir)}});
    ec.clear();
    fs::ensureDirectoriesBeneath(filesDir, sessionsDir, ec);
    if (ec) {
        logProjectEvent(filesDir, "error", "session.marker.write.fail",
                        {{"session_id", marker.sessionId},
                         {"reason", "create_sessions_dir"},
                         {"sessions_dir", formatEventPathField(sessionsDir)},
                         {"error", ec.message()}});
        return false;
    }
    const auto path = sessionMarkerPath(filesDir, marker.sessionId);
    const auto text = format::writeSessionXml(marker);
    const auto written = fs::writeDurable(path, text.data(), text.size(), fs::FileIoRetryPolicy{{}, 3}, filesDir);
    if (written.path.empty()) {
        ec = std::make_error_code(std::errc::io_error);
        logProjectEvent(filesDir, "error", "session.marker.write.fail",
                        {{"session_id", marker.sessionId},
                         {"reason", "write_durable"},
                         {"path", formatEventPathField(path)},
                         {"error", ec.message()}});
        return false;
    }
    logProjectEvent(filesDir, "info", "session.marker.write.success",
                    {{"session_id", marker.sessionId},
                     {"session_state", stateText(marker.state)},
                     {"path", formatEventPathField(path)},
                     {"size_bytes", std::to_string(written.sizeBytes)},
                     {"sha256", written.sha256}});
    return true;
}

std::optional<SessionMarker> loadSessionMarker(const std::filesystem::path& filesDir, std::string_view sessionId,
                                               std::error_code& ec)
{
    const auto path = sessionMarkerPath(filesDir, sessionId);
    const std::string id(sessionId);
    logProjectEvent(filesDir, "info", "session.marker.load.start",
                    {{"session_id", id}, {"path", formatEventPathField(path)}});
    const auto text = readWholeFile(path);
    if (!text) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        logProjectEvent(filesDir, "warn", "session.marker.load.fail",
                        {{"session_id", id},
                         {"reason", "open_failed"},
                         {"path", formatEventPathField(path)},
                         {"error", ec.message()}});
        return std::nullopt;
    }
    auto marker = format::readSessionXml(*text);
    if (!marker) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "session.marker.load.fail",
                        {{"session_id", id},
                         {"reason", "parse_failed"},
                         {"path", formatEventPathField(path)},
                         {"error", ec.message()}});
        return std::nullopt;
    }
    logProjectEvent(filesDir, "info", "session.marker.load.success",
                    {{"session_id", id},
                     {"session_state", stateText(marker->state)},
                     {"path", formatEventPathField(path)},
                     {"base_saved_generation", std::to_string(marker->baseSavedGeneration)},
                     {"latest_recovery_generation", std::to_string(marker->latestRecoveryGeneration)}});
    return marker;
}

std::optional<SessionMarker> closeSessionMarker(const std::filesystem::path& filesDir, std::string_view sessionId,
                                                const std::string& closedUtc)
{
    const std::string id(sessionId);
    logProjectEvent(filesDir, "info", "session.close.start", {{"session_id", id}, {"closed_utc", closedUtc}});
    std::error_code loadError;
    auto marker = loadSessionMarker(filesDir, sessionId, loadError);
    if (!marker) {
        logProjectEvent(filesDir, "error", "session.close.fail",
                        {{"session_id", id}, {"reason", "load_marker"}, {"error", loadError.message()}});
        return std::nullopt;
    }
    marker->state = SessionMarkerState::Closed;
    marker->closedUtc = closedUtc;
    marker->lastHeartbeatUtc = closedUtc;
    std::error_code writeError;
    if (!writeSessionMarker(filesDir, *marker, writeError)) {
        logProjectEvent(filesDir, "error", "session.close.fail",
                        {{"session_id", id}, {"reason", "write_marker"}, {"error", writeError.message()}});
        return std::nullopt;
    }
    logProjectEvent(filesDir, "info", "session.close.success", {{"session_id", id}, {"closed_utc", closedUtc}});
    return marker;
}

bool updateSessionRecoveryGeneration(const std::filesystem::path& filesDir, std::string_view sessionId,
                                     std::uint64_t generation, std::error_code& ec)
{
    const std::string id(sessionId);
    logProjectEvent(filesDir, "info", "session.recovery_generation.update.start",
                    {{"session_id", id}, {"latest_recovery_generation", std::to_string(generation)}});
    auto marker = loadSessionMarker(filesDir, sessionId, ec);
    if (!marker) {
        logProjectEvent(filesDir, "error", "session.recovery_generation.update.fail",
                        {{"session_id", id}, {"reason", "load_marker"}, {"error", ec.message()}});
        return false;
    }
    marker->latestRecoveryGeneration = generation;
    const bool written = writeSessionMarker(filesDir, *marker, ec);
    logProjectEvent(filesDir, written ? "info" : "error",
                    written ? "session.recovery_generation.update.success" : "session.recovery_generation.update.fail",
                    {{"session_id", id},
                     {"latest_recovery_generation", std::to_string(generation)},
                     {"error", ec.message()}});
    return written;
}

std::vector<SessionMarker> listSessionMarkers(const std::filesystem::path& filesDir, std::error_code& ec)
{
    std::vector<SessionMarker> markers;
    const auto sessionsDir = filesDir / "sessions";
    const auto dirField = formatEventPathField(sessionsDir);
    logProjectEvent(filesDir, "info", "session.list.start", {{"sessions_dir", dirField}});
    ec.clear();
    const bool exists = std::filesystem::exists(sessionsDir, ec);
    if (ec) {
        logProjectEvent(filesDir, "error", "session.list.fail",
                        {{"sessions_dir", dirField}, {"reason", "exists_error"}, {"error", ec.message()}});
        return markers;
    }
    if (!exists) {
        logProjectEvent(filesDir, "info", "session.list.success", {{"sessions_dir", dirField}, {"session_count", "0"}});
        return markers;
    }
    static const std::regex pattern(R"(session_([0-9a-fA-F]+)\.xml)", std::regex::ECMAScript);
    std::filesystem::directory_iterator it(sessionsDir, ec);
    const std::filesystem::directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const bool regular = entry.is_regular_file(ec);
        if (ec) {
            break;
        }
        const auto name = entry.path().filename().string();
        if (!regular || !std::regex_match(name, pattern)) {
            continue;
        }
        const auto text = readWholeFile(entry.path()).value_or(std::string());
        auto marker = format::readSessionXml(text);
        if (!marker) {
            logProjectEvent(filesDir, "warn", "session.list.skip",
                            {{"path", formatEventPathField(entry.path())}, {"reason", "parse_failed"}});
            continue;
        }
        logProjectEvent(filesDir, "info", "session.list.found",
                        {{"session_id", marker->sessionId},
                         {"session_state", stateText(marker->state)},
                         {"path", formatEventPathField(entry.path())}});
        markers.push_back(std::move(*marker));
    }
    if (ec) {
        logProjectEvent(filesDir, "error", "session.list.fail",
                        {{"sessions_dir", dirField}, {"reason", "iterate_error"}, {"error", ec.message()}});
        return markers;
    }
    logProjectEvent(filesDir, "info", "session.list.success",
                    {{"sessions_dir", dirField}, {"session_count", std::to_string(markers.size())}});
    return markers;
}

} // namespace kestrivan::store
