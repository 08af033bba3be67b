// Registering newly imported media: photographs, videos, at most one
// temporal grid, initial ignored masks and a prepared camera catalogue
// become one new root, or the project stays as it was.

#include "project/project_service/project_service.h"

#include "project/project_domain/temporal_image_grid.h"
#include "project/project_fs/sha256.h"
#include "project/project_service/project_service_edit_frame.h"
#include "project/project_service/video_source_fingerprint.h"
#include "project/project_store/camera_catalog_store.h"
#include "project/project_store/media_catalog_store.h"

#include "base/rassert/rassert.h"

#include <map>
#include <set>
#include <unordered_map>

namespace kestrivan::service {
namespace {

constexpr char kNewMixedCatalogId[] = "media_catalog_mixed_import";

struct MaskUpdateCheck {
    const domain::MediaCatalog& media;
    std::set<std::string> seen;

    bool accept(const ImageIgnoredMaskPngUpdate& update)
    {
        if (update.imageId.empty() || !update.pngBytes || update.pngBytes->empty() || update.width == 0 ||
            update.height == 0 ||
            update.ignoredPixels > static_cast<std::uint64_t>(update.width) * update.height) {
            return false;
        }
        const auto size = format::gray8PngDimensions(std::span<const std::uint8_t>(*update.pngBytes));
        if (!size || size->first != update.width || size->second != update.height) {
            return false;
        }
        if (!seen.insert(update.imageId).second) {
            return false;
        }
        for (const auto& image : media.images) {
            if (image.id == update.imageId) {
                return image.width == update.width && image.height == update.height &&
                       image.ignoredMaskPath.empty();
            }
        }
        return false;
    }
};

} // namespace

bool ProjectService::addVideos(std::vector<domain::VideoRecord>& videos, std::error_code& ec)
{
    return addMediaBatch({}, videos, ec, {}, std::nullopt, {});
}

bool ProjectService::addMediaBatchSteps(std::vector<domain::ImageRecord> images,
                                        std::vector<domain::VideoRecord>& videos, std::error_code& ec,
                                        std::vector<domain::TemporalCaptureGrid> temporalGrids,
                                        std::optional<domain::CameraCatalog> preparedCameraCatalog,
                                        std::span<const ImageIgnoredMaskPngUpdate> initialMasks)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string requestedImages = std::to_string(images.size());
    const std::string requestedVideos = std::to_string(videos.size());
    const std::string requestedGrids = std::to_string(temporalGrids.size());
    const std::string requestedMasks = std::to_string(initialMasks.size());
    const std::string preparedText = boolText(preparedCameraCatalog.has_value());

    logEditEvent(*this, "info", "service.mutation.add_media_batch.start",
                 {{"requested_images", requestedImages},
                  {"requested_videos", requestedVideos},
                  {"requested_temporal_grids", requestedGrids},
                  {"requested_initial_masks", requestedMasks},
                  {"prepared_camera_catalog", preparedText},
                  {"current_generation", std::to_string(root_.generation)}});

