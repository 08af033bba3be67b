#pragma once

// Reading the project's catalogue documents back with their stored format
// version: older media and camera catalogues are converted to the current
// model in memory and say so, so that the caller can have them rewritten.
// Also the thumbnail index and one thumbnail's stored bytes.

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_domain/thumbnail_index.h"
#include "project/project_format/asset_location.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kestrivan::migration {

// A stored document whose format version this build cannot read.
class UnsupportedAssetVersion : public std::runtime_error {
public:
    UnsupportedAssetVersion(std::string kind, std::uint32_t version);

    const std::string& kind() const noexcept { return kind_; }
    std::uint32_t formatVersion() const noexcept { return version_; }

private:
    std::string kind_;
    std::uint32_t version_ = 0;
};

} // namespace kestrivan::migration

namespace kestrivan::store {

inline constexpr char kThumbnailIndexAssetId[] = "thumbnails.index.current";

struct VersionedMediaCatalog {
    domain::MediaCatalog catalog;
    bool migrated = false;         // the stored document had an older version
    domain::AssetRef sourceAsset;  // the reference the catalogue was read through
    std::vector<std::string> notes;
};

struct VersionedCameraCatalog {
    domain::CameraCatalog catalog;
    bool migrated = false;
    std::vector<std::string> notes;
};

// The catalogue stored at `path`, as version 7. A document without a
// formatVersion (or 0) is the oldest layout: its well-formed Image entries
// are kept and each malformed one is skipped with a note. Versions 1 to 6
// are converted and marked migrated. Sets ENOENT (EIO for a broken read)
// when the file cannot be read and EINVAL when it does not parse, returning
// an empty version 7 catalogue; leaves `ec` untouched on success. Throws
// UnsupportedAssetVersion (kind "media-catalog") for a version above 7.
VersionedMediaCatalog loadMediaCatalogVersioned(const std::filesystem::path& path, std::error_code& ec);

// The camera catalogue stored at `path` in the version 3 model. The
// reference must be of kind "camera-catalog" with format version 1 to 3
// (else UnsupportedAssetVersion with its kind and version) and the
// document's version must equal it (else EINVAL). Versions 1 and 2 are
// converted and marked migrated. ENOENT when the file cannot be read, EINVAL
// when it does not parse; `ec` cleared on success.
std::optional<VersionedCameraCatalog> loadCameraCatalogVersioned(const std::filesystem::path& path,
                                                                 const domain::AssetRef& ref, std::error_code& ec);

// The index named by the root's "thumbnails.index.current" reference.
// ENOENT without the reference or when the file cannot be read, EINVAL when
// it does not resolve or parse; `ec` left untouched on success.
std::optional<domain::ThumbnailIndex> loadCurrentThumbnailIndex(const domain::RootManifest& root,
                                                                const AssetReadContext& context, std::error_code& ec);

// The image's thumbnail entry exactly as archived (its CRC-32 checked).
// ENOENT for an image or archive missing from the index and for a missing
// or damaged entry; EINVAL when the archive does not resolve at `location`
// or cannot be opened. `ec` cleared on success.
std::optional<std::vector<std::uint8_t>> readThumbnailBytes(const domain::ThumbnailIndex& index,
                                                           const std::string& imageId,
                                                           const AssetReadContext& context,
                                                           domain::AssetLocationKind location, std::error_code& ec);

} // namespace kestrivan::store
