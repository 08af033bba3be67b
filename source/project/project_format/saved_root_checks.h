#pragma once

// Checks of a root's asset references that need no disk access. The project
// store runs them before writing a saved root and after reading one back; an
// empty result means the root passes.

#include <string>
#include <vector>

#include "project/project_domain/root_manifest.h"

namespace kestrivan::store {

struct AssetRefViolation {
    std::string code;  // "temp_asset_in_saved_root", "invalid_asset_location" or "unsafe_asset_path"
    std::string assetId;
    std::string message;

    bool operator==(const AssetRefViolation&) const = default;
};

// One violation per reference located in the temporary working session: a
// saved root may only name files of the project's files folder.
std::vector<AssetRefViolation> validateSavedRootHasNoTempAssets(const domain::RootManifest& root);

// One violation per reference whose stored location value is not a known
// location kind.
std::vector<AssetRefViolation> validateAssetLocationKinds(const domain::RootManifest& root);

// One violation per reference whose path is empty, absolute or holds "..".
std::vector<AssetRefViolation> validateAssetRefsSafe(const domain::RootManifest& root);

}  // namespace kestrivan::store
