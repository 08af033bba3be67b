#pragma once

// Keeping writes inside a project folder.
//
// O_NOFOLLOW guards only the last component of a path: a folder inside the
// project replaced by a symbolic link ("roots/saved" -> /elsewhere) would
// carry every write, creation, rename and removal below it out of the
// project. The functions here resolve a path beneath an anchor folder (the
// project's files folder) so that no component below the anchor may be a
// symbolic link: with openat2 and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel offers it, else one component at a time with O_NOFOLLOW. The
// anchor itself may be reached through links (a user's projects folder may
// well be one); only what lies below it is checked.
//
// An empty anchor means "not confined": the path is used as given, which is
// how writes outside any project (crash reports, the shortcut beside the
// files folder) keep working.

#include "project/project_fs/file_io_failure.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrivan::fs {

// The failure name a refused path leaves in the thread's FileOpError.
inline constexpr const char* kPathEscapeOperation = "path_escape";

// The category of a refusal: ELOOP (a component below the anchor is a
// symbolic link) or EXDEV (the path does not lie below the anchor), with a
// text that says so. Its errors compare equal to the generic ones.
const std::error_category& pathEscapeCategory() noexcept;

// Whether an error number from the functions below is a refusal.
bool isPathEscapeError(int error) noexcept;

// The record of a refusal: "path_escape", `path` as path1, the anchor as
// path2, the error in pathEscapeCategory and its text.
FileOpError pathEscapeFailure(const std::filesystem::path& path, const std::filesystem::path& anchor, int error);

// Owns one descriptor (or AT_FDCWD, which it never closes).
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    int release() noexcept;
    explicit operator bool() const noexcept { return fd_ >= 0 || fd_ == kCurrentFolder; }

    static constexpr int kCurrentFolder = -100; // AT_FDCWD

private:
    int fd_ = -1;
};

// A directory entry located for a *at() call: the folder that holds it,
// opened beneath the anchor without creating anything, and its name in that
// folder. Without an anchor the folder is AT_FDCWD and the name the whole
// path.
struct LocatedEntry {
    UniqueFd folder;
    std::string name;
    int error = 0; // errno when the folder could not be opened (as below)
};

// Opens `directory`, which must be `anchor` itself or lie below it once both
// are absolute and lexically normal, creating every missing folder below the
// anchor (mode 0777 before the umask); a missing anchor is created as named,
// as std::filesystem::create_directories would. Returns an O_PATH
// descriptor, or an empty one with errno: EXDEV when the folder is not below
// the anchor, ELOOP when a component below the anchor is a symbolic link,
// otherwise what the system reports (ENOTDIR, EACCES, ...).
UniqueFd createDirectoriesBeneath(const std::filesystem::path& anchor, const std::filesystem::path& directory);

// The folder holding `path` and the path's last component. With an anchor,
// `path` must lie strictly below it.
LocatedEntry locateBeneath(const std::filesystem::path& anchor, const std::filesystem::path& path);

// std::filesystem::create_directories confined to the anchor: true when the
// folder exists afterwards. A refusal sets `ec` in pathEscapeCategory.
bool ensureDirectoriesBeneath(const std::filesystem::path& anchor, const std::filesystem::path& directory,
                              std::error_code& ec);

// Removes `path` (a file, a link itself or an empty folder; with
// `recursive` a folder and everything in it, never following a link)
// confined to the anchor. Returns the number of entries removed; a missing
// entry is no error. Mirrors std::filesystem::remove / remove_all.
std::uintmax_t removeBeneath(const std::filesystem::path& anchor, const std::filesystem::path& path,
                             bool recursive, std::error_code& ec);

namespace detail {

// Test seam: true makes the resolution skip openat2 and use the
// component-wise walk, as on a kernel or sandbox without openat2.
void setComponentWalkOnly(bool enabled) noexcept;

} // namespace detail
} // namespace kestrivan::fs
