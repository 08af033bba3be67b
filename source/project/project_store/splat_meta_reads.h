#pragma once

// Reading back the meta document of one splat of a project root: the root's
// splat entry names the meta asset, the root's asset list locates it.

#include "project/project_domain/root_manifest.h"
#include "project/project_domain/splat_meta.h"
#include "project/project_format/asset_location.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kestrivan::store {

// The meta of the first splat entry with id `splatId`. Nothing with `ec` set
// (generic): ENOENT when the root has no such entry, the entry names no meta
// asset or the asset list lacks it, or the file cannot be opened; EINVAL
// when the reference does not resolve inside its folder or the document does
// not parse; EFBIG or EIO when reading fails. `ec` is left untouched on
// success.
std::optional<domain::SplatMeta> loadSplatMeta(const domain::RootManifest& root, const std::string& splatId,
                                               const AssetReadContext& context, std::error_code& ec);
// The same over the files folder alone (working-session references do not
// resolve).
std::optional<domain::SplatMeta> loadSplatMeta(const domain::RootManifest& root, const std::string& splatId,
                                               const std::filesystem::path& filesDir, std::error_code& ec);

} // namespace kestrivan::store
