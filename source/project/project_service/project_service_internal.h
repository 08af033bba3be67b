#pragma once

// Helpers shared by the source files of the project service.

#include "project/project_domain/root_manifest.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrivan::service {

// The root a closed service holds: format version 7, generation 0, nothing
// referenced.
inline domain::RootManifest closedProjectRoot()
{
    domain::RootManifest root;
    root.formatVersion = 7;
    root.generation = 0;
    return root;
}

// Removes a temporary session folder only when it lies inside `containment`
// and its own "session.xml" records the discard of exactly that session of
// that project. The result's name: "deleted", "not_found", one of the
// "rejected_..." names or "delete_failed" (with `removeError`).
std::string removeDiscardedTempSessionFolder(const std::filesystem::path& target,
                                             const std::filesystem::path& containment, const std::string& sessionId,
                                             const std::string& projectUuid, std::error_code& removeError);

// N of a working root file named "working_root_N.xml" (any number of
// digits); 0 for any other name. Throws std::out_of_range beyond 64 bits.
std::uint64_t workingRootSequence(const std::filesystem::path& path);

} // namespace kestrivan::service
