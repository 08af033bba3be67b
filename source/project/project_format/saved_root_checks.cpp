#include "project/project_format/saved_root_checks.h"

#include "project/project_format/asset_location.h"

namespace kestrivan::store {

using domain::AssetLocationKind;
using domain::AssetRef;
using domain::RootManifest;

std::vector<AssetRefViolation> validateSavedRootHasNoTempAssets(const RootManifest& root) {
    std::vector<AssetRefViolation> violations;
    for (const AssetRef& ref : root.assets) {
        if (ref.location == AssetLocationKind::TempWorkingSession) {
            violations.push_back({"temp_asset_in_saved_root", ref.id,
                                  "Saved root contains a TempWorkingSession asset '" + ref.id +
                                      "' which is not allowed in a persisted project root"});
        }
    }
    return violations;
}

std::vector<AssetRefViolation> validateAssetLocationKinds(const RootManifest& root) {
    std::vector<AssetRefViolation> violations;
    for (const AssetRef& ref : root.assets) {
        const unsigned value = static_cast<unsigned>(ref.location);
        if (value > 1) {
            violations.push_back({"invalid_asset_location", ref.id,
                                  "Asset '" + ref.id + "' has unrecognised location kind (" + std::to_string(value) +
                                      ")"});
        }
    }
    return violations;
}

std::vector<AssetRefViolation> validateAssetRefsSafe(const RootManifest& root) {
    std::vector<AssetRefViolation> violations;
    for (const AssetRef& ref : root.assets) {
        if (isSafeRelativePath(ref.path)) {
            continue;
        }
        const char* reason = ref.path.empty()                 ? "empty path"
                             : ref.path.has_root_directory() ? "absolute path"
                                                              : "parent-traversal path";
        violations.push_back({"unsafe_asset_path", ref.id,
                              "Asset '" + ref.id + "' has unsafe relativePath (" + reason +
                                  "): " + assetPathGenericString(ref.path)});
    }
    return violations;
}

}  // namespace kestrivan::store
