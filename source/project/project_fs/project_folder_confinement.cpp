#include "project/project_fs/project_folder_confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace kestrivan::fs {
namespace {

static_assert(UniqueFd::kCurrentFolder == AT_FDCWD);

std::atomic<bool> componentWalkOnly{false};
// Set once the kernel answered ENOSYS: no use asking again.
std::atomic<bool> openat2Missing{false};

class PathEscapeCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "path_escape"; }
    std::string message(int value) const override
    {
        if (value == ELOOP) {
            return "refused: a folder below the project folder is a symbolic link";
        }
        if (value == EXDEV) {
            return "refused: the path lies outside the project folder";
        }
        return std::generic_category().message(value);
    }
    std::error_condition default_error_condition(int value) const noexcept override
    {
        return {value, std::generic_category()};
    }
};

std::filesystem::path normalAbsolute(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename() && absolute.has_relative_path()) {
        absolute = absolute.parent_path(); // "a/b/" names the folder b
    }
    return absolute;
}

// The components of `path` below `anchor` (empty for the anchor itself), or
// nothing when `path` is not at or below it. Both are normalised first, so
// the result holds no "." or "..".
std::optional<std::filesystem::path> relativeBelow(const std::filesystem::path& anchor,
                                                   const std::filesystem::path& path)
{
    const std::filesystem::path base = normalAbsolute(anchor);
    const std::filesystem::path full = normalAbsolute(path);
    auto fullPart = full.begin();
    for (const std::filesystem::path& part : base) {
        if (fullPart == full.end() || *fullPart != part) {
            return std::nullopt;
        }
        ++fullPart;
    }
    std::filesystem::path relative;
    for (; fullPart != full.end(); ++fullPart) {
        relative /= *fullPart;
    }
    return relative;
}

// One component at a time, never following a link: O_NOFOLLOW with O_PATH
// and O_DIRECTORY fails on a link (ENOTDIR or ELOOP), and the link is then
// told apart from a plain file so that it reads as a refusal.
UniqueFd walkBeneath(int base, const std::filesystem::path& relative, bool create, int& error)
{
    UniqueFd current;
    int at = base;
    for (const std::filesystem::path& element : relative) {
        const std::string name = element.string();
        int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
                error = errno;
                return UniqueFd();
            }
            next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            error = errno;
            if (error == ENOTDIR || error == ELOOP) {
                struct stat info {};
                if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                    error = ELOOP;
                }
            }
            return UniqueFd();
        }
        current = UniqueFd(next);
        at = next;
    }
    return current;
}

// openat2 resolves the whole path in the kernel with the same rule. An
// answer that says the call itself is unavailable (ENOSYS; EPERM from a
// seccomp filter; E2BIG or EINVAL from an older kernel) or that a rename
// raced the lookup (EAGAIN) hands over to the walk.
UniqueFd resolveBeneath(int base, const std::filesystem::path& relative, bool create, int& error)
{
    if (!componentWalkOnly.load(std::memory_order_relaxed) && !openat2Missing.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return UniqueFd(static_cast<int>(fd));
        }
        const int failure = errno;
        if (failure == ENOSYS) {
            openat2Missing.store(true, std::memory_order_relaxed);
        }
        const bool handOver = failure == ENOSYS || failure == EPERM || failure == E2BIG || failure == EINVAL ||
                              failure == EAGAIN || (failure == ENOENT && create);
        if (!handOver) {
            // EXDEV cannot come from a normalised path without links, so it
            // too means that a link was met.
            error = failure == EXDEV ? ELOOP : failure;
            return UniqueFd();
        }
    }
    return walkBeneath(base, relative, create, error);
}

UniqueFd openFolder(const std::filesystem::path& anchor, const std::filesystem::path& directory, bool create,
                    int& error)
{
    const std::optional<std::filesystem::path> relative = relativeBelow(anchor, directory);
    if (!relative) {
        error = EXDEV;
        return UniqueFd();
    }
    // The anchor itself is opened following links, and created as named
    // when folders are to be created: only what lies below it is held to the
    // rule.
    const std::filesystem::path anchorPath = normalAbsolute(anchor);
    UniqueFd base(::open(anchorPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base && errno == ENOENT && create) {
        std::error_code ec;
        std::filesystem::create_directories(anchorPath, ec);
        base = UniqueFd(::open(anchorPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!base) {
        error = errno;
        return UniqueFd();
    }
    if (relative->empty()) {
        return base;
    }
    return resolveBeneath(base.get(), *relative, create, error);
}

// Removes the folder `name` in `parent` and everything in it, without
// following links (a link inside is removed as a link).
std::uintmax_t removeTree(int parent, const std::string& name, int& error)
{
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return 0;
    }
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        error = errno;
        ::close(fd);
        return 0;
    }
    std::uintmax_t removed = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) {
                error = errno;
            }
            break;
        }
        const std::string child = entry->d_name;
        if (child == "." || child == "..") {
            continue;
        }
        struct stat info {};
        if (::fstatat(fd, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            error = errno;
            break;
        }
        if (S_ISDIR(info.st_mode)) {
            removed += removeTree(fd, child, error);
            if (error != 0) {
                break;
            }
        } else if (::unlinkat(fd, child.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            error = errno;
            break;
        }
    }
    ::closedir(folder);
    if (error != 0) {
        return removed;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
        ++removed;
    } else if (errno != ENOENT) {
        error = errno;
    }
    return removed;
}

