#pragma once

// Checks of the files a root keeps in the temporary working session folder,
// run before a left-behind session is offered or resumed: are they there,
// intact, and of the form their extension promises. Pure readers; every
// file problem becomes an issue, never an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/root_manifest.h"

namespace kestrivan::store {

enum class TempAssetIssueKind : std::uint8_t {
    Missing = 0,
    SizeMismatch = 1,
    HashMismatch = 2,
    Unreadable = 3,
};

struct TempAssetIssue {
    TempAssetIssueKind kind = TempAssetIssueKind::Missing;
    std::string path;     // the reference's relative path, "/" separated
    std::string message;

    bool operator==(const TempAssetIssue&) const = default;
};

// Empties `issues`, then appends at most one integrity issue (existence, size,
// SHA-256) per temporary asset of `root`, in the root's order. True when none.
bool verifyTempAssetFiles(const std::filesystem::path& sessionDir, const domain::RootManifest& root,
                          std::vector<TempAssetIssue>& issues);

// The form finding of one asset; nothing for a sound file, an absent one, an
// extension without a known form, or an asset outside the session folder.
std::optional<TempAssetIssue> checkTempAssetFormat(const std::filesystem::path& sessionDir,
                                                   const domain::AssetRef& asset);

// Appends the form finding of every asset of `root`, in its order, without
// emptying `issues` first. True when nothing was appended.
bool checkTempAssetFormats(const std::filesystem::path& sessionDir, const domain::RootManifest& root,
                           std::vector<TempAssetIssue>& issues);

// The number of temporary assets whose file does not exist (or whose status
// cannot be read). True when there are none.
bool countMissingTempAssets(const std::filesystem::path& sessionDir, const domain::RootManifest& root,
                            std::uint64_t& count);

} // namespace kestrivan::store
