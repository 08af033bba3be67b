#include "project/project_service/training_input_staging.h"

#include "project/project_fs/sha256.h"
#include "project/project_service/project_service.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivan::service {
namespace {

namespace stdfs = std::filesystem;

constexpr int kNameAttempts = 64;
constexpr std::size_t kCopyChunkBytes = 1024 * 1024;

// Shared by every training source of the process, so two made in the same
// clock tick still get distinct names.
std::atomic<std::uint64_t> stagingSequence{0};

std::error_code genericError(int code) { return {code, std::generic_category()}; }

std::error_code lastStreamError() { return genericError(errno != 0 ? errno : EIO); }

// Closes on every path out of the copy; the explicit close of the
// destination at the end reports its own failure.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Fills the buffer as far as the file allows; a short count means the end.
bool readChunk(int fd, char* data, std::size_t capacity, std::size_t& got) {
    got = 0;
    while (got < capacity) {
        const ssize_t n = ::read(fd, data + got, capacity - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool baseInside(const stdfs::path& base, const stdfs::path& folder, bool& inside, std::error_code& ec) {
    try {
        inside = isPathWithin(base, folder);
        return true;
    } catch (const stdfs::filesystem_error& error) {
        ec = error.code() ? error.code() : genericError(EINVAL);
        return false;
    }
}

}  // namespace

TrainingInputStagingState::~TrainingInputStagingState() {
    if (stagingFolder) {
        std::error_code ignored;
        // The copies are read-only files; removing them needs only the
        // folders' write permission, which the owner keeps.
        stdfs::remove_all(*stagingFolder, ignored);
    }
}

bool makeTrainingInputStaging(TrainingInputStagingState& state, const stdfs::path& stagingBase,
                              std::error_code& ec) {
    ec.clear();
    stdfs::path base = stagingBase;
    if (base.empty()) {
        base = stdfs::temp_directory_path(ec);
        if (ec) {
            return false;
        }
    }

    bool inside = false;
    if (!baseInside(base, state.projectContext.filesDir, inside, ec)) {
        return false;
    }
    if (!inside && state.projectContext.tempSessionDir) {
        if (!baseInside(base, *state.projectContext.tempSessionDir, inside, ec)) {
            return false;
        }
    }
    if (inside) {
        ec = genericError(EINVAL);
        return false;
    }

    stdfs::create_directories(base, ec);
    if (ec) {
        return false;
    }

    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        const std::uint64_t sequence = stagingSequence.fetch_add(1);
        const stdfs::path folder =
            base / ("training_input_" + std::to_string(nanoseconds) + "_" + std::to_string(sequence));
        const bool created = stdfs::create_directory(folder, ec);
        if (ec) {
            return false;
        }
        if (!created) {
            continue;
        }
        // Recorded before anything else can fail, so the state removes it.
        state.stagingFolder = folder;
        stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
        if (ec) {
            return false;
        }
        state.ownedContext.emplace(folder / "project", folder / "working");
        return true;
    }
    ec = genericError(EEXIST);
    return false;
}

bool copyVerified(const stdfs::path& source, const stdfs::path& destination, const std::string& expectedSha256,
                  std::stop_token stop, std::error_code& ec, const CopyChunkCallback& onChunk) {
    ec.clear();
    if (stop.stop_requested()) {
        ec = genericError(ECANCELED);
        return false;
    }
    const std::uintmax_t expectedSize = stdfs::file_size(source, ec);
    if (ec) {
        return false;
    }
    if (destination.has_parent_path()) {
        stdfs::create_directories(destination.parent_path(), ec);
        if (ec) {
            return false;
        }
    }
    std::error_code statusError;
    const stdfs::file_status status = stdfs::symlink_status(destination, statusError);
    if (statusError && statusError != std::errc::no_such_file_or_directory) {
        ec = statusError;
        return false;
    }
    if (stdfs::exists(status)) {
        ec = genericError(EBADMSG);
        return false;
    }

    errno = 0;
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        ec = lastStreamError();
        return false;
    }
    errno = 0;
    // O_EXCL keeps the never-overwrite rule even against a file that appears
    // after the status check.
    FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid()) {
        ec = errno == EEXIST ? genericError(EBADMSG) : lastStreamError();
        return false;
    }

    std::vector<char> buffer(kCopyChunkBytes);
    fs::Sha256 digest;
    std::uintmax_t copied = 0;
    for (;;) {
        std::size_t got = 0;
        errno = 0;
        if (!readChunk(in.get(), buffer.data(), buffer.size(), got)) {
            ec = lastStreamError();
            return false;
        }
        if (got > 0) {
            if (stop.stop_requested()) {
                ec = genericError(ECANCELED);
                return false;
            }
            if (got > expectedSize - copied) {
                ec = genericError(EBADMSG);  // the source grew
                return false;
            }
            digest.update(buffer.data(), got);
            errno = 0;
            if (!writeAll(out.get(), buffer.data(), got)) {
                ec = lastStreamError();
                return false;
            }
            copied += got;
            if (onChunk) {
                onChunk(static_cast<unsigned long>(got));
            }
        }
        if (got < buffer.size()) {
            break;
        }
    }

    if (stop.stop_requested()) {
        ec = genericError(ECANCELED);
        return false;
    }
    if (copied != expectedSize) {
        ec = genericError(EBADMSG);  // the source shrank
        return false;
    }
    errno = 0;
    if (!out.close()) {
        ec = lastStreamError();
        return false;
    }
    if (!expectedSha256.empty()) {
        if (expectedSha256.size() != 64 || expectedSha256 != digest.finalizeHex()) {
            ec = genericError(EBADMSG);
            return false;
        }
    }
    stdfs::permissions(destination, stdfs::perms::owner_read, stdfs::perm_options::replace, ec);
    return !ec;
}

}  // namespace kestrivan::service
