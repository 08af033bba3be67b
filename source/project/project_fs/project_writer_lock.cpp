#include "project/project_fs/project_writer_lock.h"

#include "project/project_fs/project_folder_confinement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

namespace kestrivan::store {
namespace {

std::string utcNowText()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, length);
}

void unlockAndClose(int fd) noexcept
{
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

bool writeAll(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

ProjectWriterLock::ProjectWriterLock(int fd, std::filesystem::path filesDir, std::filesystem::path lockPath) noexcept
    : fd_(fd), filesDir_(std::move(filesDir)), lockPath_(std::move(lockPath))
{
}

ProjectWriterLock::~ProjectWriterLock()
{
    release();
}

void ProjectWriterLock::release() noexcept
{
    if (fd_ < 0) {
        return;
    }
    unlockAndClose(fd_);
    fd_ = -1;
}

std::filesystem::path projectLockPath(const std::filesystem::path& filesDir)
{
    return filesDir / "locks" / "project.lock";
}

bool writeProjectLockMetadata(int lockFd)
{
    if (lockFd < 0) {
        return false;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof(host)) != 0) {
        host[0] = '\0';
    }
    host[sizeof(host) - 1] = '\0';
    std::string text = "pid=" + std::to_string(static_cast<long long>(::getpid())) + "\n";
    text += "acquiredUtc=" + utcNowText() + "\n";
    text += "host=";
    text += host;
    text += '\n';
    // Written through the descriptor that holds the lock: the file cannot be
    // swapped for a link between taking the lock and writing the lines.
    if (::ftruncate(lockFd, 0) != 0 || ::lseek(lockFd, 0, SEEK_SET) < 0) {
        return false;
    }
    return writeAll(lockFd, text);
}

std::unique_ptr<ProjectWriterLock> acquireProjectLock(const std::filesystem::path& filesDir, std::error_code& ec)
{
    ec.clear();
    std::filesystem::path lockPath = projectLockPath(filesDir);
    // "locks" is created and opened beneath the files folder, so a link
    // planted as "locks" cannot put the lock file anywhere else.
    const fs::UniqueFd locks = fs::createDirectoriesBeneath(filesDir, lockPath.parent_path());
    if (!locks) {
        const int error = errno;
        ec = fs::isPathEscapeError(error) ? std::error_code(error, fs::pathEscapeCategory())
                                          : std::error_code(error, std::generic_category());
        return nullptr;
    }
    // O_NOFOLLOW: a link planted as "project.lock" must not make the lock
    // truncate some other file.
    const int fd = ::openat(locks.get(), "project.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ec = std::error_code(errno, std::generic_category());
        unlockAndClose(fd);
        return nullptr;
    }
    auto lock = std::make_unique<ProjectWriterLock>(fd, filesDir, std::move(lockPath));
    try {
        if (!writeProjectLockMetadata(fd)) {
            std::fputs("project_lock metadata_write_failed lock_retained=1\n", stderr);
        }
    } catch (...) {
        std::fputs("project_lock metadata_write_threw lock_retained=1\n", stderr);
    }
    return lock;
}

std::unique_ptr<ProjectWriterLock> acquireProjectLock(const std::filesystem::path& filesDir)
{
    std::error_code ignored;
    return acquireProjectLock(filesDir, ignored);
}

ProjectLockState probeProjectLock(const std::filesystem::path& filesDir) noexcept
{
    try {
        const std::filesystem::path lockPath = projectLockPath(filesDir);
        struct stat status {};
        if (::stat(lockPath.c_str(), &status) != 0) {
            return errno == ENOENT ? ProjectLockState::Free : ProjectLockState::Unknown;
        }
        if (::stat(lockPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return ProjectLockState::Unknown;
        }
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return ProjectLockState::Unknown;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlockAndClose(fd);
            return ProjectLockState::Free;
        }
        const int error = errno;
        unlockAndClose(fd);
        return error == EWOULDBLOCK ? ProjectLockState::Held : ProjectLockState::Unknown;
    } catch (...) {
        return ProjectLockState::Unknown;
    }
}

} // namespace kestrivan::store
