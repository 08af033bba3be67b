#include "project/project_service/append_line_to_file.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace kestrivan::service {
namespace {

std::mutex& appendMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::error_code currentErrno()
{
    const int error = errno;
    return {error != 0 ? error : EIO, std::generic_category()};
}

} // namespace

std::error_code appendLineToFile(const std::filesystem::path& path, std::size_t byteCount, const char* bytes)
{
    if (path.empty() || byteCount == 0 || bytes == nullptr) {
        return {EINVAL, std::generic_category()};
    }
    const std::lock_guard lock(appendMutex());

    const auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            return ec;
        }
    }

    // "e": the descriptor must not leak into programs this process starts.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "abe");
    if (file == nullptr) {
        return currentErrno();
    }
    std::error_code result;
    errno = 0;
    if (std::fwrite(bytes, 1, byteCount, file) != byteCount) {
        result = currentErrno();
    } else if (bytes[byteCount - 1] != '\n') {
        errno = 0;
        if (std::fputc('\n', file) == EOF) {
            result = currentErrno();
        }
    }
    if (!result) {
        errno = 0;
        if (std::fflush(file) != 0) {
            result = currentErrno();
        }
    }
    errno = 0;
    if (std::fclose(file) != 0 && !result) {
        result = currentErrno();
    }
    return result;
}

} // namespace kestrivan::service
