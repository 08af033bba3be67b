#pragma once

// Turning an asset reference of a root into the absolute path of its file,
// without ever leaving the folder its location names.

#include <filesystem>
#include <optional>

#include "project/project_domain/asset_ref.h"
#include "project/project_format/asset_location.h"

namespace kestrivan::store {

// The absolute, lexically normal path of the reference's file under the
// context's files folder (project location) or temporary session folder
// (temp-session location, only while one is set). Nothing for an empty,
// rooted or escaping path, or a location without a folder.
std::optional<std::filesystem::path> resolveAssetPath(const AssetReadContext& context, const domain::AssetRef& ref);

// resolveAssetPath, or std::invalid_argument saying why the reference does
// not resolve ("Asset '<id>' ...").
std::filesystem::path resolveAssetPathOrThrow(const AssetReadContext& context, const domain::AssetRef& ref);

} // namespace kestrivan::store
