#pragma once

// Reading asset files that must be regular files: opening never blocks (a
// FIFO or device planted under an asset name is refused, not waited on), and
// the content digest is streamed in bounded chunks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kestrivan::fs {

// A read-only descriptor (close-on-exec) of a regular file, or -1 with `ec`
// set: ENOENT when the file cannot be opened at all, EISDIR for a folder and
// EINVAL for any other kind of file. Symbolic links are followed.
int openRegularFileForReading(const std::filesystem::path& path, std::error_code& ec);

// The whole content of a regular file, with `ec` cleared; or nothing with
// `ec` set: the errors of openRegularFileForReading, or EIO when a read fails.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::error_code& ec);

// readRegularFile for documents that are read whole into memory: a file
// larger than `maxBytes` (by its size before the read, or by what the read
// finds when it grows meanwhile) gives nothing with EFBIG, before anything
// of that size is allocated.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::error_code& ec,
                                           std::uint64_t maxBytes);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in 64 KiB
// chunks, with `ec` cleared; or nothing with `ec` set: the errors of
// openRegularFileForReading, or EIO when a read fails.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path, std::error_code& ec);

}  // namespace kestrivan::fs
