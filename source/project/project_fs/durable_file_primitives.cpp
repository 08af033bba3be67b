#include "project/project_fs/durable_file_primitives.h"

#include "base/rassert/rassert.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/project_folder_confinement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kestrivan::fs {
namespace {

using detail::injectedDurableWriteFault;

void record(FileOpError error)
{
    *lastFileOpError() = std::move(error);
}

FileOpError fromErrorCode(const char* operation, const std::filesystem::path& path, const std::error_code& ec)
{
    FileOpError error(operation, path, ec.message());
    error.value = ec.value();
    error.category = &ec.category();
    return error;
}

bool isEscape(const std::error_code& ec)
{
    return ec && ec.category() == pathEscapeCategory();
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

bool createParentDirectories(const std::filesystem::path& path, const std::filesystem::path& anchor)
{
    record({});
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        return true;
    }
    std::error_code ec;
    if (const int injected = injectedDurableWriteFault("create_dirs", path); injected != 0) {
        ec.assign(injected, std::generic_category());
    } else {
        ensureDirectoriesBeneath(anchor, parent, ec);
    }
    if (isEscape(ec)) {
        record(pathEscapeFailure(parent, anchor, ec.value()));
        return false;
    }
    if (ec) {
        record(fromErrorCode("create_dirs_failed", parent, ec));
        return false;
    }
    return true;
}

std::unique_ptr<DurableFileWriter> DurableFileWriter::open(const std::filesystem::path& path,
                                                           const FileIoRetryPolicy& policy,
                                                           const std::filesystem::path& anchor)
{
    std::int32_t attempts = 0;
    for (;;) {
        if (!createParentDirectories(path, anchor)) {
            const FileOpError failure = *lastFileOpError();
            const int error = failure.value != 0 ? failure.value : EIO;
            if (!mayAskForRetry(policy, attempts)) {
                escalateIfNoSpace(failure, "create_parent_dirs", path.parent_path(), path);
                errno = error;
                return nullptr;
            }
            if (retryAfterFailure(policy, attempts, FileIoFailure::fromRecord(failure, path, "create_parent_dirs"))) {
                continue;
            }
            record(failure);
            errno = error;
            return nullptr;
        }

        // O_NOFOLLOW: a link planted under this name must not redirect the
        // write to a file elsewhere; the folder holding it is opened beneath
        // the anchor. O_NONBLOCK: a FIFO planted there must not stall the
        // open (it changes nothing for a regular file).
        int error = injectedDurableWriteFault("open", path);
        bool escaped = false;
        bool notRegular = false;
        int fd = -1;
        if (error == 0) {
            const LocatedEntry entry = locateBeneath(anchor, path);
            if (!entry.folder) {
                error = entry.error;
                escaped = isPathEscapeError(error);
            } else {
                fd = ::openat(entry.folder.get(), entry.name.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
                if (fd < 0) {
                    error = errno;
                }
            }
        }
        if (fd >= 0) {
            struct stat info {};
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                ::close(fd);
                fd = -1;
                error = EINVAL;
                notRegular = true;
            }
        }
        if (fd >= 0) {
            try {
                return std::unique_ptr<DurableFileWriter>(new DurableFileWriter(fd, path, anchor));
            } catch (...) {
                const int saved = errno;
                ::close(fd);
                errno = saved;
                throw;
            }
        }
        if (escaped) {
            record(pathEscapeFailure(path, anchor, error));
        } else {
            FileOpError failure("open_tmp_failed", path, error);
            if (notRegular) {
                failure.message = "not a regular file";
            }
            record(std::move(failure));
        }
        if (retryAfterFailure(policy, attempts, FileIoFailure::fromNativeError(error, path, "open"))) {
            continue;
        }
        errno = error;
        return nullptr;
    }
}

DurableFileWriter::DurableFileWriter(int fd, std::filesystem::path path, std::filesystem::path anchor)
    : fd_(fd), path_(std::move(path)), anchor_(std::move(anchor))
{
}

DurableFileWriter::~DurableFileWriter()
{
    if (fd_ >= 0 && !finished_) {
        ::close(fd_);
    }
}

void DurableFileWriter::closeDescriptor() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    finished_ = true;
}

std::int32_t DurableFileWriter::write(const void* data, std::size_t size)
{
    RASSERT(!finished_, "writer already finished");
    RASSERT(fd_ >= 0, "writer not open");
    if (writeError_ != 0) {
        return writeError_;
    }
    if (size == 0) {
        return 0;
    }
    if (const int injected = injectedDurableWriteFault("write", path_); injected != 0) {
        writeError_ = injected;
        return writeError_;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t remaining = size;
    while (remaining > 0) {
        const ssize_t written = ::write(fd_, bytes, remaining);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            writeError_ = errno;
            return writeError_;
        }
        if (written == 0) {
            writeError_ = EIO;
            return writeError_;
        }
        RASSERT(static_cast<std::size_t>(written) <= remaining, "native write exceeded requested bytes");
        hasher_.update(bytes, static_cast<std::size_t>(written));
        bytesWritten_ += static_cast<std::uint64_t>(written);
        bytes += written;
        remaining -= static_cast<std::size_t>(written);
    }
    return 0;
}

