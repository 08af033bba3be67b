#include "project/project_store/splat_meta_reads.h"

#include "project/project_format/asset_closure.h"
#include "project/project_format/documents/splat_meta_xml.h"

#include <algorithm>

namespace kestrivan::store {

std::optional<domain::SplatMeta> loadSplatMeta(const domain::RootManifest& root, const std::string& splatId,
                                               const AssetReadContext& context, std::error_code& ec)
{
    const auto entry = std::find_if(root.splats.begin(), root.splats.end(),
                                    [&](const domain::SplatEntry& splat) { return splat.id == splatId; });
    if (entry == root.splats.end() || entry->metaAsset.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const auto ref = std::find_if(root.assets.begin(), root.assets.end(),
                                  [&](const domain::AssetRef& asset) { return asset.id == entry->metaAsset; });
    if (ref == root.assets.end()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const auto path = resolveContainedAssetPath(context, ref->location, ref->path);
    if (!path) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    // Read with the descriptor size cap: a meta document is a few kilobytes.
    std::error_code readError;
    const auto text = readFileText(*path, readError);
    if (!text) {
        ec = readError == std::errc::io_error || readError == std::errc::file_too_large
                 ? readError
                 : std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    auto meta = format::readSplatMetaXml(*text);
    // A document that does not parse is a failure the caller must see, not
    // an empty answer with no error.
    if (!meta) {
        ec = std::make_error_code(std::errc::invalid_argument);
    }
    return meta;
}

std::optional<domain::SplatMeta> loadSplatMeta(const domain::RootManifest& root, const std::string& splatId,
                                               const std::filesystem::path& filesDir, std::error_code& ec)
{
    return loadSplatMeta(root, splatId, AssetReadContext(filesDir), ec);
}

} // namespace kestrivan::store
