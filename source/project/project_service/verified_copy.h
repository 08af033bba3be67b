#pragma once

// The byte-verified copy of one closure file that saving and saving under a
// new name share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "project/project_fs/file_io_failure.h"

namespace kestrivan::service {

// Copies `source` to `target` durably and proves the copy (`size` bytes
// hashing to `sha256`); a failed attempt removes its partial file and the
// policy decides on another attempt. Nothing on success, else the failing
// stage ("open_source", "read_source", "write_staging", ...) and its error.
// `anchor` is the project folder the target lies in (see writeDurable).
std::optional<std::pair<std::string, fs::FileOpError>> copyClosureFileVerified(
    const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t size,
    const std::string& sha256, const fs::FileIoRetryPolicy& policy, const std::filesystem::path& anchor = {});

} // namespace kestrivan::service