bool DurableFileWriter::finishAndFsync()
{
    RASSERT(!finished_, "writer already finished");
    RASSERT(fd_ >= 0, "writer not open");
    const auto fail = [this](int error) {
        closeDescriptor();
        errno = error;
        return false;
    };
    if (writeError_ != 0) {
        return fail(writeError_);
    }
    if (const int injected = injectedDurableWriteFault("fsync", path_); injected != 0) {
        return fail(injected);
    }
    if (::fsync(fd_) != 0) {
        return fail(errno);
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) != bytesWritten_) {
        return fail(EIO);
    }
    const int injected = injectedDurableWriteFault("close", path_);
    const int closed = ::close(fd_);
    const int closeError = errno;
    fd_ = -1;
    finished_ = true;
    if (injected != 0 || closed != 0) {
        errno = injected != 0 ? injected : closeError;
        return false;
    }
    sha256_ = hasher_.finalizeHex();
    return true;
}

void DurableFileWriter::discard()
{
    closeDescriptor();
    std::error_code ignored;
    removeBeneath(anchor_, path_, false, ignored);
}

bool fsyncFile(const std::filesystem::path& path)
{
    record({});
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer that never comes (fsync then fails on it with EINVAL).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        record(FileOpError("open_for_fsync_failed", path, errno));
        return false;
    }
    int error = injectedDurableWriteFault("fsync", path);
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    ::close(fd);
    if (error != 0) {
        record(FileOpError("fsync_failed", path, error));
        return false;
    }
    return true;
}

bool fsyncParentDirectory(const std::filesystem::path& path)
{
    record({});
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        record(FileOpError("fsync_dir_failed", path, std::string("empty parent directory")));
        return false;
    }
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fd = ::open(parent.c_str(), O_RDONLY);
    }
    if (fd < 0) {
        record(FileOpError("open_dir_for_fsync_failed", parent, errno));
        return false;
    }
    int error = injectedDurableWriteFault("fsync_dir", path);
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    ::close(fd);
    if (error != 0) {
        record(FileOpError("fsync_dir_failed", parent, error));
        return false;
    }
    return true;
}

bool removeFileDurably(const std::filesystem::path& path, const std::filesystem::path& anchor)
{
    record({});
    std::error_code ec;
    if (removeBeneath(anchor, path, false, ec) > 0) {
        // The removal stands; a failed sync stays in the thread's record.
        fsyncParentDirectory(path);
        return true;
    }
    if (isEscape(ec)) {
        record(pathEscapeFailure(path, anchor, ec.value()));
        return false;
    }
    if (!ec) {
        ec.assign(ENOENT, std::generic_category());
    }
    record(fromErrorCode("remove_failed", path, ec));
    return false;
}

MoveResult renameOrMoveDurably(const std::filesystem::path& source, const std::filesystem::path& destination,
                               const FileIoRetryPolicy& policy, const std::filesystem::path& anchor)
{
    std::int32_t attempts = 0;
    for (;;) {
        record({});
        if (!createParentDirectories(destination, anchor)) {
            const FileOpError failure = *lastFileOpError();
            if (retryAfterFailure(policy, attempts,
                                  FileIoFailure::fromRecord(failure, destination, "move_create_destination_parent"))) {
                continue;
            }
            record(failure);
            return {false, failure};
        }
        int error = injectedDurableWriteFault("rename", destination);
        std::filesystem::path escaped; // the path refused, when one was
        if (error == 0) {
            const LocatedEntry from = locateBeneath(anchor, source);
            const LocatedEntry to = locateBeneath(anchor, destination);
            if (!from.folder || !to.folder) {
                error = !from.folder ? from.error : to.error;
                if (isPathEscapeError(error)) {
                    escaped = !from.folder ? source : destination;
                }
            } else if (::renameat(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str()) != 0) {
                error = errno;
            }
        }
        if (error == 0) {
            // Committed: the new name stays even when the folder sync fails.
            try {
                if (!fsyncParentDirectory(destination)) {
                    std::fprintf(stderr, "Committed rename; directory sync failed: %s: %s\n", destination.c_str(),
                                 lastFileOpError()->message.c_str());
                }
            } catch (...) {
                std::fputs("Committed rename; directory sync/diagnostic threw; publication retained\n", stderr);
            }
            return {true, {}};
        }
        FileOpError failure = escaped.empty() ? FileOpError("rename_failed", source, destination, error)
                                              : pathEscapeFailure(escaped, anchor, error);
        if (escaped.empty()) {
            failure.message = std::generic_category().message(error);
        }
        record(failure);
        FileIoFailure question = FileIoFailure::fromRecord(failure, source, "move_rename");
        question.destinationPath = destination;
        if (retryAfterFailure(policy, attempts, question)) {
            continue;
        }
        record(failure);
        return {false, failure};
    }
}

} // namespace kestrivan::fs
