// Local media import of the main window controller: photos and videos chosen
// in the Add dialogs or dropped on the workspace enter the project as one
// atomic media batch. Every long stage runs on its own joined worker thread
// while the interface thread keeps handling events; nothing is committed to
// the project before the single batch publication, so every earlier ending
// leaves the project as it was.

#include "gui/main_window_controller.h"

#include "base/parallel/exception_dispatcher.h"
#include "gui/app_file_dialog.h"
#include "gui/fisheye_initial_mask.h"
#include "gui/gui_app_state.h"
#include "gui/joined_event_loop_worker.h"
#include "gui/photo_gallery_content.h"
#include "gui/photo_import_preflight.h"
#include "gui/photo_viewer_decode.h"
#include "gui/project_camera_catalog_adapter.h"
#include "gui/temporal_image_grid.h"
#include "gui/video_import_preflight.h"
#include "project/project_service/image_ignored_mask_update.h"
#include "project/project_service/project_service.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_store/catalog_reads.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <cerrno>
#include <map>
#include <optional>
#include <tuple>

namespace kestrivan::gui {

namespace {

using base::parallel::CooperativeCancellationError;

constexpr char kImportTaskName[] = "Import photos/videos";

bool acceptsVideosOnly(MainWindowController::LocalImportMode mode)
{
    return (static_cast<int>(mode) & ~2) == 1;
}

bool showsImportDialog(MainWindowController::LocalImportMode mode)
{
    return mode == MainWindowController::AddPhotosAndVideosDialog ||
           mode == MainWindowController::AddVideosDialog || mode == MainWindowController::DragAndDrop;
}

QString sourceLabel(MainWindowController::LocalImportMode mode)
{
    return mode == MainWindowController::DragAndDrop ? QStringLiteral("drag_drop")
                                                     : QStringLiteral("dialog_or_api");
}

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested()) {
        throw CooperativeCancellationError();
    }
}

bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CooperativeCancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

bool noSuchFile(const std::error_code& ec)
{
    return ec.category() == std::generic_category() && ec.value() == ENOENT;
}

QString errorText(const std::error_code& ec)
{
    return QString::fromStdString(ec.message());
}

// A progress callback runs once per photo, but its value moves only every
// few photos: a repeat would queue one more identical update on the
// interface thread (thousands for a large import), so only a change passes.
class ProgressChange {
public:
    bool operator()(int value)
    {
        if (value == last_) {
            return false;
        }
        last_ = value;
        return true;
    }

private:
    int last_ = -1;
};

}  // namespace

// The state of one import, local to its call.
struct MainWindowController::LocalImportRun {
    QStringList paths;
    LocalImportMode mode = AddPhotosAndVideosDialog;
    QElapsedTimer clock;
    std::stop_token stop;
    bool taskStarted = false;
    bool temporaryProjectCreated = false;
    bool hadAlignmentBeforeImport = false;

    LocalSourceImportPlan plan;
    TemporalImageGridDiscovery temporal;
    bool directoryDiscoveryRan = false;
    QStringList photoPaths;
    QStringList videoPaths;

    std::vector<domain::ImageRecord> images;
    std::vector<domain::VideoRecord> videos;
    domain::MediaCatalog media;
    domain::CameraCatalog cameras;
    std::vector<service::ImageIgnoredMaskPngUpdate> masks;
    bool groupingWarning = false;
    ProjectCameraCatalogBuildResult cameraBuild;

    qint64 elapsedMs() const { return clock.elapsed(); }
};

// ---------------------------------------------------------------------------
// Entry points

void MainWindowController::onAddPhotosRequested()
{
    guardSlot("Add Photos and Videos", [this] {
        if (projectService_ == nullptr) {
            if (appState_ != nullptr) {
                appState_->setPhotoCount(appState_->photoCount() + 1);
                emit logMessageRequested(QStringLiteral("Dummy Photo added. media_source=stub photo_count=%1")
                                             .arg(appState_->photoCount()));
                appState_->setCurrentWorkspaceScreen(WorkspaceScreen::PhotosGallery);
            }
            return;
        }
        AppFileDialog dialog(qobject_cast<QWidget*>(parent()), QStringLiteral("Add Photos and Videos"), QString(),
                             QString());
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setNameFilters(mediaFileDialogFilters());
        if (dialog.exec() == QDialog::Accepted) {
            importLocalSourcePaths(dialog.selectedFiles(), AddPhotosAndVideosDialog);
        } else {
            emit logMessageRequested(QStringLiteral("Add Photos and Videos canceled."));
        }
    });
}

void MainWindowController::onAddVideosRequested()
{
    guardSlot("Add Videos", [this] {
        AppFileDialog dialog(qobject_cast<QWidget*>(parent()), QStringLiteral("Add Videos"), QString(), QString());
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setNameFilters({videoFileDialogFilter(), QStringLiteral("All files (*)")});
        if (dialog.exec() == QDialog::Accepted) {
            importLocalSourcePaths(dialog.selectedFiles(), AddVideosDialog);
        } else {
            emit logMessageRequested(QStringLiteral("Add Videos canceled."));
        }
    });
}

bool MainWindowController::importDroppedLocalSources(const QStringList& paths)
{
    bool imported = false;
    guardSlot("Local media drop", [this, &paths, &imported] { imported = importLocalSourcePaths(paths, DragAndDrop); });
    return imported;
}

