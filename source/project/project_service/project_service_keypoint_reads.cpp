// Keypoint and descriptor reads of one image of the current feature set.
// They change nothing; the row read works on a snapshot and proves that the
// catalogue and feature set it used are the ones the root names, before and
// after reading.

#include "project/project_service/keypoint_reads.h"

#include "project/project_domain/temporal_image_grid.h"
#include "project/project_format/packs/keypoint_pack.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_store/media_catalog_store.h"

namespace kestrivan::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

bool sourceDocumentsIntact(const ProjectReadSnapshot& snapshot)
{
    for (const char* id : {store::kMediaCatalogAssetId, store::kCurrentFeatureSetAssetId}) {
        const auto* ref = findAssetRefById(snapshot.root, id);
        if (ref == nullptr) {
            return false;
        }
        const auto path = store::resolveAssetRefPath(snapshot.readContext, *ref);
        if (!path || !verifyFileSizeAndSha256(*path, *ref)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::uint32_t> findImageOrdinal(const domain::MediaCatalog& catalog, const std::string& imageId)
{
    for (const auto& image : catalog.images) {
        if (image.id == imageId) {
            return image.ordinal;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ProjectService::imageOrdinalForRead(const std::string& imageId, std::error_code& ec,
                                                                const char*& reason)
{
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        reason = "project_not_open";
        return std::nullopt;
    }
    const auto media = loadMediaCatalog(ec);
    if (media.catalog.images.empty()) {
        // A catalogue that loaded but holds no image leaves no code behind;
        // the caller still gets a failure to act on.
        if (!ec) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        reason = "load_media_catalog";
        return std::nullopt;
    }
    const auto ordinal = findImageOrdinal(media.catalog, imageId);
    if (!ordinal) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        reason = "image_not_found";
    }
    return ordinal;
}

std::optional<store::KeypointRows> readKeypointRows(const ProjectReadSnapshot& snapshot, const std::string& imageId,
                                                    std::uint64_t rowBudget, std::error_code& ec)
{
    ec.clear();
    const auto start = std::chrono::steady_clock::now();
    const auto fail = [&](const char* reason) -> std::optional<store::KeypointRows> {
        if (!ec) {
            ec = std::make_error_code(std::errc::bad_message);
        }
        store::logProjectEvent(snapshot.eventLogFilesDir, "error", "service.read_keypoint_rows.fail",
                               {{"image_id", imageId}, {"reason", reason}, {"error", ec.message()}, {"fallback", "none"}});
        return std::nullopt;
    };

    if (!sourceDocumentsIntact(snapshot)) {
        return fail("source_descriptors_before");
    }
    const auto media = store::loadCurrentMediaCatalog(snapshot.root, snapshot.readContext, ec);
    if (!media) {
        return fail("source_load");
    }
    const auto featureSet = store::loadCurrentFeatureSet(snapshot.root, snapshot.readContext, ec);
    if (!featureSet) {
        return fail("source_load");
    }
    ec.clear();

    if (featureSet->formatVersion == 2) {
        const auto grid = domain::validateTemporalImageGrid(media->images, media->videos, media->temporalCaptureGrids);
        if (!grid.valid || media->temporalCaptureGrids.size() != 1 ||
            featureSet->images.size() != media->images.size() ||
            featureSet->coordinatePacks.size() != media->temporalCaptureGrids.front().moments.size()) {
            return fail("compact_media_grid_closure");
        }
        const auto& moments = media->temporalCaptureGrids.front().moments;
        for (std::size_t i = 0; i < moments.size(); ++i) {
            if (featureSet->coordinatePacks[i].timeMomentId != moments[i].id) {
                return fail("compact_media_moment_order");
            }
        }
    }

    const domain::ImageRecord* mediaImage = nullptr;
    for (const auto& image : media->images) {
        if (image.id == imageId) {
            mediaImage = &image;
            break;
        }
    }
    if (mediaImage == nullptr) {
        return fail("media_image_missing");
    }
    const domain::ImageFeatures* featureImage = nullptr;
    for (const auto& image : featureSet->images) {
        if (image.imageOrdinal == mediaImage->ordinal) {
            featureImage = &image;
            break;
        }
    }
    bool identity = featureImage != nullptr && featureImage->imageId == imageId;
    if (identity && featureSet->formatVersion == 2) {
        const auto* mediaRef = findAssetRefById(snapshot.root, store::kMediaCatalogAssetId);
        identity = featureSet->mediaCatalogSha256 == mediaRef->sha256 &&
                   featureImage->timeMomentId == mediaImage->timeMomentId;
    }
    if (!identity) {
        return fail("image_media_feature_identity");
    }

    const auto location = findAssetRefById(snapshot.root, store::kCurrentFeatureSetAssetId)->location;
    auto rows =
        store::readFeatureSetKeypointRows(*featureSet, mediaImage->ordinal, location, snapshot.readContext, rowBudget, ec);
    if (!rows) {
        return fail("selected_coordinate_pack");
    }
    if (!sourceDocumentsIntact(snapshot)) {
        return fail("source_descriptors_after");
    }
    store::logProjectEvent(snapshot.eventLogFilesDir, "info", "service.read_keypoint_rows.success",
                           {{"image_id", imageId},
                            {"original_count", std::to_string(rows->originalCount)},
                            {"retained_count", std::to_string(rows->rows.size())},
                            {"row_budget", std::to_string(rowBudget)},
                            {"feature_version", std::to_string(featureSet->formatVersion)},
                            {"endpoint_namespace", "original_detector_ids"},
                            {"elapsed_seconds", formatElapsedSeconds(start)}});
    return rows;
}

std::optional<store::KeypointRows> ProjectService::readKeypointRows(const std::string& imageId,
                                                                    std::uint64_t rowBudget, std::error_code& ec)
{
    const auto snapshot = captureReadSnapshot();
    if (!snapshot) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return service::readKeypointRows(*snapshot, imageId, rowBudget, ec);
}

std::optional<std::vector<domain::KeypointRecord>> ProjectService::readKeypoints(const std::string& imageId,
                                                                                 std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.read_keypoints.start", {{"session_id", session_id_}, {"image_id", imageId}});
    const auto fail = [&](const char* level, Fields fields, bool withElapsed = true) {
        fields.insert(fields.begin(), {"image_id", imageId});
        fields.emplace_back("error", ec.message());
        if (withElapsed) {
            fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        }
        logEvent(level, "service.read_keypoints.fail", std::move(fields));
        return std::nullopt;
    };
    const char* reason = nullptr;
    const auto ordinal = imageOrdinalForRead(imageId, ec, reason);
    if (!ordinal) {
        return fail("error", {{"reason", reason}});
    }
    const auto context = assetReadContext();
    const auto location =
        currentAssetLocation(*this, store::kCurrentFeatureSetAssetId, domain::AssetLocationKind::ProjectFiles);
    const auto featureSet = store::loadCurrentFeatureSet(root_, context, ec);
    if (!featureSet) {
        return fail("error", {{"reason", "load_feature_set"}});
    }
    if (featureSet->formatVersion != 1) {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return fail("error", {{"reason", "compact_requires_original_id_rows"}, {"fallback", "none"}}, false);
    }
    const auto packPath = context.resolve(location, featureSet->keypointsPath);
    if (!packPath) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return fail("error", {{"reason", "resolve_keypoint_pack"}});
    }
    format::KeypointPackReader reader;
    if (!reader.open(*packPath)) {
        ec = std::make_error_code(std::errc::io_error);
        return fail("error",
                    {{"reason", "invalid_keypoint_pack"}, {"keypoint_pack", store::formatEventPathField(*packPath)}});
    }
    auto keypoints = format::readKeypointPackImage(reader, *ordinal);
    if (!keypoints) {
        ec = std::make_error_code(std::errc::no_message_available);
        return fail("warn", {{"ordinal", std::to_string(*ordinal)}, {"reason", "no_keypoints_for_ordinal"}});
    }
    logEvent("info", "service.read_keypoints.success",
             {{"image_id", imageId},
              {"ordinal", std::to_string(*ordinal)},
              {"count", std::to_string(keypoints->size())},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return keypoints;
}

std::optional<std::vector<std::uint16_t>> ProjectService::readDescriptors(const std::string& imageId,
                                                                          std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.read_descriptors.start", {{"session_id", session_id_}, {"image_id", imageId}});
    const auto fail = [&](const char* level, Fields fields) {
        fields.insert(fields.begin(), {"image_id", imageId});
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent(level, "service.read_descriptors.fail", std::move(fields));
        return std::nullopt;
    };
    const char* reason = nullptr;
    const auto ordinal = imageOrdinalForRead(imageId, ec, reason);
    if (!ordinal) {
        return fail("error", {{"reason", reason}});
    }
    const auto context = assetReadContext();
    const auto location =
        currentAssetLocation(*this, store::kCurrentFeatureSetAssetId, domain::AssetLocationKind::ProjectFiles);
    const auto index = store::loadCurrentDescriptorIndex(root_, context, ec);
    if (!index) {
        return fail("error", {{"reason", "load_descriptor_index"}});
    }
    auto descriptors = store::readImageDescriptors(*index, *ordinal, location, context, ec);
    if (!descriptors) {
        return fail("warn", {{"ordinal", std::to_string(*ordinal)}, {"reason", "read_descriptors_failed"}});
    }
    logEvent("info", "service.read_descriptors.success",
             {{"image_id", imageId},
              {"ordinal", std::to_string(*ordinal)},
              {"count", std::to_string(descriptors->size())},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return descriptors;
}

} // namespace kestrivan::service
