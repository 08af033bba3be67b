#pragma once

// Leftovers of sessions that ended without cleaning up (a crash, a kill)
// inside a project's files folder: the temporary files of interrupted durable
// writes ("<stem>_tmp<ext>.tmp", ".<64 hex>.tmp"), the temporary folders of
// interrupted pack writes (".p_<n>_<n>" in an asset folder) and the save's
// staging folders ("staging/s_<session>_<generation>"). Nothing reads them
// again; without a clean-up they pile up with every killed session.
//
// Only the holder of the project's writer lock may remove them: with the lock
// held no other writer session is alive, so no write is under way. What a
// recoverable session may still need stays: its staging folders, and any
// file that a saved or recovery root names.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrivan::store {

// The sessions of `filesDir` whose unsaved work may still be offered for
// recovery: every session with a recovery root or recovery state in
// "roots/recovery" whose state is not promoted or discarded (a missing or
// unreadable state counts as recoverable).
std::set<std::string> recoverableSessionIds(const std::filesystem::path& filesDir);

struct LeftoverCleanup {
    std::uint64_t removedFiles = 0;   // temporary files
    std::uint64_t removedFolders = 0; // staging and temporary pack folders
    std::uint64_t removedBytes = 0;   // regular file bytes in all of them
    std::uint64_t keptFolders = 0;    // staging folders of recoverable sessions
    std::uint64_t keptReferenced = 0; // leftover names that a root references
    std::vector<std::pair<std::filesystem::path, std::error_code>> failures; // could not be removed
};

// Removes the leftovers described above from `filesDir`, except the staging
// folders of recoverableSessionIds and anything at or under a path that an
// asset reference of any saved root or recovery root of the folder names.
// Symbolic links are never followed; a link under a leftover's name is
// removed itself. Call only while holding the project's writer lock. Never
// throws for file-system failures: they are listed in `failures`.
LeftoverCleanup removeOrphanedLeftovers(const std::filesystem::path& filesDir);

} // namespace kestrivan::store