void MainWindowController::cancelMediaImport()
{
    guardSlot("Media import cancellation", [this] {
        if (!mediaImportActive_) {
            return;
        }
        mediaImportStopSource_.request_stop();
        emit logMessageRequested(QStringLiteral("Local media import cancellation requested. publication_started=%1")
                                     .arg(flag(mediaImportPublicationStarted_.load())));
    });
}

bool MainWindowController::importLocalSourcePaths(const QStringList& paths, LocalImportMode mode)
{
    if (projectIoBusy_) {
        return false;
    }
    if (projectService_ != nullptr) {
        return importLocalSourcePathsPlanned(paths, mode);
    }
    return importLocalSourcePathsStub(paths, mode);
}

// ---------------------------------------------------------------------------
// Classification shared by the stub state and the import

namespace {

bool directoryDiscoveryApplies(const QStringList& paths, MainWindowController::LocalImportMode mode)
{
    if (acceptsVideosOnly(mode) || paths.isEmpty()) {
        return false;
    }
    for (const QString& path : paths) {
        if (!QFileInfo(path).isDir()) {
            return false;
        }
    }
    return true;
}

// The worker body of directory discovery: a temporal grid when the folders
// form one, else the ordinary images found under them.
void discoverDirectories(const QStringList& paths, const std::stop_token& stop, TemporalImageGridDiscovery& temporal,
                         LocalSourceImportPlan& plan)
{
    throwIfStopped(stop);
    temporal = discoverTemporalImageGrid(paths, stop);
    throwIfStopped(stop);
    if (temporal.accepted) {
        plan = {};
        std::int64_t index = 0;
        for (const TemporalImageGridCell& cell : temporal.files) {
            throwIfStopped(stop);
            plan.sources.push_back({cell.absolutePath, LocalSourceKind::Photo, index++});
        }
        plan.accepted = true;
        plan.imageCount = static_cast<std::uint64_t>(plan.sources.size());
        return;
    }
    const OrdinaryImageDiscovery found = discoverOrdinaryImages(paths, stop);
    if (!found.error.isEmpty()) {
        plan = {};
        plan.diagnostics.push_back(found.error);
        return;
    }
    plan = planLocalSourceImport(found.images);
}

QString requestLine(const QStringList& paths, MainWindowController::LocalImportMode mode,
                    const LocalSourceImportPlan& plan, const TemporalImageGridDiscovery& temporal,
                    bool discoveryRan)
{
    const bool grid = temporal.accepted;
    const QString orderPolicy = grid           ? QStringLiteral("lexical_moment_then_relative_path")
                                : discoveryRan ? QStringLiteral("root_input_then_relative_utf8")
                                               : QStringLiteral("stable_input");
    return QStringLiteral("Local media import request. source=%1 requested=%2 classified=%3 images=%4 videos=%5 "
                          "projects=%6 duplicates=%7 diagnostics=%8 order_policy=%9 temporal_grid=%10 "
                          "temporal_moments=%11 temporal_cameras=%12 temporal_decline_reason=%13 "
                          "temporal_normalization=%14")
        .arg(sourceLabel(mode))
        .arg(paths.size())
        .arg(plan.sources.size())
        .arg(plan.imageCount)
        .arg(plan.videoCount)
        .arg(plan.projectCount)
        .arg(plan.duplicateCount)
        .arg(plan.diagnostics.size())
        .arg(orderPolicy)
        .arg(flag(grid))
        .arg(grid ? temporal.grid.moments.size() : 0)
        .arg(grid ? temporal.grid.cameras.size() : 0)
        .arg(temporal.declineReason.isEmpty() ? QStringLiteral("none") : temporal.declineReason)
        .arg(grid && !temporal.normalization.isEmpty() ? temporal.normalization : QStringLiteral("none"));
}

// Empty when the request is admitted, else the detail of the refusal.
std::optional<QString> batchPolicyRefusal(const LocalSourceImportPlan& plan, MainWindowController::LocalImportMode mode)
{
    QStringList reasons = plan.diagnostics;
    bool refused = !plan.accepted;
    if (mode != MainWindowController::DragAndDrop) {
        if (plan.projectCount > 0) {
            reasons.push_back(QStringLiteral("Project files are not accepted here."));
            refused = true;
        }
        if (acceptsVideosOnly(mode) && plan.imageCount > 0) {
            reasons.push_back(QStringLiteral("Photo files are not accepted here."));
            refused = true;
        }
        if (mode == MainWindowController::PhotosOnly && plan.videoCount > 0) {
            reasons.push_back(QStringLiteral("Video files are not accepted here."));
            refused = true;
        }
    }
    if (!refused) {
        return std::nullopt;
    }
    return reasons.isEmpty() ? QStringLiteral("The selected local files could not be classified.")
                             : reasons.join(QLatin1Char('\n'));
}

const LocalSource& firstProjectSource(const LocalSourceImportPlan& plan)
{
    const auto project = std::find_if(plan.sources.cbegin(), plan.sources.cend(), [](const LocalSource& source) {
        return source.kind == LocalSourceKind::Project;
    });
    RASSERT(project != plan.sources.cend());
    return *project;
}

bool isSingleProjectDrop(const LocalSourceImportPlan& plan, MainWindowController::LocalImportMode mode)
{
    return mode == MainWindowController::DragAndDrop && plan.accepted && plan.projectCount == 1;
}

}  // namespace

