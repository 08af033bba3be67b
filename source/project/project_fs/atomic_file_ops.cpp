#include "project/project_fs/atomic_file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

namespace kestrivan::fs {
namespace {

std::mutex g_injectorMutex;
std::atomic<bool> g_injectorSet{false};
DurableWriteFaultInjector g_injector;

int injectedError(std::string_view step, const std::filesystem::path& target)
{
    if (!g_injectorSet.load(std::memory_order_acquire)) {
        return 0;
    }
    DurableWriteFaultInjector injector;
    {
        std::lock_guard lock(g_injectorMutex);
        injector = g_injector;
    }
    // Called outside the lock: an injector may itself write durably.
    return injector ? injector(step, target) : 0;
}

// What went wrong in one attempt.
struct AttemptFailure {
    const char* stage = "";
    const char* operation = "";
    int error = 0;
    std::uint64_t bytesTransferred = 0;
    std::uint64_t bytesTotal = 0;
};

int closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return saved;
}

// Opens the temporary file as a new regular file of our own. A leftover of
// an earlier run (a crash between open and rename) is unlinked first; never
// following a link keeps a planted symlink from redirecting the write.
int openTemporary(const std::filesystem::path& temporary)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(temporary.c_str()) != 0) {
            errno = EEXIST;
            return -1;
        }
        fd = ::open(temporary.c_str(), flags, 0600);
    }
    return fd;
}

// Writes, syncs and closes `fd`; returns 0 or the error number.
int writeAllAndSync(int fd, const std::filesystem::path& target, const unsigned char* data, std::size_t size)
{
    if (const int e = injectedError("write", target); e != 0) {
        ::close(fd);
        return e;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return closeKeepingErrno(fd);
        }
        if (n == 0) {
            ::close(fd);
            return EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    if (const int e = injectedError("fsync", target); e != 0) {
        ::close(fd);
        return e;
    }
    if (::fsync(fd) != 0) {
        return closeKeepingErrno(fd);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != size) {
        ::close(fd);
        return EIO;
    }
    if (::close(fd) != 0) {
        return errno;
    }
    return 0;
}

// The rename is committed when this runs, so a failed folder sync is only
// reported: undoing a published file would be worse than a late sync.
void syncFolderAfterRename(const std::filesystem::path& target)
{
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    int error = injectedError("fsync_dir", target);
    if (error == 0) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
        } else {
            if (::fsync(fd) != 0) {
                error = errno;
            }
            ::close(fd);
        }
    }
    if (error != 0) {
        std::fprintf(stderr, "Committed rename; directory sync failed: %s: %s\n", target.c_str(),
                     std::generic_category().message(error).c_str());
    }
}

bool attemptWrite(const std::filesystem::path& target, const std::filesystem::path& temporary,
                  const unsigned char* data, std::size_t size, AttemptFailure& failure)
{
    const auto openFailed = [&failure](int error) {
        failure = {"open_durable_asset", "write_durable", error, 0, 0};
        return false;
    };
    if (const auto folder = target.parent_path(); !folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return openFailed(ec.value());
        }
    }
    if (const int e = injectedError("open", target); e != 0) {
        return openFailed(e);
    }
    const int fd = openTemporary(temporary);
    if (fd < 0) {
        return openFailed(errno);
    }
    if (const int e = writeAllAndSync(fd, target, data, size); e != 0) {
        ::unlink(temporary.c_str());
        failure = {"write_or_sync_durable_asset", "write_durable", e, size, size};
        return false;
    }
    int renameError = injectedError("rename", target);
    if (renameError == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        renameError = errno;
    }
    if (renameError != 0) {
        ::unlink(temporary.c_str());
        failure = {"publish_durable_asset", "write_durable_move", renameError, 0, 0};
        return false;
    }
    syncFolderAfterRename(target);
    return true;
}

FileIoFailure describe(const AttemptFailure& failure, const std::filesystem::path& target)
{
    FileIoFailure result;
    result.path = target;
    result.operation = failure.operation;
    result.nativeError = failure.error;
    result.errorCode = std::error_code(failure.error, std::generic_category());
    result.message = result.errorCode.message();
    result.bytesTransferred = failure.bytesTransferred;
    result.bytesTotal = failure.bytesTotal;
    return result;
}

[[noreturn]] void giveUp(const AttemptFailure& failure, const std::filesystem::path& target,
                         const std::filesystem::path& temporary)
{
    std::string text = failure.stage;
    text += " failed: operation=";
    text += failure.operation;
    text += " path=";
    text += target.string();
    text += " temporary=";
    text += temporary.string();
    throw std::system_error(std::error_code(failure.error, std::generic_category()), text);
}

} // namespace

std::filesystem::path temporaryPathFor(const std::filesystem::path& target)
{
    std::filesystem::path name = target.stem();
    name += "_tmp";
    name += target.extension();
    name += ".tmp";
    return target.parent_path() / name;
}

DurableWriteResult writeDurable(const std::filesystem::path& target, const void* data, std::size_t size,
                                const FileIoRetryPolicy& policy)
{
    const std::filesystem::path temporary = temporaryPathFor(target);
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::int32_t retries = 0;
    for (;;) {
        AttemptFailure failure;
        if (attemptWrite(target, temporary, bytes, size, failure)) {
            return DurableWriteResult{target};
        }
        if (!policy.onFailure || retries >= policy.maxRetries) {
            giveUp(failure, target, temporary);
        }
        if (policy.onFailure(describe(failure, target))) {
            giveUp(failure, target, temporary);
        }
        ++retries;
    }
}

void setDurableWriteFaultInjector(DurableWriteFaultInjector injector)
{
    std::lock_guard lock(g_injectorMutex);
    g_injectorSet.store(static_cast<bool>(injector), std::memory_order_release);
    g_injector = std::move(injector);
}

} // namespace kestrivan::fs
