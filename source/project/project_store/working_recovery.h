#pragma once

// Start-up discovery of the unsaved working sessions that earlier runs left
// under the processing temporary roots, and the record the start-up recovery
// dialog shows for each.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "project/project_domain/object_identifiers.h"
#include "project/project_store/temporary_asset_checks.h"

namespace kestrivan::store {

enum class AssetIntegrityIssueKind : std::uint8_t {
    Missing = 0,
    SizeMismatch = 1,
    HashMismatch = 2,
    Unreadable = 3,
};

// One problem of one asset file of a working session.
struct AssetIntegrityIssue {
    AssetIntegrityIssueKind kind = AssetIntegrityIssueKind::Missing;
    std::string path;    // the asset's path, UTF-8
    std::string detail;  // UTF-8, e.g. "file does not exist" or expected-against-found size / SHA-256
};

// One unsaved working session left behind by an earlier run.
struct WorkingRecoveryOffer {
    std::array<std::uint8_t, 16> projectUuid{};
    std::filesystem::path projectFilePath;  // the project's ".kvx" file; may be empty
    std::filesystem::path filesPath;        // the project's files folder; may be empty
    std::filesystem::path tempSessionPath;  // the temporary working session folder
    std::string sessionId;
    std::string lastUpdatedUtc;  // may be empty
    std::uint64_t workingGeneration = 0;
    std::vector<std::string> completedProductKinds;  // asset kind names of the working root
    std::uint64_t splatCount = 0;
    bool allAssetsAvailable = false;
    std::uint64_t missingCount = 0;
    std::vector<AssetIntegrityIssue> integrityIssues;
};

// One recoverable session found under a temporary root.
struct RecoverableWorkingSession {
    domain::Uuid projectUuid;             // nil when "session.xml" names none
    std::filesystem::path shortcutPath;   // may be empty
    std::filesystem::path filesPath;      // may be empty
    std::filesystem::path sessionDir;     // as listed, not canonicalised
    std::string sessionId;                // the folder name when the document names none
    std::string latestWorkingUtc;         // may be empty
    std::uint64_t workingGeneration = 0;  // of the chosen working root
    std::vector<std::string> assetKinds;  // every reference of the chosen root, in order
    std::uint64_t splatCount = 0;
    bool allAssetsAvailable = false;      // no issue of any kind
    std::uint64_t missingCount = 0;
    std::vector<TempAssetIssue> issues;   // integrity issues, then readability issues
};

// The recoverable sessions under one temporary root (two levels of folders:
// project, then session), in listing order. Sessions already resolved, of a
// project another process holds open, or without temporary assets in their
// newest usable working root are left out, as is any folder that cannot be
// read. A listing that fails part-way gives the sessions found so far.
std::vector<RecoverableWorkingSession> scanRecoverableWorkingSessions(const std::filesystem::path& tempRoot);

// The sessions under `roots` (in priority order), in the order of the roots;
// a session reachable through several roots, or twice through one, is listed
// once. An empty root list gives an empty result.
std::vector<WorkingRecoveryOffer> discoverRecoverableWorkingSessions(const std::vector<std::filesystem::path>& roots);

// The dialog's record of a found session.
WorkingRecoveryOffer toWorkingRecoveryOffer(const RecoverableWorkingSession& session);

} // namespace kestrivan::store