bool MainWindowController::importLocalSourcePathsStub(const QStringList& paths, LocalImportMode mode)
{
    QElapsedTimer clock;
    clock.start();
    LocalSourceImportPlan plan;
    TemporalImageGridDiscovery temporal;
    const bool discovery = directoryDiscoveryApplies(paths, mode);
    if (discovery) {
        const std::exception_ptr error =
            runJoinedEventLoopWorker([&] { discoverDirectories(paths, std::stop_token(), temporal, plan); });
        if (error) {
            plan = {};
            plan.diagnostics.push_back(QStringLiteral("Directory discovery stopped: %1").arg(MainWindowController::describeException(error)));
        }
    } else {
        plan = planLocalSourceImport(paths);
    }
    emit logMessageRequested(requestLine(paths, mode, plan, temporal, discovery));
    if (const std::optional<QString> refusal = batchPolicyRefusal(plan, mode)) {
        emit logMessageRequested(QStringLiteral("Local media import rejected. reason=batch_policy detail=%1 "
                                                "partial_project_mutation=0 elapsed_ms=%2")
                                     .arg(*refusal)
                                     .arg(clock.elapsed()));
        emit userFacingErrorRequested(QStringLiteral("Files were not imported"), *refusal);
        return false;
    }
    if (isSingleProjectDrop(plan, mode)) {
        return openProjectAtPath(firstProjectSource(plan).path);
    }
    int images = 0;
    int videos = 0;
    for (const LocalSource& source : plan.sources) {
        images += source.kind == LocalSourceKind::Photo ? 1 : 0;
        videos += source.kind == LocalSourceKind::Video ? 1 : 0;
    }
    if (appState_ != nullptr) {
        appState_->setPhotoCount(appState_->photoCount() + images);
        appState_->setVideoCount(appState_->videoCount() + videos);
        appState_->setCurrentWorkspaceScreen(images == 0 ? WorkspaceScreen::VideosGallery
                                                               : WorkspaceScreen::PhotosGallery);
    }
    emit logMessageRequested(QStringLiteral("Local media added to stub state. images=%1 videos=%2").arg(images).arg(videos));
    return plan.accepted;
}

// ---------------------------------------------------------------------------
// The import

void MainWindowController::beginLocalImportTask(LocalImportRun& run)
{
    if (run.taskStarted) {
        return;
    }
    mediaImportActive_ = true;
    emit mediaImportTaskStarted(QString::fromLatin1(kImportTaskName), showsImportDialog(run.mode));
    emit mediaImportSubstepStarted(0, QStringLiteral("Discovering and inspecting local media"));
    run.taskStarted = true;
}

bool MainWindowController::reportLocalImportFailure(const QString& title, const QString& detail)
{
    LocalImportRun* run = localImportRun_;
    if (run != nullptr && run->temporaryProjectCreated && projectService_ != nullptr && projectService_->isOpen()) {
        discardUnsavedChanges();
    }
    mediaImportActive_ = false;
    emit logMessageRequested(
        QStringLiteral("Local media import failed. title=%1 detail=%2 partial_project_mutation=0 elapsed_ms=%3")
            .arg(title, detail)
            .arg(run != nullptr ? run->elapsedMs() : 0));
    if (run != nullptr && run->taskStarted) {
        emit mediaImportTaskFinished(false, detail);
    }
    emit userFacingErrorRequested(title, detail);
    return false;
}

bool MainWindowController::importLocalSourcePathsPlanned(const QStringList& paths, LocalImportMode mode)
{
    RASSERT(projectService_ != nullptr);
    if (mediaImportActive_) {
        emit logMessageRequested(QStringLiteral("Local media import rejected. reason=another_import_is_active"));
        emit userFacingErrorRequested(QStringLiteral("Import already running"),
                                      QStringLiteral("Wait for the current photo/video import to finish or cancel it."));
        return false;
    }
    LocalImportRun run;
    run.paths = paths;
    run.mode = mode;
    run.hadAlignmentBeforeImport = projectService_->isOpen() && projectService_->summarizeProductRoles().hasAlignment;
    run.clock.start();
    mediaImportStopSource_ = std::stop_source();
    run.stop = mediaImportStopSource_.get_token();
    mediaImportPublicationStarted_.store(false);
    struct RunScope {
        LocalImportRun*& slot;
        ~RunScope() { slot = nullptr; }
    } scope{localImportRun_};
    localImportRun_ = &run;
    return runLocalImportStages(run);
}

