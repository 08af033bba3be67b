#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// Finds the unsaved working sessions under `roots` (in priority order), one
// offer per session, in the order of the roots; a session reachable through
// several roots is listed once. An empty root list gives an empty result.
std::vector<WorkingRecoveryOffer> discoverRecoverableWorkingSessions(const std::vector<std::filesystem::path>& roots);

} // namespace kestrivan::store
