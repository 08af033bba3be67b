#pragma once

// The search, when a project is opened, for a working session of that
// project left behind unsaved (by a crash, say), and the small readers it is
// built from, which the start-up discovery shares. Nothing here writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project/project_domain/object_identifiers.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_store/temporary_asset_checks.h"

namespace kestrivan::store {

// The best offerable working session of one project. The start-up dialog's
// record, WorkingRecoveryOffer, already carries that name in this namespace.
struct ProjectWorkingRecoveryOffer {
    bool found = false;  // every other field is meaningful only when true
    std::string sessionId;
    std::filesystem::path sessionDir;
    std::filesystem::path workingRootPath;
    std::uint64_t workingGeneration = 0;
    std::uint64_t baseSavedGeneration = 0;
    std::string latestWorkingUtc;
    bool allAssetsAvailable = false;
    std::uint64_t missingCount = 0;
    std::uint64_t issueCount = 0;
    std::vector<TempAssetIssue> issues;  // integrity issues, then readability issues
};

// The session with the highest working generation among the offerable
// sessions of the project under `tempRoot` (the first listed on a tie); the
// empty offer when there is none or `tempRoot` is empty. Throws
// std::out_of_range for a working root name whose digits exceed 64 bits.
ProjectWorkingRecoveryOffer findWorkingRecoveryOffer(const std::filesystem::path& tempRoot,
                                                     const domain::Uuid& projectUuid);

// The folders (links to folders included) in tempRoot/<project uuid>, in
// listing order; a listing error ends the list where it occurred.
std::vector<std::filesystem::path> listWorkingSessionDirs(const std::filesystem::path& tempRoot,
                                                          const domain::Uuid& projectUuid);

// The whole file; empty when it cannot be opened (not told apart from an
// empty file). Only regular files are read, so a FIFO is never waited on.
std::string readTextFile(const std::filesystem::path& path);

// The root of the file when it parses and its asset references have known
// locations and safe paths; nothing otherwise.
std::optional<domain::RootManifest> loadValidatedRootFile(const std::filesystem::path& path);

// N of a file named "working_root_N.xml" (the whole name, any number of
// digits); 0 for any other name. Throws std::out_of_range beyond 64 bits.
std::uint64_t workingRootGenerationFromPath(const std::filesystem::path& path);

// The file S/`latestWorkingRoot` when that names a regular file inside the
// session's "roots" folder: relative, first component "roots", and still
// inside S/roots once links are resolved. Stored documents can be edited or
// damaged, so a pointer leading anywhere else is not followed.
std::optional<std::filesystem::path> acceptedLatestWorkingRoot(const std::filesystem::path& sessionDir,
                                                                const std::string& latestWorkingRoot);

} // namespace kestrivan::store
