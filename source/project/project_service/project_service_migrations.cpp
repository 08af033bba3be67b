// Catalogues converted from an older format in memory are written again in
// the current format, so a saved generation never names a document the
// service has already converted.

#include "project/project_service/project_service.h"

#include "project/project_format/asset_location.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_store/camera_catalog_store.h"
#include "project/project_store/media_catalog_store.h"

#include <utility>

namespace kestrivan::service {
namespace {

bool isMediaCatalogKind(const std::string& kind)
{
    return kind == "media-catalog" || kind == "media.catalog" || kind == "media-catalog-masks" ||
           kind == "media-catalog-assets";
}

bool isCameraCatalogKind(const std::string& kind)
{
    return kind == "camera-catalog" || kind == "camera.catalog";
}

} // namespace

void ProjectService::rememberMigratedAsset(const domain::AssetRef& asset)
{
    migrated_assets_[asset.id] = asset;
    dirty_ = true;
}

bool ProjectService::rewriteMigratedAssetsSteps(std::error_code& ec)
{
    if (migrated_assets_.empty()) {
        return true;
    }
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.migrations.rewrite.start",
             {{"migrated_asset_count", std::to_string(migrated_assets_.size())}});
    // Consumed whatever the outcome: a catalogue read converts and registers
    // it again.
    const auto pending = std::exchange(migrated_assets_, {});

    // The roots change only when every rewrite succeeded, so a failure leaves
    // the in-memory state as it was (the new files stay unreferenced).
    domain::RootManifest nextRoot = root_;
    std::optional<domain::RootManifest> nextWorking;
    if (working_session_) {
        nextWorking = working_session_->workingRoot;
    }
    const auto context = assetReadContext();

    for (const auto& [id, pendingRef] : pending) {
        const auto& kind = pendingRef.kind;
        if (!isMediaCatalogKind(kind) && !isCameraCatalogKind(kind)) {
            continue;
        }
        auto* rootRef = findAssetRefById(nextRoot, id);
        if (rootRef == nullptr) {
            logEvent("warn", "service.migrations.rewrite.skip",
                     {{"asset_id", id}, {"kind", kind}, {"reason", "asset_removed_from_root"}});
            continue;
        }
        const auto sourcePath = context.resolve(rootRef->location, rootRef->path);

        if (isMediaCatalogKind(kind)) {
            std::error_code loadError;
            std::optional<domain::MediaCatalog> catalog;
            if (sourcePath) {
                catalog = store::readMediaCatalogFile(*sourcePath, loadError);
            } else {
                loadError = std::make_error_code(std::errc::invalid_argument);
            }
            if (loadError || !catalog || catalog->images.empty()) {
                logEvent("warn", "service.migrations.rewrite.skip",
                         {{"asset_id", id},
                          {"kind", kind},
                          {"reason", loadError ? "load_error" : "empty_media_catalog"},
                          {"source_path", store::formatEventPathField(sourcePath.value_or(rootRef->path))},
                          {"error", loadError.message()}});
                continue;
            }
            catalog->formatVersion = 7;
            std::error_code writeError;
            auto written = store::writeMediaCatalogAsset(files_dir_, *catalog, writeError);
            if (written.id.empty()) {
                ec = writeError ? writeError : std::make_error_code(std::errc::io_error);
                logEvent("error", "service.migrations.rewrite.fail",
                         {{"asset_id", id},
                          {"kind", kind},
                          {"reason", "save_media_catalog_asset"},
                          {"error", ec.message()},
                          {"elapsed_seconds", formatElapsedSeconds(start)}});
                return false;
            }
            written.location = domain::AssetLocationKind::ProjectFiles;
            *rootRef = written;
            logEvent("info", "service.migrations.rewrite.asset_success",
                     {{"asset_id", id},
                      {"kind", kind},
                      {"source_path", store::formatEventPathField(*sourcePath)},
                      {"new_path", store::formatEventPathField(files_dir_ / written.path)},
                      {"new_sha256", written.sha256}});
            continue;
        }

        if (!sourcePath) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        domain::RootManifest single;
        domain::AssetRef asCurrent = *rootRef;
        asCurrent.id = "camera.catalog.current";
        single.assets.push_back(asCurrent);
        auto catalog = store::loadCurrentCameraCatalog(single, context, ec);
        if (!catalog) {
            if (!ec) {
                ec = std::make_error_code(std::errc::io_error);
            }
            return false;
        }
        std::error_code writeError;
        auto written = store::writeCameraCatalogAsset(files_dir_, *catalog, writeError);
        if (written.id.empty()) {
            ec = writeError ? writeError : std::make_error_code(std::errc::io_error);
            logEvent("error", "service.migrations.rewrite.fail",
                     {{"asset_id", id},
                      {"kind", kind},
                      {"reason", "save_camera_catalog_asset"},
                      {"error", ec.message()},
                      {"elapsed_seconds", formatElapsedSeconds(start)}});
            return false;
        }
        written.location = domain::AssetLocationKind::ProjectFiles;
        if (nextWorking) {
            if (auto* workingRef = findAssetRefById(*nextWorking, id)) {
                *workingRef = written;
            }
        }
        *rootRef = written;
        logEvent("info", "service.migrations.rewrite.asset_success",
                 {{"asset_id", id},
                  {"kind", kind},
                  {"source_path", store::formatEventPathField(*sourcePath)},
                  {"new_path", store::formatEventPathField(files_dir_ / written.path)},
                  {"new_sha256", written.sha256}});
    }

    root_ = std::move(nextRoot);
    if (nextWorking) {
        working_session_->workingRoot = std::move(*nextWorking);
    }
    ec.clear();
    logEvent("info", "service.migrations.rewrite.success", {{"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

} // namespace kestrivan::service
