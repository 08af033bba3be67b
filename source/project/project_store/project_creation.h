#pragma once

// Creating a new project on disk: the files folder with its skeleton, the
// first saved root (generation 1) and, written last, the shortcut, so that a
// shortcut on disk always names a complete files folder. Locks and sessions
// are the project service's business.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "project/project_domain/object_identifiers.h"

namespace kestrivan::store {

// The new project's UUID, or nothing with `ec` set: file_exists when the
// shortcut or the files folder already exists, the skeleton's or the saved
// root's error, io_error when the shortcut cannot be written. Nothing is
// removed on failure.
std::optional<domain::Uuid> createProjectFiles(const std::filesystem::path& shortcutPath,
                                               const std::string& projectName, std::error_code& ec);

} // namespace kestrivan::store
