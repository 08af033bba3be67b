#pragma once

// The recovery state of a writer session: one small document beside the
// session's recovery roots ("roots/recovery/recovery_session_<id>_state.xml")
// naming its newest recovery root, the saved root that derives from, and how
// its unsaved work was resolved. The commit path rewrites it as unresolved
// after every recovery root; accept, promote and discard record the outcome.
// Every transition is a load followed by a full durable rewrite; nothing
// here deletes a state file.
//
// Session ids name the file, so only plain hexadecimal ids of 1 to 25
// digits are taken; anything else is refused with
// std::errc::invalid_argument.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "project/project_format/documents/session_xml.h"

namespace kestrivan::store {

using RecoverySessionState = format::RecoverySessionState;

// 0 unresolved, 1 accepted, 2 promoted, 3 discarded.
using RecoverySessionStatus = format::RecoveryResolution;

// "unresolved", "accepted", "promoted", "discarded"; "unknown" otherwise.
std::string_view recoverySessionStatusText(RecoverySessionStatus status);

// recoveryDirFor(filesDir) / ("recovery_session_" + id + "_state.xml"); an
// empty path for a session id that is not a valid one.
std::filesystem::path recoveryStatePath(const std::filesystem::path& filesDir, std::string_view sessionId);

// Writes the record durably to the state file of its own sessionId,
// replacing any earlier one; true with `ec` cleared on success. False with
// `ec` set: invalid_argument for an invalid id, the error of creating the
// recovery folder, or io_error when the durable write fails.
bool writeRecoveryState(const std::filesystem::path& filesDir, const RecoverySessionState& state,
                        std::error_code& ec);

// The session's state, or nothing with `ec` set: invalid_argument for an
// invalid id or a file that is not a recovery state document,
// no_such_file_or_directory when the file cannot be opened. The sessionId
// inside the document is not compared with `sessionId`. `ec` is not touched
// on success.
std::optional<RecoverySessionState> loadRecoveryState(const std::filesystem::path& filesDir,
                                                      std::string_view sessionId, std::error_code& ec);

// Unresolved -> accepted. False with `ec` set when there is no readable state
// (the load's error), the state is not unresolved (invalid_argument), or the
// rewrite fails.
bool acceptRecoveryState(const std::filesystem::path& filesDir, std::string_view sessionId, std::error_code& ec);

// Unresolved or accepted -> promoted; failures as acceptRecoveryState.
bool promoteRecoveryState(const std::filesystem::path& filesDir, std::string_view sessionId, std::error_code& ec);

// Any state -> discarded (a discarded state is rewritten as it is). True,
// with `ec` untouched, when there is no readable state at all: nothing is
// left to offer, and a file that does not parse stays as it is. False with
// `ec` set when the id is invalid or the rewrite fails.
bool discardRecoveryStateFile(const std::filesystem::path& filesDir, std::string_view sessionId,
                              std::error_code& ec);

} // namespace kestrivan::store
