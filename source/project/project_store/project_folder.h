#pragma once

// A project on disk: the ".kvx" shortcut and, beside it, the files folder
// that holds everything else. Deriving the files folder from a shortcut,
// reading a shortcut, creating the folder skeleton, and the store context
// that the saved-root operations take.
//
// Expected failures come back through the error code; nothing here throws
// for them and nothing is deleted on failure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "project/project_domain/object_identifiers.h"

namespace kestrivan::store {

// The shortcut's folder (or ".") joined with its stem and ".files":
// /data/site.kvx -> /data/site.files, site.kvx -> ./site.files. Pure.
std::filesystem::path projectFilesDirFor(const std::filesystem::path& shortcutPath);

// projectFilesDirFor of the absolute shortcut path, made absolute; an empty
// path with `ec` set when a path cannot be made absolute.
std::filesystem::path absoluteProjectFilesDirFor(const std::filesystem::path& shortcutPath, std::error_code& ec);

// The files folder a shortcut names: `storedFilesDir` beside the shortcut,
// or the stem's ".files" folder when it is empty. A stored value must be a
// single relative folder name; anything else (an absolute path, several
// components, "." or "..") would point the project outside its own folder
// and gives an empty path with std::errc::invalid_argument.
std::filesystem::path resolveShortcutFilesDir(const std::filesystem::path& absoluteShortcutPath,
                                              const std::filesystem::path& storedFilesDir, std::error_code& ec);

struct ProjectShortcutInfo {
    std::filesystem::path shortcutPath; // absolute
    std::filesystem::path filesDir;     // resolved, absolute
    domain::Uuid projectUuid;
};

// The largest shortcut file that is read: a real one is a few hundred bytes.
inline constexpr std::uint64_t kMaxProjectShortcutBytes = 1024 * 1024;

// Reads a shortcut. A missing shortcut gives nothing with `ec` cleared (no
// project there); an unopenable or unreadable file gives io_error; a
// document that is not a valid shortcut, and an entry that cannot hold one
// (not a regular file, or larger than kMaxProjectShortcutBytes), give
// invalid_argument. Opening never waits on a FIFO.
std::optional<ProjectShortcutInfo> readProjectShortcut(const std::filesystem::path& shortcutPath,
                                                       std::error_code& ec);

// The folders of a new files folder, relative to it, in creation order (the
// first entry, ".", is the files folder itself).
inline constexpr const char* kDirectorySkeleton[] = {
    ".",           "roots",   "roots/saved", "roots/recovery", "sessions",
    "assets",      "assets/i", "assets/c",   "assets/t",       "assets/f",
    "assets/m",    "assets/a", "assets/d",   "assets/s",       "staging",
    "trash",       "cache",   "cache/quantized_descriptors",   "cache/gpu",
    "logs",
};

// Creates (or confirms) every folder of the skeleton in order, logging each;
// stops at the first folder that cannot be created. True when all exist.
bool createDirectorySkeleton(const std::filesystem::path& filesDir, std::error_code& ec);

// The store context of one project files folder.
struct ProjectRootStore {
    std::filesystem::path filesDir;      // as handed to the constructor
    std::filesystem::path savedRootsDir; // filesDir / "roots/saved"

    explicit ProjectRootStore(std::filesystem::path files);

    // create_directories on savedRootsDir; true when `ec` stays clear (also
    // when the folder existed).
    bool ensureSavedRootsDir(std::error_code& ec) const;
};

} // namespace kestrivan::store
