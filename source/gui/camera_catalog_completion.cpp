#include "gui/camera_catalog_completion.h"

#include "base/rassert/rassert.h"
#include "gui/joined_event_loop_worker.h"
#include "gui/project_camera_catalog_adapter.h"
#include "project/project_service/image_ignored_mask_update.h"
#include "project/project_service/project_service.h"
#include "project/project_store/catalog_reads.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>

#include <unordered_map>
#include <unordered_set>

namespace kestrivan::gui {

namespace {

ProjectCameraCatalogBuildResult runCameraCatalogCompletion(const domain::MediaCatalog& media,
                                                           const std::optional<domain::CameraCatalog>& stored)
{
    ProjectCameraCatalogBuildResult result;
    try {
        ProjectCameraCatalogBuildOptions options;
        options.useExifForNewGroups = true;
        result = buildProjectCameraCatalog(media, stored, {}, options);
    } catch (const std::exception& error) {
        result = {};
        result.error = std::string("CAMERA_BOOTSTRAP_EXCEPTION:") + error.what();
    } catch (...) {
        result = {};
        result.error = "CAMERA_BOOTSTRAP_UNKNOWN_EXCEPTION";
    }
    return result;
}

} // namespace

bool completeCameraCatalogAndMasks(service::ProjectService& service, domain::MediaCatalog& media,
                                   const std::optional<domain::CameraCatalog>& stored, bool publishInitialMasks,
                                   const CameraCatalogCompletionReport& report, domain::CameraCatalog& completed)
{
    QElapsedTimer timer;
    timer.start();
    std::unordered_set<std::string> assigned;
    if (stored) {
        for (const domain::ImageCamera& assignment : stored->imageAssignments) {
            assigned.insert(assignment.imageId);
        }
    }
    bool needsGroups = false;
    for (const domain::ImageRecord& image : media.images) {
        if (assigned.count(image.id) == 0) {
            needsGroups = true;
            break;
        }
    }
    // EXIF reads of many new photos must not stall the interface.
    const bool asTask = needsGroups && report.runOnWorker;
    ProjectCameraCatalogBuildResult built;
    if (asTask) {
        report.started(QStringLiteral("Read EXIF and create missing calibration groups"));
        const std::exception_ptr failure =
            runJoinedEventLoopWorker([&] { built = runCameraCatalogCompletion(media, stored); });
        if (failure) {
            built = {};
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                built.error = std::string("CAMERA_BOOTSTRAP_WORKER_FAILED:") + error.what();
            } catch (...) {
                built.error = "CAMERA_BOOTSTRAP_WORKER_FAILED:unknown exception";
            }
        }
    } else {
        built = runCameraCatalogCompletion(media, stored);
    }
    const auto fail = [&](const QString& message) {
        if (asTask) {
            report.finished(false, message);
        }
        report.log(message);
        return false;
    };
    if (!built.ok) {
        return fail(QStringLiteral("Project tree: camera bootstrap failed: ") + QString::fromStdString(built.error));
    }
    const bool writeBack = stored ? !(built.catalog == *stored) : !media.images.empty();
    if (writeBack) {
        std::error_code error;
        if (!service.bootstrapOrReplaceCameraCatalog(built.catalog, error)) {
            return fail(QStringLiteral("Project tree: failed to persist camera catalog: ") +
                        QString::fromStdString(error.message()));
        }
        report.log(QStringLiteral("Camera catalog updated. preserved_assignments=%1 created_groups=%2 "
                                  "created_assignments=%3 metadata_read=%4 metadata_missing=%5 elapsed_ms=%6")
                       .arg(built.preservedAssignments)
                       .arg(built.createdGroups)
                       .arg(built.createdAssignments)
                       .arg(built.metadataRead)
                       .arg(built.metadataMissing)
                       .arg(timer.elapsed()));
    }
    completed = std::move(built.catalog);

