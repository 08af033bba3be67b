#include "project/project_store/asset_path_resolution.h"

#include <stdexcept>
#include <string>

namespace kestrivan::store {
namespace {

std::optional<std::filesystem::path> baseFolderFor(const AssetReadContext& context,
                                                   domain::AssetLocationKind location)
{
    switch (location) {
    case domain::AssetLocationKind::ProjectFiles:
        return context.filesDir;
    case domain::AssetLocationKind::TempWorkingSession:
        return context.tempSessionDir;
    }
    return std::nullopt; // a stored byte that names no location
}

} // namespace

std::optional<std::filesystem::path> resolveAssetPath(const AssetReadContext& context, const domain::AssetRef& ref)
{
    if (ref.path.empty()) {
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> base = baseFolderFor(context, ref.location);
    if (!base) {
        return std::nullopt;
    }
    return resolveUnderRoot(*base, ref.path);
}

std::filesystem::path resolveAssetPathOrThrow(const AssetReadContext& context, const domain::AssetRef& ref)
{
    if (std::optional<std::filesystem::path> resolved = resolveAssetPath(context, ref)) {
        return std::move(*resolved);
    }
    std::string message = "Asset '" + ref.id;
    if (ref.path.empty()) {
        message += "' has an empty relative path";
    } else if (ref.path.has_root_directory()) {
        message += "' has an absolute path: " + ref.path.generic_string();
    } else if (ref.location == domain::AssetLocationKind::TempWorkingSession && !context.tempSessionDir) {
        message += "' is a temp-session asset but no temp session root is configured";
    } else {
        message += "' path escapes the root directory: " + ref.path.generic_string();
    }
    throw std::invalid_argument(message);
}

} // namespace kestrivan::store