std::error_code errorCodeOf(int error)
{
    return isPathEscapeError(error) ? std::error_code(error, pathEscapeCategory())
                                    : std::error_code(error, std::generic_category());
}

} // namespace

const std::error_category& pathEscapeCategory() noexcept
{
    static const PathEscapeCategory category;
    return category;
}

bool isPathEscapeError(int error) noexcept
{
    return error == ELOOP || error == EXDEV;
}

FileOpError pathEscapeFailure(const std::filesystem::path& path, const std::filesystem::path& anchor, int error)
{
    FileOpError failure(kPathEscapeOperation, path, pathEscapeCategory().message(error));
    failure.path2 = anchor;
    failure.value = error;
    failure.category = &pathEscapeCategory();
    return failure;
}

UniqueFd::~UniqueFd()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

UniqueFd createDirectoriesBeneath(const std::filesystem::path& anchor, const std::filesystem::path& directory)
{
    int error = 0;
    UniqueFd fd = openFolder(anchor, directory, true, error);
    if (!fd) {
        errno = error;
    }
    return fd;
}

LocatedEntry locateBeneath(const std::filesystem::path& anchor, const std::filesystem::path& path)
{
    LocatedEntry entry;
    if (anchor.empty()) {
        entry.folder = UniqueFd(UniqueFd::kCurrentFolder);
        entry.name = path.string();
        return entry;
    }
    const std::optional<std::filesystem::path> relative = relativeBelow(anchor, path);
    if (!relative || relative->empty()) {
        entry.error = EXDEV;
        return entry;
    }
    const std::filesystem::path full = normalAbsolute(path);
    entry.name = full.filename().string();
    entry.folder = openFolder(anchor, full.parent_path(), false, entry.error);
    return entry;
}

bool ensureDirectoriesBeneath(const std::filesystem::path& anchor, const std::filesystem::path& directory,
                              std::error_code& ec)
{
    ec.clear();
    if (anchor.empty()) {
        std::filesystem::create_directories(directory, ec);
        return !ec;
    }
    int error = 0;
    if (!openFolder(anchor, directory, true, error)) {
        ec = errorCodeOf(error);
        return false;
    }
    return true;
}

std::uintmax_t removeBeneath(const std::filesystem::path& anchor, const std::filesystem::path& path, bool recursive,
                             std::error_code& ec)
{
    ec.clear();
    if (anchor.empty()) {
        if (recursive) {
            const std::uintmax_t removed = std::filesystem::remove_all(path, ec);
            return removed == static_cast<std::uintmax_t>(-1) ? 0 : removed;
        }
        return std::filesystem::remove(path, ec) ? 1 : 0;
    }
    const LocatedEntry entry = locateBeneath(anchor, path);
    if (!entry.folder) {
        // A missing folder holds nothing to remove, as for remove().
        if (entry.error != ENOENT) {
            ec = errorCodeOf(entry.error);
        }
        return 0;
    }
    struct stat info {};
    if (::fstatat(entry.folder.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            ec = errorCodeOf(errno);
        }
        return 0;
    }
    if (S_ISDIR(info.st_mode) && recursive) {
        int error = 0;
        const std::uintmax_t removed = removeTree(entry.folder.get(), entry.name, error);
        if (error != 0) {
            ec = errorCodeOf(error);
        }
        return removed;
    }
    if (::unlinkat(entry.folder.get(), entry.name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        if (errno != ENOENT) {
            ec = errorCodeOf(errno);
        }
        return 0;
    }
    return 1;
}

namespace detail {

void setComponentWalkOnly(bool enabled) noexcept
{
    componentWalkOnly.store(enabled, std::memory_order_relaxed);
}

} // namespace detail
} // namespace kestrivan::fs
