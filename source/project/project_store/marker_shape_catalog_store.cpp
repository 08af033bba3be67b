#include "project/project_store/marker_shape_catalog_store.h"

#include "project/project_format/documents/marker_shape_catalog_xml.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"

#include <string>

namespace kestrivan::store {
namespace {

const std::filesystem::path kMarkerShapeAssetsFolder = std::filesystem::path("assets") / "n";

} // namespace

std::optional<domain::MarkerShapeCatalog> loadCurrentMarkerShapeCatalog(const domain::RootManifest& root,
                                                                        const AssetReadContext& context,
                                                                        std::error_code& ec)
{
    const domain::AssetRef* ref = nullptr;
    for (const auto& asset : root.assets) {
        if (asset.id == kMarkerShapeCatalogAssetId && asset.kind == kMarkerShapeCatalogAssetKind) {
            ref = &asset;
            break;
        }
    }
    if (ref == nullptr) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const auto path = resolveContainedAssetPath(context, ref->location, ref->path);
    if (!path) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::error_code readError;
    const auto text = fs::readRegularFile(*path, readError);
    if (!text) {
        ec = readError == std::errc::io_error ? readError : std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    auto catalog = format::readMarkerShapeCatalogXml(*text);
    if (!catalog) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    ec.clear();
    return catalog;
}

domain::AssetRef writeMarkerShapeCatalogAsset(const std::filesystem::path& baseDir,
                                              const domain::MarkerShapeCatalog& catalog, std::error_code& ec)
{
    const std::string text = format::writeMarkerShapeCatalogXml(catalog);
    const std::string digest = fs::Sha256::hash(text.data(), text.size());
    const std::string name = "n_" + digest.substr(0, 12) + "_v" + std::to_string(catalog.formatVersion) + ".xml";
    const auto folder = baseDir / kMarkerShapeAssetsFolder;
    ec.clear();
    fs::ensureDirectoriesBeneath(baseDir, folder, ec);
    if (ec) {
        return {};
    }
    fs::FileIoRetryPolicy policy;
    policy.maxRetries = 3;
    const auto written = fs::writeDurable(folder / name, text.data(), text.size(), policy, baseDir);
    if (written.path.empty()) {
        ec = std::make_error_code(std::errc::io_error);
        return {};
    }
    domain::AssetRef ref;
    ref.id = kMarkerShapeCatalogAssetId;
    ref.kind = kMarkerShapeCatalogAssetKind;
    ref.path = kMarkerShapeAssetsFolder / name;
    ref.formatVersion = catalog.formatVersion;
    ref.sizeBytes = written.sizeBytes;
    ref.sha256 = written.sha256;
    ref.location = domain::AssetLocationKind::ProjectFiles;
    return ref;
}

} // namespace kestrivan::store
