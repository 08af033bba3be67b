#pragma once

// Recovery roots: after every committed change the writer session leaves a
// complete copy of the project's root in "roots/recovery", numbered per
// session 1, 2, 3, ... ("recovery_session_<id>_<seq, 16 digits>.xml"), so a
// crash loses nothing that was committed. A recovery root keeps the
// generation of the saved root it derives from; it is written once and never
// rewritten or removed here.
//
// Session ids name files and go into the name pattern, so only plain
// hexadecimal ids of 1 to 25 digits (format::isValidSessionId) are taken;
// anything else is refused with std::errc::invalid_argument.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "project/project_domain/root_manifest.h"

namespace kestrivan::fs {
class AssetWriteJournal;
} // namespace kestrivan::fs

namespace kestrivan::store {

// filesDir / "roots" / "recovery"; the recovery roots and recovery state
// files of all sessions live there.
std::filesystem::path recoveryDirFor(const std::filesystem::path& filesDir);

// The recovery folder joined with "recovery_session_<id>_<seq>.xml", the
// number zero-padded to 16 digits (more once it is larger). An empty path
// for a session id that is not a valid one.
std::filesystem::path recoveryRootPath(const std::filesystem::path& filesDir, std::string_view sessionId,
                                       std::uint64_t seq);

// The largest sequence number among the session's recovery roots (regular
// files, links to them included, whose whole name is
// "recovery_session_<id>_<digits>.xml"). 0 when there is none; 0 with `ec`
// cleared when the folder does not exist; 0 with `ec` set when the folder or
// an entry cannot be examined (a dangling link, for one) or the id is
// invalid. A name whose number does not fit 64 bits is passed over.
std::uint64_t findLatestRecoverySeq(const std::filesystem::path& filesDir, std::string_view sessionId,
                                    std::error_code& ec);

// Writes `root` unchanged (its generation is not advanced) as the session's
// next recovery root, numbered one above the largest present, and returns
// that number. The file is only ever added: a name that is already taken
// (a concurrent writer of the same session) fails with
// std::errc::file_exists instead of replacing it. 0 with `ec` set on failure:
// the errors of creating or scanning the folder, invalid_argument for an
// invalid id or a root its format cannot express, io_error when the durable
// write fails (nothing is left under the final name, so the next write takes
// the same number again). With a journal, the target and bytes are announced
// to it before the write and the journal is marked published after it; the
// journal must be active on the calling thread.
std::uint64_t writeRecoveryRoot(const std::filesystem::path& filesDir, const domain::RootManifest& root,
                                std::string_view sessionId, std::error_code& ec,
                                fs::AssetWriteJournal* journal = nullptr);

// The root stored at `relativePath` (as a recovery state records it) under
// `filesDir`. Nothing with `ec` set on failure: invalid_argument for an
// empty path or one that leaves the files folder (absolute, or climbing out
// with ".."), no_such_file_or_directory when the file cannot be opened,
// invalid_argument when it is not a project root. `ec` is not touched on
// success.
std::optional<domain::RootManifest> loadRecoveryRoot(const std::filesystem::path& filesDir,
                                                     std::string_view relativePath, std::error_code& ec);

namespace detail {

// The whole content of a regular file (links followed), opened without
// blocking; nothing with `opened` false when it cannot be opened (missing,
// a folder, a FIFO, no access), nothing with `opened` true when a read fails.
std::optional<std::string> readRecoveryFileText(const std::filesystem::path& path, bool& opened);

} // namespace detail

} // namespace kestrivan::store
