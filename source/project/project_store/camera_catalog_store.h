#pragma once

// The project's camera catalogue and its initial external poses as immutable,
// content-named XML assets in "assets/c", found again through the root's
// "camera.catalog.current" and "external.pose.initial.current" references.
// Nothing here logs: the callers log around these operations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/external_pose_set.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/asset_location.h"

namespace kestrivan::store {

inline constexpr char kCameraCatalogAssetId[] = "camera.catalog.current";
inline constexpr char kInitialExternalPosesAssetId[] = "external.pose.initial.current";

// Writes the catalogue as "assets/c/c_<12 hex of its SHA-256>_v3.xml" under
// `baseDir` (the files folder, or the working session folder, whose callers
// then mark the returned reference's location themselves). Writes the
// catalogue as given: validating it is the caller's affair. On success `ec`
// is cleared; on failure the default reference (empty id) comes back with
// `ec` set: the folder creation's error, or io_error for a failed write.
domain::AssetRef writeCameraCatalogAsset(const std::filesystem::path& baseDir, const domain::CameraCatalog& catalog,
                                         std::error_code& ec);

// Writes the catalogue and, when `initialPoses` holds at least one pose, the
// pose set ("assets/c/e_<12 hex>_v1.xml"), makes both current in `root`,
// stamps its savedUtc and saves it as the next generation, which is returned
// and stored in root.generation. 0 on failure with `ec` set; the root then
// keeps whatever references were already put in (a failed catalogue write
// leaves it untouched).
std::uint64_t saveCameraCatalogAndInitialPoses(const std::filesystem::path& filesDir, domain::RootManifest& root,
                                               const domain::CameraCatalog& catalog,
                                               const std::optional<domain::ExternalPoseSet>& initialPoses,
                                               std::error_code& ec);

// The catalogue the root's first "camera.catalog.current" reference names,
// in the current model (documents of versions 1 to 3 are read), with `ec`
// cleared. Nothing with `ec` set: no_such_file_or_directory when there is no
// reference or the file does not open, invalid_argument when the reference
// does not resolve inside its folder or the file does not parse, io_error
// when reading breaks off.
std::optional<domain::CameraCatalog> loadCurrentCameraCatalog(const domain::RootManifest& root,
                                                              const AssetReadContext& context, std::error_code& ec);
// The same with the files folder alone (temp-session references do not
// resolve).
std::optional<domain::CameraCatalog> loadCurrentCameraCatalog(const domain::RootManifest& root,
                                                              const std::filesystem::path& filesDir,
                                                              std::error_code& ec);

// The set the root's first "external.pose.initial.current" reference names.
// Errors as loadCurrentCameraCatalog, but `ec` is left untouched on success.
std::optional<domain::ExternalPoseSet> loadExternalPoseSet(const domain::RootManifest& root,
                                                           const AssetReadContext& context, std::error_code& ec);
std::optional<domain::ExternalPoseSet> loadExternalPoseSet(const domain::RootManifest& root,
                                                           const std::filesystem::path& filesDir,
                                                           std::error_code& ec);

}  // namespace kestrivan::store
