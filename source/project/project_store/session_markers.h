#pragma once

// Session markers: one small document per writer session in the "sessions"
// folder of a project's files folder ("session_<id>.xml"), recording when the
// session started, on which saved generation, and whether it ended with a
// clean close. Markers are never removed; an active marker found later is
// the trace of a session that ended without closing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "project/project_format/documents/session_xml.h"

namespace kestrivan::store {

using SessionMarker = format::SessionMarker;
using SessionMarkerState = format::SessionMarkerState;

// Four lowercase hexadecimal digits from a fresh steady-clock-seeded engine.
std::string randomHexId();

// An active marker: started and heartbeat times `nowUtc`, no close time,
// latest recovery generation 0.
SessionMarker makeActiveSessionMarker(std::string sessionId, std::string nowUtc, std::uint64_t baseSavedGeneration);

// filesDir / "sessions" / ("session_" + id + ".xml").
std::filesystem::path sessionMarkerPath(const std::filesystem::path& filesDir, std::string_view sessionId);

// Writes the marker durably, creating the sessions folder; false with `ec`
// set on failure (io_error when the durable write fails).
bool writeSessionMarker(const std::filesystem::path& filesDir, const SessionMarker& marker, std::error_code& ec);

// The marker, or nothing with `ec` set: no_such_file_or_directory when it
// does not open, invalid_argument when it is not a marker. `ec` is left as
// passed on success.
std::optional<SessionMarker> loadSessionMarker(const std::filesystem::path& filesDir, std::string_view sessionId,
                                               std::error_code& ec);

// Marks the marker closed at `closedUtc` (also its heartbeat) and writes it
// back; nothing when it cannot be loaded or written.
std::optional<SessionMarker> closeSessionMarker(const std::filesystem::path& filesDir, std::string_view sessionId,
                                                const std::string& closedUtc);

// Stores `generation` as the marker's latest recovery generation.
bool updateSessionRecoveryGeneration(const std::filesystem::path& filesDir, std::string_view sessionId,
                                     std::uint64_t generation, std::error_code& ec);

// Every readable marker of the sessions folder, in folder order. A missing
// folder gives an empty list with `ec` clear; an enumeration failure gives
// the markers found before it with `ec` set.
std::vector<SessionMarker> listSessionMarkers(const std::filesystem::path& filesDir, std::error_code& ec);

} // namespace kestrivan::store
