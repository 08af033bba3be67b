// Reads of the project's catalogues, feature set and thumbnails. They change
// no file; an older catalogue format is converted in memory and registered,
// so that the next save writes it in the current format.

#include "project/project_service/project_service.h"

#include "project/project_format/asset_closure.h"

#include "project/project_fs/project_event_log.h"
#include "project/project_store/camera_catalog_store.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_store/feature_set_reads.h"
#include "project/project_store/media_catalog_store.h"

namespace kestrivan::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

std::string locationText(domain::AssetLocationKind location)
{
    return location == domain::AssetLocationKind::TempWorkingSession ? "temp-session" : "project";
}

} // namespace

store::VersionedMediaCatalog ProjectService::loadMediaCatalog(std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.load_media_catalog.start",
             {{"session_id", session_id_}, {"asset_count", std::to_string(root_.assets.size())}});
    const auto fail = [&](Fields fields) {
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", "service.load_media_catalog.fail", std::move(fields));
        return store::VersionedMediaCatalog{};
    };

    const auto* found = findAssetRefById(root_, store::kMediaCatalogAssetId);
    if (found == nullptr) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return fail({{"reason", "asset_ref_missing"}});
    }
    const domain::AssetRef ref = *found;
    const auto path = store::resolveAssetRefPath(assetReadContext(), ref);
    if (!path) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return fail({{"reason", "resolve_asset"}, {"asset_ref", describeAssetRef(ref)}, {"location", locationText(ref.location)}});
    }

    // The bytes must be the ones the root records, as the closure check of a
    // save demands: a tampered catalogue read here would be written out
    // again (migrated, edited) under a fresh, valid digest.
    store::AssetClosureEntry entry;
    entry.ownerId = ref.id;
    entry.ownerKind = ref.kind;
    entry.role = "root";
    entry.location = ref.location;
    entry.path = ref.path;
    entry.expectedSize = ref.sizeBytes;
    entry.expectedSha256 = ref.sha256;
    entry.isRoot = true;
    auto check = store::verifyAssetClosureFiles({entry}, assetReadContext());
    std::erase_if(check.issues, [](const store::AssetClosureIssue& issue) {
        // Unreadable files are the loader's to report, with its own codes.
        return issue.reason != "file_size_mismatch" && issue.reason != "file_sha256_mismatch";
    });
    if (!check.issues.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        reportClosureIssues(files_dir_, "service.load_media_catalog.fail", "verify_media_catalog", check.issues, start);
        return store::VersionedMediaCatalog{};
    }

    std::error_code loadError;
    store::VersionedMediaCatalog result;
    try {
        result = store::loadMediaCatalogVersioned(*path, loadError);
    } catch (const migration::UnsupportedAssetVersion& unsupported) {
        // A catalogue written by a newer build is refused like any other
        // unreadable one instead of escaping the read.
        ec = std::make_error_code(std::errc::operation_not_supported);
        return fail({{"reason", "unsupported_asset_version"},
                     {"asset_ref", describeAssetRef(ref)},
                     {"format_version", std::to_string(unsupported.formatVersion())}});
    }
    result.sourceAsset = ref;
    if (loadError) {
        ec = loadError;
        return fail({{"reason", "migration_loader"},
                     {"asset_ref", describeAssetRef(ref)},
                     {"location", locationText(ref.location)},
                     {"asset_path", store::formatEventPathField(*path)}});
    }
    if (result.migrated) {
        rememberMigratedAsset(ref);
    }
    logEvent("info", "service.load_media_catalog.success",
             {{"asset_ref", describeAssetRef(ref)},
              {"location", locationText(ref.location)},
              {"asset_path", store::formatEventPathField(*path)},
              {"was_migrated", boolText(result.migrated)},
              {"image_count", std::to_string(result.catalog.images.size())},
              {"video_count", std::to_string(result.catalog.videos.size())},
              {"dirty", boolText(dirty_)},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return result;
}

std::optional<domain::CameraCatalog> ProjectService::loadCameraCatalog(std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return std::nullopt;
    }
    const auto* found = findAssetRefById(root_, store::kCameraCatalogAssetId);
    if (found == nullptr) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const domain::AssetRef ref = *found;
    const auto fail = [&](Fields fields) {
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", "service.load_camera_catalog.fail", std::move(fields));
        return std::nullopt;
    };
    const auto path = store::resolveAssetRefPath(assetReadContext(), ref);
    if (!path) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return fail({{"reason", "resolve_asset"}, {"asset_ref", describeAssetRef(ref)}});
    }

    std::error_code loadError;
    std::optional<store::VersionedCameraCatalog> loaded;
    try {
        loaded = store::loadCameraCatalogVersioned(*path, ref, loadError);
    } catch (const migration::UnsupportedAssetVersion& unsupported) {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return fail({{"reason", "unsupported_asset_version"},
                     {"asset_ref", describeAssetRef(ref)},
                     {"format_version", std::to_string(unsupported.formatVersion())}});
    }
    if (!loaded) {
        ec = loadError ? loadError : std::make_error_code(std::errc::io_error);
        return fail({{"reason", "migration_loader"},
                     {"asset_ref", describeAssetRef(ref)},
                     {"asset_path", store::formatEventPathField(*path)}});
    }
    const auto problem = domain::validateCameraCatalog(loaded->catalog);
    if (!problem.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return fail({{"reason", problem}, {"asset_ref", describeAssetRef(ref)}});
    }
    if (loaded->migrated) {
        rememberMigratedAsset(ref);
    }
    logEvent("info", "service.load_camera_catalog.success",
             {{"asset_ref", describeAssetRef(ref)},
              {"asset_path", store::formatEventPathField(*path)},
              {"source_format_version", std::to_string(ref.formatVersion)},
              {"model_format_version", std::to_string(loaded->catalog.formatVersion)},
              {"was_migrated", boolText(loaded->migrated)},
              {"group_count", std::to_string(loaded->catalog.cameraGroups.size())},
              {"assignment_count", std::to_string(loaded->catalog.imageAssignments.size())},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.assign(0, std::system_category());
    return std::move(loaded->catalog);
}

std::optional<domain::FeatureSet> ProjectService::loadFeatureSet(std::error_code& ec)
{
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return std::nullopt;
    }
    return store::loadCurrentFeatureSet(root_, assetReadContext(), ec);
}

std::optional<std::vector<std::uint8_t>> ProjectService::readThumbnail(const std::string& imageId,
                                                                       std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.read_thumbnail.start", {{"session_id", session_id_}, {"image_id", imageId}});
    const auto fail = [&](const char* level, const char* reason) {
        logEvent(level, "service.read_thumbnail.fail",
                 {{"image_id", imageId},
                  {"reason", reason},
                  {"error", ec.message()},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return std::nullopt;
    };
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("error", "project_not_open");
    }
    const auto location =
        currentAssetLocation(*this, store::kThumbnailIndexAssetId, domain::AssetLocationKind::ProjectFiles);
    const auto context = assetReadContext();
    const auto index = store::loadCurrentThumbnailIndex(root_, context, ec);
    if (!index) {
        return fail("error", "load_thumbnail_index");
    }
    auto bytes = store::readThumbnailBytes(*index, imageId, context, location, ec);
    if (!bytes) {
        // One missing thumbnail is a gap in the view, not a broken project.
        return fail("warn", "read_thumbnail_data");
    }
    logEvent("info", "service.read_thumbnail.success",
             {{"image_id", imageId},
              {"size", std::to_string(bytes->size())},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return bytes;
}

} // namespace kestrivan::service