    const auto fail = [&](const std::string& reason, std::error_code error) {
        ec = error;
        logEditEvent(*this, "error", "service.mutation.add_media_batch.fail",
                     {{"reason", reason},
                      {"requested_images", requestedImages},
                      {"requested_videos", requestedVideos},
                      {"requested_temporal_grids", requestedGrids},
                      {"requested_initial_masks", requestedMasks},
                      {"prepared_camera_catalog", preparedText},
                      {"error", ec.message()},
                      {"partial_root_mutation", "false"},
                      {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    };

    if (access_mode_ != kAccessReadWrite || (images.empty() && videos.empty())) {
        return fail("invalid_project_or_empty_batch", genericError(std::errc::invalid_argument));
    }

    domain::MediaCatalog media;
    if (findAssetRefById(root_, store::kMediaCatalogAssetId) != nullptr) {
        std::error_code loadError;
        auto loaded = store::loadCurrentMediaCatalog(root_, assetReadContext(), loadError);
        if (!loaded) {
            return fail("load_existing_media_catalog",
                        loadError ? loadError : genericError(std::errc::no_such_file_or_directory));
        }
        media = std::move(*loaded);
    } else {
        media.assetId = kNewMixedCatalogId;
        media.formatVersion = domain::kMediaCatalogFormatVersion;
    }
    ec.clear();
    const EditWriteTarget target = editWriteTarget(*this);

    // One temporal grid at most, and only as the whole content of a new
    // catalogue: ordinary media never join a grid afterwards.
    if (temporalGrids.size() > 1) {
        return fail("temporal_grid_requires_empty_media_catalog", genericError(std::errc::invalid_argument));
    }
    if (temporalGrids.empty() && !media.temporalCaptureGrids.empty()) {
        return fail("ordinary_media_append_to_temporal_grid_not_supported",
                    genericError(std::errc::operation_not_supported));
    }
    if (temporalGrids.size() == 1) {
        if (!media.images.empty() || !media.videos.empty() || !media.temporalCaptureGrids.empty() ||
            !videos.empty()) {
            return fail("temporal_grid_requires_empty_media_catalog", genericError(std::errc::invalid_argument));
        }
        const auto check = domain::validateTemporalImageGrid(images, videos, temporalGrids);
        if (!check.valid) {
            return fail("invalid_temporal_grid_contract:" + check.error, genericError(std::errc::invalid_argument));
        }
    }

    std::set<std::string> imagePaths;
    for (const auto& image : media.images) {
        imagePaths.insert(image.originalPath);
    }
    for (const auto& image : images) {
        if (image.originalPath.empty()) {
            return fail("invalid_or_duplicate_image", genericError(std::errc::invalid_argument));
        }
        if (image.kind != domain::ImageKind::Photo || !imagePaths.insert(image.originalPath).second) {
            return fail("invalid_or_duplicate_image", genericError(std::errc::file_exists));
        }
    }

    std::set<std::string> videoPaths;
    std::set<std::string> videoIds;
    for (const auto& video : media.videos) {
        videoPaths.insert(video.originalPath);
        videoIds.insert(video.id);
    }
    std::vector<domain::VideoRecord> checkedVideos;
    checkedVideos.reserve(videos.size());
    for (const auto& input : videos) {
        domain::VideoRecord video = input;
        if (video.originalPath.empty() || video.streams.empty()) {
            return fail("invalid_or_duplicate_video_path", genericError(std::errc::invalid_argument));
        }
        if (!videoPaths.insert(video.originalPath).second) {
            return fail("invalid_or_duplicate_video_path", genericError(std::errc::file_exists));
        }
        if (!video.contentHash.empty()) {
            return fail("registration_content_hash_must_be_empty", genericError(std::errc::invalid_argument));
        }
        const auto fingerprintStart = std::chrono::steady_clock::now();
        std::error_code fingerprintError;
        const auto fingerprint = domain::computeSampledVideoFingerprint(video, fingerprintError);
        if (fingerprintError || fingerprint.sha256.size() != 64) {
            return fail("video_sampled_fingerprint_failed",
                        fingerprintError ? fingerprintError : genericError(std::errc::io_error));
        }
        if (!video.sourceFingerprintAlgorithm.empty() && !domain::sameVideoFingerprint(video, fingerprint)) {
            return fail("video_sampled_fingerprint_mismatch", genericError(std::errc::invalid_argument));
        }
        domain::storeVideoFingerprint(video, fingerprint);
        const std::string derivedId = "vid_" + fingerprint.sha256.substr(0, 24);
        if ((!video.id.empty() && video.id != derivedId) || !videoIds.insert(derivedId).second) {
            return fail("invalid_or_duplicate_video_id", genericError(std::errc::file_exists));
        }
        video.id = derivedId;
        logEditEvent(*this, "info", "service.video_sampled_fingerprint.result",
                     {{"video_id", video.id},
                      {"algorithm", fingerprint.algorithm},
                      {"source_count", std::to_string(fingerprint.sourceCount)},
                      {"sampled_bytes", std::to_string(fingerprint.sampledBytes)},
                      {"total_source_bytes", std::to_string(fingerprint.totalSourceBytes)},
                      {"sampled_sha256", fingerprint.sha256},
                      {"exact_content_sha256", "deferred_until_extraction"},
                      {"elapsed_seconds", formatElapsedSeconds(fingerprintStart)}});
        checkedVideos.push_back(std::move(video));
    }

    store::appendImagesToCatalog(media, std::move(images));
    for (const auto& video : checkedVideos) {
        media.videos.push_back(video);
    }
    for (auto& grid : temporalGrids) {
        media.temporalCaptureGrids.push_back(std::move(grid));
    }

    if (preparedCameraCatalog) {
        const auto problem = domain::validateCameraCatalog(*preparedCameraCatalog);
        if (!problem.empty()) {
            return fail("invalid_prepared_camera_catalog:" + problem, genericError(std::errc::invalid_argument));
        }
        std::unordered_map<std::string, std::uint32_t> ordinals;
        for (const auto& image : media.images) {
            ordinals.emplace(image.id, image.ordinal);
        }
        bool owned = ordinals.size() == media.images.size() &&
                     preparedCameraCatalog->imageAssignments.size() == ordinals.size();
        for (const auto& assignment : preparedCameraCatalog->imageAssignments) {
            const auto found = ordinals.find(assignment.imageId);
            owned = owned && found != ordinals.end() && found->second == assignment.imageOrdinal;
        }
        if (!owned) {
            return fail("prepared_camera_catalog_media_ownership_mismatch",
                        genericError(std::errc::invalid_argument));
        }
    }

    // Every mask is checked before the first one is written.
    MaskUpdateCheck maskCheck{media, {}};
    for (const auto& update : initialMasks) {
        if (!maskCheck.accept(update)) {
            return fail("invalid_initial_mask_update", genericError(std::errc::invalid_argument));
        }
    }
    std::map<std::string, store::ImageMaskAsset> writtenMasks;
    for (const auto& update : initialMasks) {
        const auto& bytes = *update.pngBytes;
        const std::string digest = fs::Sha256::hash(bytes.data(), bytes.size());
        auto written = writtenMasks.find(digest);
        if (written == writtenMasks.end()) {
            std::error_code writeError;
            auto asset = store::writeImageMaskAsset(target.folder, update.imageId, bytes.data(), bytes.size(),
                                                    update.width, update.height, writeError);
            if (writeError || asset.path.empty()) {
                return fail("save_initial_mask_asset", writeError ? writeError : genericError(std::errc::io_error));
            }
            written = writtenMasks.emplace(digest, std::move(asset)).first;
        }
        auto image = std::find_if(media.images.begin(), media.images.end(),
                                  [&](const domain::ImageRecord& record) { return record.id == update.imageId; });
        RASSERT(image != media.images.end());
        image->ignoredMaskPath = formatPathForLog(written->second.path);
        image->ignoredMaskSizeBytes = written->second.sizeBytes;
        image->ignoredMaskSha256 = written->second.sha256;
        image->ignoredMaskIgnoredPixels = update.ignoredPixels;
    }

    std::error_code writeError;
    auto mediaRef = store::writeMediaCatalogAsset(target.folder, media, writeError);
    if (writeError || mediaRef.id.empty()) {
        return fail("save_media_catalog_asset", writeError ? writeError : genericError(std::errc::io_error));
    }
    mediaRef.location = target.location;
    std::optional<domain::AssetRef> cameraRef;
    if (preparedCameraCatalog) {
        cameraRef = store::writeCameraCatalogAsset(target.folder, *preparedCameraCatalog, writeError);
        if (writeError || cameraRef->id.empty()) {
            return fail("save_prepared_camera_catalog_asset",
                        writeError ? writeError : genericError(std::errc::io_error));
        }
        cameraRef->location = target.location;
    }

    domain::RootManifest next = root_;
    upsertAssetRef(next, mediaRef);
    if (cameraRef) {
        upsertAssetRef(next, *cameraRef);
    }
    std::error_code commitError;
    if (!commitMutation(next, "add_media_batch", "add_media_batch", commitError, nullptr)) {
        return fail("commit_recovery_root", commitError);
    }

    videos = std::move(checkedVideos);
    logEditEvent(*this, "info", "service.mutation.add_media_batch.result",
                 {{"added_images", requestedImages},
                  {"added_videos", requestedVideos},
                  {"added_temporal_grids", requestedGrids},
                  {"added_initial_masks", requestedMasks},
                  {"prepared_camera_catalog", preparedText},
                  {"total_images", std::to_string(media.images.size())},
                  {"total_videos", std::to_string(media.videos.size())},
                  {"reset_derived_asset_count", "0"},
                  {"reset_splat_count", "0"},
                  {"existing_processing_results", "preserved"},
                  {"asset_ref", describeAssetRef(mediaRef)},
                  {"partial_root_mutation", "false"},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return true;
}

} // namespace kestrivan::service
