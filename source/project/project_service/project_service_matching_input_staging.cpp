// The ignored masks and fiducial detections of a matching run become assets
// named by the run's staged root: a media catalogue with the new masks and a
// marker-shape catalogue with the merged detections. Nothing is committed.

#include "project/project_service/project_service.h"

#include "project/project_domain/marker_shape_types.h"
#include "project/project_format/asset_location.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_service/project_service_edit_frame.h"
#include "project/project_service/staged_matching_inputs.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_store/marker_shape_catalog_store.h"
#include "project/project_store/media_catalog_store.h"

#include <set>

namespace kestrivan::service {

bool ProjectService::stageMatchingMasksAndFiducialsSteps(const std::vector<domain::FiducialDetectionInput>& detections,
                                                         std::span<const ImageIgnoredMaskPngUpdate> maskUpdates,
                                                         fs::AssetWriteJournal* journal, PreparedMatchingInputs& staged,
                                                         std::error_code& error,
                                                         const std::function<bool()>& cancelRequested, bool masksOnly)
{
    const auto start = std::chrono::steady_clock::now();
    const auto canceled = [&] { return cancelRequested && cancelRequested(); };
    const auto fail = [&](const std::string& reason, const std::string* imageId = nullptr) {
        EditEventFields fields{{"reason", reason}};
        if (imageId != nullptr) {
            fields.emplace_back("image_id", *imageId);
        }
        fields.emplace_back("error", error.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEditEvent(*this, "error", "service.mutation.import_match_bundle.fail", fields);
        return false;
    };
    if (masksOnly && maskUpdates.empty()) {
        error.clear();
        return true;
    }
    const EditWriteTarget annotationTarget = editWriteTarget(*this);

    std::optional<domain::AssetRef> mediaRef;
    if (!maskUpdates.empty()) {
        // Masks are written into the project's files folder: a read-only
        // session may not add files there.
        if (access_mode_ != kAccessReadWrite) {
            error = genericError(std::errc::operation_not_permitted);
            return fail("read_only_project_ignored_masks");
        }
        domain::MediaCatalog media;
        if (masksOnly) {
            error.clear();
            auto loaded = store::loadCurrentMediaCatalog(staged.snapshot.root, staged.snapshot.readContext, error);
            if (!loaded && !error) {
                error = genericError(std::errc::bad_message);
            }
            if (!loaded) {
                return fail("load_media_catalog_for_ignored_masks");
            }
            media = std::move(*loaded);
        } else {
            auto loaded = loadMediaCatalog(error);
            if (error) {
                return fail("load_media_catalog_for_ignored_masks");
            }
            media = std::move(loaded.catalog);
        }

        std::set<std::string> seen;
        for (const auto& update : maskUpdates) {
            if (canceled()) {
                error = genericError(std::errc::operation_canceled);
                return false;
            }
            auto image = std::find_if(media.images.begin(), media.images.end(),
                                      [&](const domain::ImageRecord& record) { return record.id == update.imageId; });
            const bool hasBytes = update.pngBytes && !update.pngBytes->empty();
            const bool rejected =
                update.imageId.empty() || (!update.alreadyWritten && !hasBytes) ||
                (update.alreadyWritten && update.pngBytes) || update.width == 0 || update.height == 0 ||
                static_cast<std::uint64_t>(update.width) * update.height < update.ignoredPixels ||
                !seen.insert(update.imageId).second || image == media.images.end() || image->width != update.width ||
                image->height != update.height;
            if (rejected) {
                error = genericError(std::errc::invalid_argument);
                return fail("invalid_matching_ignored_mask", &update.imageId);
            }
            store::ImageMaskAsset asset;
            if (!update.alreadyWritten) {
                error.clear();
                asset = store::writeImageMaskAsset(files_dir_, update.imageId, update.pngBytes->data(),
                                                   update.pngBytes->size(), update.width, update.height, error);
            } else {
                const std::filesystem::path relative(update.assetPath);
                const auto resolved = store::resolveUnderRoot(files_dir_, relative);
                std::error_code sizeError;
                const auto onDisk = resolved ? std::filesystem::file_size(*resolved, sizeError) : 0;
                const bool confirmed = resolved && !relative.has_root_directory() && update.sha256.size() == 64 &&
                                       update.sizeBytes != 0 && !sizeError && onDisk == update.sizeBytes &&
                                       journal != nullptr &&
                                       journal->verifyFinalWrite(*resolved, update.sha256, update.sizeBytes, true);
                if (!confirmed) {
                    error = genericError(std::errc::invalid_argument);
                    return false;
                }
                asset = {relative, update.sizeBytes, update.sha256};
                error.clear();
            }
            if (error || asset.path.empty()) {
                if (!error) {
                    error = genericError(std::errc::io_error);
                }
                return fail("save_matching_ignored_mask", &update.imageId);
            }
            image->ignoredMaskPath = formatPathForLog(asset.path);
            image->ignoredMaskSizeBytes = asset.sizeBytes;
            image->ignoredMaskSha256 = asset.sha256;
            image->ignoredMaskIgnoredPixels = update.ignoredPixels;
        }
        error.clear();
        auto written = store::writeMediaCatalogAsset(files_dir_, media, error);
        if (error || written.id.empty()) {
            if (!error) {
                error = genericError(std::errc::io_error);
            }
            return fail("save_media_catalog_with_ignored_masks");
        }
        mediaRef = std::move(written);
    }

    if (masksOnly) {
        if (mediaRef) {
            staged.mediaCatalogRef = mediaRef;
            upsertAssetRef(staged.snapshot.root, *mediaRef);
        }
        error.clear();
        return true;
    }

    if (canceled()) {
        error = genericError(std::errc::operation_canceled);
        return false;
    }
    const auto loaded = readMarkerShapeCatalogOrEmpty(error);
    if (error) {
        return fail("load_marker_shape_catalog");
    }
    auto merged = loaded;
    const auto merge = domain::mergeFiducialDetections(merged, detections);
    const auto removal = domain::removeCoordinateBoundMarkers(merged);
    for (const auto& group : merge.duplicateGroups) {
        logEditEvent(*this, "warn", "service.marker.duplicate_same_image",
                     {{"family", group.family},
                      {"tag_id", std::to_string(group.id)},
                      {"image_id", group.imageId},
                      {"detection_count", std::to_string(group.detectionCount)},
                      {"catalog_already_had_observation", boolText(group.catalogAlreadyHadObservation)},
                      {"catalog_mutation", group.catalogAlreadyHadObservation ? "skipped" : "append_all"}});
    }
    std::optional<domain::AssetRef> annotationsRef;
    if (!(merged == loaded)) {
        error.clear();
        auto written = store::writeMarkerShapeCatalogAsset(annotationTarget.folder, merged, error);
        if (written.id.empty()) {
            if (!error) {
                error = genericError(std::errc::io_error);
            }
            return fail("save_marker_shape_catalog");
        }
        written.location = annotationTarget.location;
        annotationsRef = std::move(written);
    }

    staged.markerShapeCatalog = merged;
    staged.annotationsRef = annotationsRef;
    staged.mediaCatalogRef = mediaRef;
    if (annotationsRef) {
        upsertAssetRef(staged.snapshot.root, *annotationsRef);
    }
    if (mediaRef) {
        upsertAssetRef(staged.snapshot.root, *mediaRef);
    }
    const EditEventFields fields{
        {"generated_ignored_mask_count", std::to_string(maskUpdates.size())},
        {"fiducial_input_count", std::to_string(detections.size())},
        {"fiducial_created_markers", std::to_string(merge.createdMarkers)},
        {"fiducial_appended_observations", std::to_string(merge.appendedObservations)},
        {"fiducial_duplicate_groups", std::to_string(merge.duplicateGroups.size())},
        {"fiducial_skipped_existing_image_groups", std::to_string(merge.skippedExistingImageGroups)},
        {"fiducial_skipped_detections", std::to_string(merge.skippedDetections)},
        {"fiducial_enriched_semantic_corner_observations", std::to_string(merge.enrichedSemanticCornerObservations)},
        {"removed_coordinate_observations", std::to_string(removal.removedObservationCount)},
        {"removed_coordinate_scale", boolText(removal.scaleRemoved)},
        {"removed_coordinate_markers", std::to_string(removal.removedMarkerIds.size())},
        {"removed_coordinate_shapes", std::to_string(removal.removedShapeIds.size())},
        {"publication", "none"},
        {"elapsed_seconds", formatElapsedSeconds(start)}};
    // A read-only session with an external state folder logs there.
    std::vector<store::EventField> eventFields;
    for (const auto& [key, value] : fields) {
        eventFields.push_back({key, value});
    }
    store::logProjectEvent(eventLogFilesDir(), "info", "service.matching.inputs.staged", eventFields);
    error.clear();
    return true;
}

} // namespace kestrivan::service