    qint64 maskElapsed = 0;
    if (publishInitialMasks && service.accessMode() != service::kAccessReadOnly) {
        QElapsedTimer maskTimer;
        maskTimer.start();
        std::unordered_map<std::string, std::uint32_t> radiusByGroup;
        for (const domain::CameraGroup& group : completed.cameraGroups) {
            if (group.detectedFisheyeRadiusPixels != 0) {
                radiusByGroup.emplace(group.id, group.detectedFisheyeRadiusPixels);
            }
        }
        if (!radiusByGroup.empty()) {
            std::unordered_map<std::string, std::string> groupByImage;
            for (const domain::ImageCamera& assignment : completed.imageAssignments) {
                groupByImage.emplace(assignment.imageId, assignment.cameraGroupId);
            }
            InitialFisheyeMaskCache cache;
            std::vector<service::ImageIgnoredMaskPngUpdate> updates;
            std::vector<QString> publishedLines;
            std::uint64_t totalIgnored = 0;
            std::uint64_t reused = 0;
            for (const domain::ImageRecord& image : media.images) {
                const auto group = groupByImage.find(image.id);
                if (!image.ignoredMaskPath.empty() || group == groupByImage.end()) {
                    continue;
                }
                const auto radius = radiusByGroup.find(group->second);
                if (radius == radiusByGroup.end()) {
                    continue;
                }
                const auto key = std::make_tuple(radius->second, image.height, image.width);
                auto cached = cache.find(key);
                if (cached == cache.end()) {
                    cached = cache.emplace(key, makeInitialFisheyeMask(image, radius->second)).first;
                } else {
                    ++reused;
                }
                service::ImageIgnoredMaskPngUpdate update;
                update.imageId = image.id;
                update.pngBytes = cached->second.pngBytes;
                update.width = image.width;
                update.height = image.height;
                update.ignoredPixels = cached->second.ignoredPixels;
                updates.push_back(update);
                totalIgnored += update.ignoredPixels;
                const std::uint64_t all = std::uint64_t{image.width} * image.height;
                publishedLines.push_back(
                    QStringLiteral("Initial fisheye mask published. image_id=%1 group_id=%2 dimensions=%3x%4 "
                                   "detected_radius_px=%5 consumed_fraction=0.90 ignored_pixels=%6 "
                                   "retained_pixels=%7 format=png")
                        .arg(QString::fromStdString(image.id), QString::fromStdString(group->second))
                        .arg(image.width)
                        .arg(image.height)
                        .arg(radius->second)
                        .arg(update.ignoredPixels)
                        .arg(all - update.ignoredPixels));
            }
            if (!updates.empty()) {
                std::error_code error;
                const service::ImageMaskEditResult result =
                    service.editImageMasks(updates, "initialize_fisheye", error);
                if (!result.ok || error) {
                    return fail(QStringLiteral("Initial fisheye mask publication failed. image_count=%1 error=%2 "
                                               "reason=%3")
                                    .arg(updates.size())
                                    .arg(QString::fromStdString(error.message()),
                                         QString::fromStdString(result.reason)));
                }
                // Initial masks keep no undo step.
                service.releaseImageMaskUndoPins(result.receipt);
                for (const QString& line : publishedLines) {
                    report.log(line);
                }
                std::error_code reloadError;
                store::VersionedMediaCatalog reloaded = service.loadMediaCatalog(reloadError);
                if (reloadError) {
                    return fail(QStringLiteral("Initial fisheye mask catalog reload failed. error=%1")
                                    .arg(QString::fromStdString(reloadError.message())));
                }
                media = std::move(reloaded.catalog);
            }
            report.log(QStringLiteral("Initial fisheye masks complete. masks=%1 ignored_pixels=%2 eligible_groups=%3 "
                                      "encoded_geometry_variants=%4 reused_encoded_masks=%5 "
                                      "source=persisted_calibration_group_radius consumed_fraction=0.90")
                           .arg(updates.size())
                           .arg(totalIgnored)
                           .arg(radiusByGroup.size())
                           .arg(cache.size())
                           .arg(reused));
        }
        maskElapsed = maskTimer.elapsed();
    }
    if (asTask) {
        report.finished(true, QStringLiteral("Camera catalog completion finished. created_groups=%1 "
                                             "created_assignments=%2 metadata_read=%3 metadata_file_reads=%4 "
                                             "metadata_worker_count=%5 metadata_read_seconds=%6 grouping_seconds=%7 "
                                             "initial_mask_elapsed_ms=%8 elapsed_ms=%9")
                                  .arg(built.createdGroups)
                                  .arg(built.createdAssignments)
                                  .arg(built.metadataRead)
                                  .arg(built.metadataFileReads)
                                  .arg(built.metadataWorkerCount)
                                  .arg(built.metadataReadSeconds)
                                  .arg(built.groupingSeconds)
                                  .arg(maskElapsed)
                                  .arg(timer.elapsed()));
    }
    return true;
}

} // namespace kestrivan::gui
