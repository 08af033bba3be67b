#pragma once

// The temporary working session of an open project: a folder
// <temp root>/<project uuid>/<session id>/ with "roots", "assets" and
// "staging", and the in-memory context the project service keeps for it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "project/project_domain/root_manifest.h"

namespace kestrivan::store {

struct WorkingSessionContext {
    domain::Uuid projectUuid;
    std::string sessionId;
    domain::RootManifest baseRoot;
    domain::RootManifest workingRoot;
    std::filesystem::path sessionDir;
    std::filesystem::path shortcutPath;
    std::filesystem::path filesDir;
    std::uint64_t nextWorkingGeneration = 1;
    bool dirty = false;

    // The working root starts as a copy of the base root.
    WorkingSessionContext(std::filesystem::path sessionDir, domain::Uuid projectUuid, std::string sessionId,
                          domain::RootManifest baseRoot, std::filesystem::path shortcutPath,
                          std::filesystem::path filesDir);

    // Whether any reference of the working root lives in the session folder.
    bool hasTempAssets() const;
};

// The project service's name for the record of its working session.
using WorkingSession = WorkingSessionContext;

// tempRoot / formatUuid(projectUuid) / sessionId.
std::filesystem::path workingSessionDirFor(const std::filesystem::path& tempRoot, const domain::Uuid& projectUuid,
                                           const std::string& sessionId);

// Eight lowercase hexadecimal digits from a fresh steady-clock-seeded engine.
std::string newWorkingSessionId();

// Draws a session id that names no existing folder of the project (a
// session left by an earlier run is never taken over), creates its "roots",
// "assets" and "staging" folders and returns the context. Throws
// std::runtime_error "Failed to create working session <name>/ directory: "
// + the system message when a folder cannot be created.
WorkingSessionContext createWorkingSessionDirs(const std::filesystem::path& tempRoot, const domain::Uuid& projectUuid,
                                               const domain::RootManifest& baseRoot,
                                               const std::filesystem::path& shortcutPath,
                                               const std::filesystem::path& filesDir);

} // namespace kestrivan::store