bool MainWindowController::runLocalImportStages(LocalImportRun& run)
{
    // Until the batch is handed to the service, every exception ends the
    // import with nothing committed; from then on the outcome is uncertain.
    bool publicationStage = false;
    bool published = false;
    try {
        // Classification and admission.
        run.directoryDiscoveryRan = directoryDiscoveryApplies(run.paths, run.mode);
        if (run.directoryDiscoveryRan) {
            beginLocalImportTask(run);
            emit mediaImportSubstepProgress(0, 0, 300, QStringLiteral("Discovering directories"));
            const std::stop_token stop = run.stop;
            if (const std::exception_ptr error = runJoinedEventLoopWorker(
                    [&run, stop] { discoverDirectories(run.paths, stop, run.temporal, run.plan); })) {
                std::rethrow_exception(error);
            }
        } else if (const std::exception_ptr error =
                       runJoinedEventLoopWorker([&run] { run.plan = planLocalSourceImport(run.paths); })) {
            // Classification touches every file's metadata: off the
            // interface thread, like every other stage that reads files.
            std::rethrow_exception(error);
        }
        emit logMessageRequested(requestLine(run.paths, run.mode, run.plan, run.temporal, run.directoryDiscoveryRan));
        if (const std::optional<QString> refusal = batchPolicyRefusal(run.plan, run.mode)) {
            return reportLocalImportFailure(QStringLiteral("Files were not imported"), *refusal);
        }
        if (isSingleProjectDrop(run.plan, run.mode)) {
            mediaImportActive_ = false;
            return openProjectAtPath(firstProjectSource(run.plan).path);
        }
        if (projectService_->accessMode() == service::kAccessReadOnly) {
            return reportLocalImportFailure(QStringLiteral("Project is read-only"),
                                   QStringLiteral("Media cannot be added to a read-only project."));
        }
        beginLocalImportTask(run);
        emit mediaImportSubstepProgress(0, 100, 300, QStringLiteral("Source discovery complete"));
        throwIfStopped(run.stop);
        for (const LocalSource& source : run.plan.sources) {
            if (source.kind == LocalSourceKind::Photo) {
                run.photoPaths.push_back(source.path);
            } else if (source.kind == LocalSourceKind::Video) {
                run.videoPaths.push_back(source.path);
            }
        }

        // Inspection.
        PhotoImportPreflightResult photos;
        VideoImportPreflight videos;
        bool inspected = false;
        QString failureTitle;
        QString failureDetail;
        const std::exception_ptr inspectionError = runJoinedEventLoopWorker([&, stop = run.stop] {
            PhotoImportPreflightOptions options;
            options.io_threads_count_hint = 5;
            options.stop = stop;
            options.progress = [this, change = ProgressChange()](std::size_t done, std::size_t total) mutable {
                const int value = total == 0 ? 200 : static_cast<int>(100 + 100 * done / total);
                if (change(value)) {
                    emit mediaImportSubstepProgress(0, value, 300, QStringLiteral("Inspecting photos"));
                }
            };
            photos = preparePhotoImportRecords(run.photoPaths, run.temporal.accepted ? &run.temporal : nullptr,
                                               options);
            if (!photos.ok) {
                failureTitle = photos.title;
                failureDetail = photos.detail;
                return;
            }
            if (run.photoPaths.isEmpty()) {
                emit mediaImportSubstepProgress(0, 200, 300, QStringLiteral("No photos to inspect"));
            }
            VideoImportPreflightCallbacks callbacks;
            callbacks.stopToken = stop;
            callbacks.progress = [this, change = ProgressChange()](int done, int total) mutable {
                const int value = total < 1 ? 300 : 200 + 100 * done / total;
                if (change(value)) {
                    emit mediaImportSubstepProgress(0, value, 300, QStringLiteral("Inspecting videos"));
                }
            };
            videos = prepareVideoImportRecords(run.videoPaths, callbacks);
            if (!videos.accepted) {
                failureTitle = videos.title.isEmpty() ? QStringLiteral("Video inspection stopped") : videos.title;
                failureDetail = videos.message.isEmpty()
                                    ? QStringLiteral("Video validation failed; no media was added.")
                                    : videos.message;
                return;
            }
            if (run.videoPaths.isEmpty()) {
                emit mediaImportSubstepProgress(0, 300, 300, QStringLiteral("No videos to inspect"));
            }
            inspected = true;
        });
        if (inspectionError) {
            if (isCancellation(inspectionError)) {
                std::rethrow_exception(inspectionError);
            }
            failureTitle = QStringLiteral("Media inspection stopped");
            failureDetail = MainWindowController::describeException(inspectionError);
        }
        if (photos.ok) {
            const double mbPerSecond = photos.io_wall_active_seconds > 0.0
                                           ? static_cast<double>(photos.header_read_bytes) / 1000000.0 /
                                                 photos.io_wall_active_seconds
                                           : 0.0;
            emit logMessageRequested(
                QStringLiteral("Photo header preflight complete. images=%1 io_threads_count_hint=%2 "
                               "effective_io_threads=%3 queue_capacity_per_worker=%12 wall_seconds=%4 "
                               "io_wall_active_seconds=%5 header_read_bytes=%6 io_MB_per_second=%7 "
                               "open_header_worker_seconds=%8 can_read_worker_seconds=%9 record_worker_seconds=%10 "
                               "temporal_validation_seconds=%11 bytes_scope=QFile_returned_header_bytes "
                               "time_scope=worker_sums_not_wall output_order=input pixels_decoded=0")
                    .arg(run.photoPaths.size())
                    .arg(5)
                    .arg(photos.effective_io_threads)
                    .arg(fixed(photos.wall_seconds, 6), fixed(photos.io_wall_active_seconds, 6))
                    .arg(photos.header_read_bytes)
                    .arg(fixed(mbPerSecond, 3), fixed(photos.open_header_worker_seconds, 6),
                         fixed(photos.can_read_worker_seconds, 6), fixed(photos.record_worker_seconds, 6),
                         fixed(photos.temporal_validation_seconds, 6))
                    .arg(2));
            for (const base::parallel::IndexedWorkerTelemetry& worker : photos.worker_telemetry) {
                const double share = run.photoPaths.isEmpty()
                                         ? 0.0
                                         : static_cast<double>(worker.completed_items) / static_cast<double>(run.photoPaths.size());
                emit logMessageRequested(
                    QStringLiteral("Photo header IO worker. worker=%1 completed=%2 share=%3 read_bytes=%4 "
                                   "active_seconds=%5 pop_wait_seconds=%6 feeder_push_wait_seconds=%7")
                        .arg(worker.worker)
                        .arg(worker.completed_items)
                        .arg(fixed(share, 4))
                        .arg(worker.completed_work_units)
                        .arg(fixed(worker.active_seconds, 6), fixed(worker.pop_wait_seconds, 6),
                             fixed(worker.push_wait_seconds, 6)));
            }
        }
        for (const QString& line : videos.logLines) {
            emit logMessageRequested(line);
        }
        if (!inspected) {
            emit logMessageRequested(QStringLiteral("Local media preflight failed. title=%1 detail=%2 "
                                                    "partial_project_mutation=0 elapsed_ms=%3")
                                         .arg(failureTitle, failureDetail)
                                         .arg(run.elapsedMs()));
            return reportLocalImportFailure(failureTitle, failureDetail);
        }
        throwIfStopped(run.stop);
        emit mediaImportSubstepCompleted(0);
        run.images = std::move(photos.records);
        run.videos = std::move(videos.videos);

        // Project preparation.
        if (!projectService_->isOpen()) {
            run.temporaryProjectCreated = true;
            if (!ensureTemporaryProjectForImport()) {
                return reportLocalImportFailure(QStringLiteral("Project could not be prepared"),
                                       QStringLiteral("Temporary project creation failed."));
            }
        }
        if (projectService_->accessMode() == service::kAccessReadOnly) {
            return reportLocalImportFailure(QStringLiteral("Project is read-only"),
                                   QStringLiteral("Media cannot be added to a read-only project."));
        }

        // Catalogue merge.
        std::error_code ec;
        store::VersionedMediaCatalog loaded = projectService_->loadMediaCatalog(ec);
        if (noSuchFile(ec)) {
            ec.clear();
            loaded = {};
            loaded.catalog.assetId = "media_catalog_mixed_import";
            loaded.catalog.formatVersion = 7;
        } else if (ec) {
            return reportLocalImportFailure(QStringLiteral("Project media could not be read"), errorText(ec));
        }
        run.media = std::move(loaded.catalog);
        std::uint32_t nextOrdinal = 0;
        for (const domain::ImageRecord& image : run.media.images) {
            nextOrdinal = std::max(nextOrdinal, image.ordinal + 1U);
        }
        for (domain::ImageRecord& image : run.images) {
            image.ordinal = nextOrdinal++;
            if (image.id.empty()) {
                image.id = QStringLiteral("img_%1").arg(image.ordinal, 10, 10, QLatin1Char('0')).toStdString();
            }
            run.media.images.push_back(image);
        }
        run.media.videos.insert(run.media.videos.end(), run.videos.begin(), run.videos.end());
        if (run.temporal.accepted) {
            run.media.temporalCaptureGrids.push_back(run.temporal.grid);
        }

        // Camera groups.
        std::optional<domain::CameraCatalog> existingCameras = projectService_->loadCameraCatalog(ec);
        if (!existingCameras && ec && !noSuchFile(ec)) {
            return reportLocalImportFailure(QStringLiteral("Camera catalog could not be read"), errorText(ec));
        }
        ec.clear();
        emit mediaImportSubstepStarted(1, QStringLiteral("Reading metadata and building camera groups"));
        emit mediaImportSubstepProgress(1, 0, 1000, QStringLiteral("Reading camera metadata"));
        if (const std::exception_ptr error = runJoinedEventLoopWorker([&, stop = run.stop] {
                ProjectCameraCatalogBuildOptions options;
                options.useExifForNewGroups = true;
                options.stopToken = stop;
                options.progress = [this, change = ProgressChange()](std::size_t done, std::size_t total) mutable {
                    const int value = total == 0 ? 1000 : static_cast<int>(1000 * done / total);
                    if (change(value)) {
                        emit mediaImportSubstepProgress(1, value, 1000,
                                                        QStringLiteral("Reading metadata and grouping cameras"));
                    }
                };
                run.cameraBuild = buildProjectCameraCatalog(run.media, existingCameras, {}, options);
            })) {
            std::rethrow_exception(error);
        }
        throwIfStopped(run.stop);
        const ProjectCameraCatalogBuildResult& build = run.cameraBuild;
        if (!build.ok) {
            return reportLocalImportFailure(QStringLiteral("Camera groups could not be built"),
                                   QString::fromStdString(build.error));
        }
        emit logMessageRequested(
            QStringLiteral("Camera catalog updated. preserved_assignments=%1 created_groups=%2 created_assignments=%3 "
                           "metadata_read=%4 metadata_missing=%5 metadata_exceptions=%6 metadata_disabled=%7 "
                           "physical_identity_images=%8 missing_physical_identity_images=%9 "
                           "resolution_only_fallback_images=%10 resolution_only_fallback_groups=%11 "
                           "partial_metadata_fallback_images=%12 partial_metadata_fallback_groups=%13 "
                           "source_video_hint_images=%14 fallback_intrinsics_images=%15 use_exif_for_new_groups=1 "
                           "metadata_file_reads=%16 metadata_worker_count=%17 metadata_read_seconds=%18 "
                           "grouping_seconds=%19 grouping=exact_available_metadata_then_resolution "
                           "unidentified_policy=exact_missing_values_resolution_fallback")
                .arg(build.preservedAssignments)
                .arg(build.createdGroups)
                .arg(build.createdAssignments)
                .arg(build.metadataRead)
                .arg(build.metadataMissing)
                .arg(build.metadataExceptions)
                .arg(build.metadataDisabled)
                .arg(build.physicalIdentityImages)
                .arg(build.missingPhysicalIdentityImages)
                .arg(build.resolutionOnlyFallbackImages)
                .arg(build.resolutionOnlyFallbackGroups)
                .arg(build.partialMetadataFallbackImages)
                .arg(build.partialMetadataFallbackGroups)
                .arg(build.sourceVideoHintImages)
                .arg(build.fallbackIntrinsicsImages)
                .arg(build.metadataFileReads)
                .arg(build.metadataWorkerCount)
                .arg(fixed(build.metadataReadSeconds, 6), fixed(build.groupingSeconds, 6)));
        emit mediaImportSubstepProgress(1, 1000, 1000, QStringLiteral("Camera groups ready"));
        emit mediaImportSubstepCompleted(1);
        run.cameras = build.catalog;
        run.groupingWarning = run.mode == DragAndDrop && build.resolutionOnlyFallbackImages > 1;
        emit mediaImportSubstepStarted(2, QStringLiteral("Detecting fisheye lenses and preparing publication"));
        emit mediaImportSubstepProgress(2, 0, 1000, QStringLiteral("Planning fisheye detection"));

        // Fisheye lenses of dropped photos are not recognised yet: every
        // group keeps its projection, so the detection step is complete at
        // once.
        if (run.mode == DragAndDrop && !run.images.empty()) {
            emit mediaImportSubstepProgress(2, 650, 1000, QStringLiteral("Detecting fisheye lenses"));
        }

        // Initial masks for images of groups with a detected fisheye radius.
        emit mediaImportSubstepProgress(2, 650, 1000, QStringLiteral("Preparing initial masks"));
        std::map<std::string, std::uint32_t> radiusByGroup;
        for (const domain::CameraGroup& group : run.cameras.cameraGroups) {
            if (group.detectedFisheyeRadiusPixels != 0U) {
                radiusByGroup.emplace(group.id, group.detectedFisheyeRadiusPixels);
            }
        }
        std::map<std::string, std::string> groupByImage;
        for (const domain::ImageCamera& assignment : run.cameras.imageAssignments) {
            groupByImage.emplace(assignment.imageId, assignment.cameraGroupId);
        }
        std::size_t variants = 0;
        if (const std::exception_ptr error = runJoinedEventLoopWorker([&, stop = run.stop] {
                std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, InitialFisheyeMask> cache;
                const std::size_t n = run.media.images.size();
                std::size_t i = 0;
                ProgressChange change;
                for (const domain::ImageRecord& image : run.media.images) {
                    throwIfStopped(stop);
                    ++i;
                    const auto group = groupByImage.find(image.id);
                    const auto radius = group == groupByImage.end() ? radiusByGroup.end()
                                                                    : radiusByGroup.find(group->second);
                    if (image.ignoredMaskPath.empty() && radius != radiusByGroup.end()) {
                        const auto key = std::make_tuple(radius->second, image.width, image.height);
                        auto cached = cache.find(key);
                        if (cached == cache.end()) {
                            cached = cache.emplace(key, makeInitialFisheyeMask(image, radius->second)).first;
                        }
                        service::ImageIgnoredMaskPngUpdate update;
                        update.imageId = image.id;
                        update.pngBytes = cached->second.pngBytes;
                        update.width = image.width;
                        update.height = image.height;
                        update.ignoredPixels = cached->second.ignoredPixels;
                        run.masks.push_back(std::move(update));
                    }
                    const int value = static_cast<int>(650 + 150 * i / n);
                    if (change(value)) {
                        emit mediaImportSubstepProgress(2, value, 1000, QStringLiteral("Preparing initial masks"));
                    }
                }
                variants = cache.size();
            })) {
            std::rethrow_exception(error);
        }
        throwIfStopped(run.stop);
        if (!radiusByGroup.empty()) {
            emit logMessageRequested(QStringLiteral("Initial fisheye masks complete. masks=%1 eligible_groups=%2 "
                                                    "encoded_geometry_variants=%3 reused_encoded_masks=%4")
                                         .arg(run.masks.size())
                                         .arg(radiusByGroup.size())
                                         .arg(variants)
                                         .arg(run.masks.size() > variants ? run.masks.size() - variants : 0));
        }
        emit mediaImportSubstepProgress(2, 800, 1000, QStringLiteral("Preparing media batch"));
        throwIfStopped(run.stop);

        // Publication. The worker owns the project service until it is
        // joined: the busy flag keeps the slots that the local event loop
        // may run meanwhile away from it.
        publicationStage = true;
        std::vector<domain::TemporalCaptureGrid> grids;
        if (run.temporal.accepted) {
            grids.push_back(run.temporal.grid);
        }
        std::error_code publishError;
        bool publishAttempted = false;
        projectIoBusy_ = true;
        const std::exception_ptr publicationError = runJoinedEventLoopWorker([&, stop = run.stop] {
            throwIfStopped(stop);
            mediaImportPublicationStarted_.store(true);
            publishAttempted = true;
            std::vector<domain::VideoRecord> videoCopies = run.videos;
            published = projectService_->addMediaBatch(run.images, videoCopies, publishError, grids, run.cameras,
                                                       run.masks);
        });
        projectIoBusy_ = false;
        if (publicationError) {
            if (!publishAttempted) {
                // Stopped before anything was handed over: still a clean cancel.
                publicationStage = false;
            }
            std::rethrow_exception(publicationError);
        }
        if (!published) {
            publicationStage = false;
            return reportLocalImportFailure(
                QStringLiteral("Photos and videos were not added"),
                QStringLiteral("The prepared media batch could not be published atomically: %1").arg(errorText(publishError)));
        }

        // Presentation.
        mediaImportActive_ = false;
        emit mediaImportSubstepProgress(2, 900, 1000, QStringLiteral("Updating project"));
        if (!refreshProjectMediaDeferred()) {
            const QString text = QStringLiteral("Media was added, but the project presentation could not be "
                                                "refreshed. Save and reopen the project before further processing.");
            emit logMessageRequested(QStringLiteral("Local media presentation refresh failed after committed import."));
            emit mediaImportTaskFinished(false, text);
            emit userFacingErrorRequested(QStringLiteral("Media added; refresh failed"), text);
            return false;
        }
        if (!run.images.empty() && !openPhotoGallery(QString::fromLatin1(kPhotosScope))) {
            const QString text = QStringLiteral("Photos were added, but the Photos gallery could not be opened. Open "
                                                "Photos from the Project tree to retry.");
            emit logMessageRequested(QStringLiteral("Local media gallery presentation failed after committed import. "
                                                    "scope=photos imported_images=%1")
                                         .arg(run.images.size()));
            emit mediaImportTaskFinished(false, text);
            emit userFacingErrorRequested(QStringLiteral("Photos added; gallery unavailable"), text);
            return false;
        }

        // Success.
        emit mediaImportSubstepProgress(2, 1000, 1000, QStringLiteral("Project updated"));
        emit mediaImportSubstepCompleted(2);
        if (run.groupingWarning) {
            emit logMessageRequested(
                QStringLiteral("Calibration grouping warning. added_photos=%1 created_groups=%2 "
                               "reason=physical_camera_identity_missing "
                               "intrinsics_policy=share_exact_available_metadata_then_resolution "
                               "resolution_only_images=%3 resolution_only_groups=%4")
                    .arg(build.createdAssignments)
                    .arg(build.createdGroups)
                    .arg(build.resolutionOnlyFallbackImages)
                    .arg(build.resolutionOnlyFallbackGroups));
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Calibration groups inferred from resolution"),
                            QStringLiteral(
                                "Camera and lens identity was not available for some added photos. Photos with "
                                "exactly matching available metadata and the same oriented resolution were placed "
                                "in one calibration group. This is a weak fallback: different physical cameras can "
                                "produce images with the same resolution.\n\nIf multiple cameras or lens states were "
                                "used, select the corresponding photos in Project, right-click, and move them to "
                                "separate calibration groups before Alignment."),
                            QMessageBox::Ok, qobject_cast<QWidget*>(parent()));
            box.setObjectName(QStringLiteral("kestrivan.calibration.grouping_warning"));
            box.button(QMessageBox::Ok)->setObjectName(QStringLiteral("kestrivan.calibration.grouping_warning.ok"));
            box.exec();
        }
        const int totalPhotos = appState_ != nullptr ? appState_->photoCount() : 0;
        const int totalVideos = appState_ != nullptr ? appState_->videoCount() : 0;
        emit logMessageRequested(QStringLiteral("Local media import succeeded. images=%1 videos=%2 duplicates=%3 "
                                                "total_photos=%4 total_videos=%5 source=%6 masks=%7 camera_groups=%8 "
                                                "atomic_root_mutations=1 elapsed_ms=%9")
                                     .arg(run.images.size())
                                     .arg(run.videos.size())
                                     .arg(run.plan.duplicateCount)
                                     .arg(totalPhotos)
                                     .arg(totalVideos)
                                     .arg(sourceLabel(run.mode))
                                     .arg(run.masks.size())
                                     .arg(run.cameras.cameraGroups.size())
                                     .arg(run.elapsedMs()));
        const qsizetype photoCount = run.photoPaths.size();
        for (qsizetype i = 0; i < photoCount; ++i) {
            if (photoCount > 4 && i >= 2 && i < photoCount - 2) {
                if (i == 2) {
                    emit logMessageRequested(QStringLiteral("Photo import path: ..."));
                }
                continue;
            }
            emit logMessageRequested(QStringLiteral("Photo import path: %1").arg(run.photoPaths[i]));
        }
        emit mediaImportTaskFinished(true, QStringLiteral("Photos and videos imported successfully."));
        if (appState_ != nullptr) {
            appState_->setCurrentWorkspaceScreen(run.images.empty() ? WorkspaceScreen::VideosGallery
                                                                           : WorkspaceScreen::PhotosGallery);
        }
        // No alignment format of another tool is read yet, so nothing is
        // announced; the line still records what was looked for.
        QString photoDirectory = QStringLiteral("none");
        if (!run.photoPaths.isEmpty()) {
            photoDirectory = QFileInfo(run.photoPaths.front()).absolutePath();
        }
        emit logMessageRequested(
            QStringLiteral("Imported-photo alignment discovery. photos=%1 had_alignment_before_import=%2 "
                           "photo_directory=%3 search_order=%8 bundler_visible=%9 found=%4 format=%5 "
                           "model_directory=%6 rejection_reason=%7")
                .arg(photoCount)
                .arg(flag(run.hadAlignmentBeforeImport))
                .arg(photoDirectory, QStringLiteral("0"), QStringLiteral("none"), QStringLiteral("none"),
                     run.hadAlignmentBeforeImport ? QStringLiteral("alignment_existed_before_import")
                                                  : QStringLiteral("no_supported_alignment_model"),
                     QStringLiteral("photo_colmap,parent_colmap"), QStringLiteral("0")));
        return true;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        projectIoBusy_ = false;
        if (!publicationStage && isCancellation(error)) {
            if (run.temporaryProjectCreated && projectService_->isOpen()) {
                discardUnsavedChanges();
            }
            mediaImportActive_ = false;
            emit logMessageRequested(QStringLiteral("Local media import canceled. partial_project_mutation=0 "
                                                    "elapsed_ms=%1")
                                         .arg(run.elapsedMs()));
            emit mediaImportTaskCanceled(QStringLiteral("Import canceled; no media was added to the project."));
            return false;
        }
        const QString text = MainWindowController::describeException(error);
        if (!publicationStage) {
            return reportLocalImportFailure(QStringLiteral("Media import stopped"), text);
        }
        mediaImportActive_ = false;
        emit logMessageRequested(QStringLiteral("Local media import stopped during or after atomic publication. "
                                                "publication_succeeded=%1 mutation_state=%2 detail=%3 elapsed_ms=%4")
                                     .arg(flag(published), published ? QStringLiteral("committed")
                                                                     : QStringLiteral("unknown"),
                                          text)
                                     .arg(run.elapsedMs()));
        const QString detail =
            published ? QStringLiteral("Media was added, but final presentation work stopped: %1").arg(text)
                      : QStringLiteral("Import stopped while publishing. The project was not discarded because "
                                       "publication outcome is uncertain: %1")
                            .arg(text);
        if (run.taskStarted) {
            emit mediaImportTaskFinished(false, detail);
        }
        emit userFacingErrorRequested(QStringLiteral("Media import stopped"), detail);
        return false;
    }
}

