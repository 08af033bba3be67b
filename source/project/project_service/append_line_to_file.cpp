#include "project/project_service/append_line_to_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "project/project_fs/project_folder_confinement.h"

namespace kestrivan::service {
namespace {

std::mutex& appendMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void(const std::filesystem::path&)>& appendHook()
{
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

std::error_code currentErrno()
{
    const int error = errno;
    return {error != 0 ? error : EIO, std::generic_category()};
}

// Writes all of `size` bytes, going on after a short write or a signal.
std::error_code writeAll(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return currentErrno();
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

} // namespace

std::error_code appendLineToFile(const std::filesystem::path& path, std::size_t byteCount, const char* bytes,
                                 const std::filesystem::path& anchor)
{
    if (path.empty() || byteCount == 0 || bytes == nullptr || path.filename().empty()) {
        return {EINVAL, std::generic_category()};
    }
    const std::lock_guard lock(appendMutex());
    if (appendHook()) {
        appendHook()(path);
    }

    // The folder that holds the log: confined to the anchor when there is
    // one, else created as named.
    fs::UniqueFd folder(fs::UniqueFd::kCurrentFolder);
    std::filesystem::path name = path;
    if (!anchor.empty()) {
        const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
        errno = 0;
        folder = fs::createDirectoriesBeneath(std::filesystem::absolute(anchor).lexically_normal(),
                                              absolute.parent_path());
        if (!folder) {
            return currentErrno();
        }
        name = absolute.filename();
    } else if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            return ec;
        }
    }

    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a
    // reader for ever. O_CLOEXEC: the descriptor must not leak into programs
    // this process starts.
    errno = 0;
    const int fd = ::openat(folder.get(), name.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return currentErrno();
    }
    const fs::UniqueFd file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return currentErrno();
    }
    // A regular file is what a log is; character devices stay usable (a
    // log sent to /dev/null or /dev/full on purpose).
    if (!S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode)) {
        return {EINVAL, std::generic_category()};
    }
    if (std::error_code ec = writeAll(fd, bytes, byteCount)) {
        return ec;
    }
    if (bytes[byteCount - 1] != '\n') {
        return writeAll(fd, "\n", 1);
    }
    return {};
}

namespace detail {

void setAppendLineHook(std::function<void(const std::filesystem::path&)> hook)
{
    const std::lock_guard lock(appendMutex());
    appendHook() = std::move(hook);
}

} // namespace detail

} // namespace kestrivan::service
