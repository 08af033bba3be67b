#include "project/project_fs/regular_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "project/project_fs/sha256.h"

namespace kestrivan::fs {

int openRegularFileForReading(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer. It has no effect on reads from a regular file.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ec = std::error_code(errno, std::generic_category());
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        ec = std::make_error_code(S_ISDIR(status.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::error_code& ec) {
    return readRegularFile(path, ec, UINT64_MAX);
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::error_code& ec,
                                           std::uint64_t maxBytes) {
    const int fd = openRegularFileForReading(path, ec);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ec = std::error_code(errno, std::generic_category());
        ::close(fd);
        return std::nullopt;
    }
    const auto declared = static_cast<std::uint64_t>(status.st_size > 0 ? status.st_size : 0);
    if (declared > maxBytes) {
        ::close(fd);
        ec = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(declared));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            if (static_cast<std::uint64_t>(got) > maxBytes - content.size()) {
                ::close(fd);
                ec = std::make_error_code(std::errc::file_too_large);
                return std::nullopt;
            }
            content.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        ::close(fd);
        ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    ::close(fd);
    return content;
}

std::optional<std::string> sha256OfFile(const std::filesystem::path& path, std::error_code& ec) {
    const int fd = openRegularFileForReading(path, ec);
    if (fd < 0) {
        return std::nullopt;
    }
    constexpr std::size_t kChunkBytes = 65536;
    std::vector<char> chunk(kChunkBytes);
    Sha256 hasher;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got > 0) {
            hasher.update(chunk.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        ::close(fd);
        ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    ::close(fd);
    ec.clear();
    return hasher.finalizeHex();
}

}  // namespace kestrivan::fs