// ---------------------------------------------------------------------------
// Project facilities the import needs

bool MainWindowController::openPhotoForViewerLocal(const QString& imageId)
{
    if (projectService_ == nullptr || !projectService_->isOpen() || projectIoBusy_) {
        return false;
    }
    std::error_code ec;
    const store::VersionedMediaCatalog media = projectService_->loadMediaCatalog(ec);
    if (ec) {
        emit logMessageRequested(
            QStringLiteral("Photo viewer load failed. image_id=%1 error=%2").arg(imageId, errorText(ec)));
        return false;
    }
    const std::string id = imageId.toStdString();
    const auto record = std::find_if(media.catalog.images.cbegin(), media.catalog.images.cend(),
                                     [&id](const domain::ImageRecord& image) { return image.id == id; });
    if (record == media.catalog.images.cend()) {
        return false;
    }
    const PhotoViewerDecode decoded = decodePhotoForViewer(projectService_->filesDir(), *record);
    if (!decoded.image) {
        emit logMessageRequested(QStringLiteral("Photo viewer decode failed. image_id=%1 path=%2 error=%3")
                                     .arg(imageId, decoded.path, decoded.error));
        return false;
    }
    emit photoViewerImageReady(imageId, *decoded.image);
    if (appState_ != nullptr) {
        appState_->setOpenedObjectId(QStringLiteral("image:") + imageId);
        appState_->setCurrentWorkspaceScreen(WorkspaceScreen::PhotoViewer);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Project tree open requests (galleries and photos)

void MainWindowController::onProjectObjectOpenRequested(const QString& nodeId, const QString& displayName,
                                                        const QString& nodeType)
{
    guardSlot("Project object open", [&] {
        if (nodeId == QLatin1String(kPhotosScope) || nodeType == QLatin1String("CameraRig") ||
            nodeType == QLatin1String("CalibrationGroup")) {
            if (!openPhotoGallery(nodeId) && appState_ != nullptr) {
                appState_->setOpenedObjectId(nodeId);
                appState_->setCurrentWorkspaceScreen(WorkspaceScreen::PhotosGallery);
            }
        } else if (nodeType == QLatin1String("Photo") || nodeType == QLatin1String("Frame")) {
            const QString imageId = nodeId.startsWith(QLatin1String("image:")) ? nodeId.mid(6) : nodeId;
            if (!openPhotoForViewerLocal(imageId) && appState_ != nullptr) {
                appState_->setOpenedObjectId(nodeId);
                appState_->setCurrentWorkspaceScreen(WorkspaceScreen::PhotoViewer);
            }
        } else if (appState_ != nullptr) {
            appState_->setOpenedObjectId(nodeId);
        }
        emit logMessageRequested(QStringLiteral("Opened %1.").arg(displayName));
    });
}

}  // namespace kestrivan::gui
