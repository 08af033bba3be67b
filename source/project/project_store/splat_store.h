#pragma once

// Publishing a trained Gaussian splat as project assets: its "QDGAUSS" pack,
// optional "QDMASK" deleted mask and edit log are copied into "assets/s"
// under content names, then the splat meta document that names them.

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/splat_meta.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kestrivan::store {

inline constexpr char kSplatMetaAssetKind[] = "splat-meta";

struct SaveSplatInput {
    std::string id;
    std::string name;
    std::string sourceAlignmentId;
    std::string sourceDepthMapsId;
    std::string sourceDepthMapsFingerprint;
    std::string initializationSource;
    std::uint32_t gaussianCount = 0;
    bool active = false;
    std::string temporalSeries;
    std::string temporalGrid;
    std::string timeMoment;
    std::vector<domain::SplatImpact> history;
    std::filesystem::path gaussianPackPath;
    std::filesystem::path deletedMaskPath;  // empty: none
    std::filesystem::path editLogPath;      // empty: none
    std::string algorithm;
    std::string algorithmVersion;
    std::string settingsHash;
    std::string sourceAlignmentFingerprint;
};

// Product ids become parts of asset ids and file names elsewhere: 1 to 100
// characters of A-Z, a-z, 0-9, "_" and "-".
bool isValidProductId(const std::string& id);

// Copies the files and writes the meta document under `assetRoot` (the files
// folder or the working session folder, whose event log receives the
// events). Returns the reference "<id>.meta" of kind "splat-meta" with the
// document's path relative to `assetRoot`; on failure a reference with an
// empty id and `ec` set (EINVAL for a refused request or pack, the write's
// error otherwise, EIO when it names none). Files copied before a failure
// stay, named by their content.
domain::AssetRef publishSplat(const std::filesystem::path& assetRoot, const SaveSplatInput& input,
                              std::error_code& ec);

} // namespace kestrivan::store
