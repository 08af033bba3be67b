#pragma once

// The project's marker-shape catalogue as immutable, content-named XML
// assets in "assets/n", found again through the root's "annotations.current"
// reference.

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/marker_shape_catalog.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/asset_location.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace kestrivan::store {

inline constexpr char kMarkerShapeCatalogAssetId[] = "annotations.current";
inline constexpr char kMarkerShapeCatalogAssetKind[] = "marker-shape-catalog";

// The catalogue of the root's first "annotations.current" reference of kind
// "marker-shape-catalog", with `ec` cleared. Nothing with `ec` set:
// no_such_file_or_directory without such a reference or when the file does
// not open, io_error when reading breaks off, invalid_argument when the
// path does not resolve or the document does not parse.
std::optional<domain::MarkerShapeCatalog> loadCurrentMarkerShapeCatalog(const domain::RootManifest& root,
                                                                        const AssetReadContext& context,
                                                                        std::error_code& ec);

// Writes the catalogue durably as "assets/n/n_<12 hex of the text's
// SHA-256>_v<version>.xml" under `baseDir` and returns its reference
// (location: the files folder; callers writing into a working session mark
// it). An invalid catalogue raises the validator's runtime check. On failure
// the reference's id is empty and `ec` is set.
domain::AssetRef writeMarkerShapeCatalogAsset(const std::filesystem::path& baseDir,
                                              const domain::MarkerShapeCatalog& catalog, std::error_code& ec);

} // namespace kestrivan::store
