// The interface's picture of the open project, rebuilt from the service:
// catalogues (with the camera catalogue completed for new images), photo
// nodes, splats and result flags.

#include "gui/main_window_controller.h"

#include "gui/camera_catalog_completion.h"
#include "gui/gui_app_state.h"
#include "gui/project_camera_catalog_adapter.h"
#include "project/project_service/project_service.h"
#include "project/project_service/project_splat_view.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_store/catalog_reads.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>


namespace kestrivan::gui {

namespace {

bool isNoSuchFile(const std::error_code& error)
{
    return error.category() == std::generic_category() && error.value() == ENOENT;
}

// Collects the presentation of the open project; false (with the log line
// already sent through `log`) when a catalogue cannot be read or completed.
bool collectPresentation(service::ProjectService& service, MainWindowController::PreparedProjectPresentation& out,
                         bool publishInitialMasks, const CameraCatalogCompletionReport& completion,
                         const QElapsedTimer& timer)
{
    const std::function<void(const QString&)>& log = completion.log;
    std::error_code error;
    store::VersionedMediaCatalog media = service.loadMediaCatalog(error);
    if (error && !isNoSuchFile(error)) {
        log(QStringLiteral("Project tree: failed to load media catalog: ") + QString::fromStdString(error.message()));
        return false;
    }
    if (error) {
        media = {};
    }
    error.clear();
    std::optional<domain::CameraCatalog> cameras = service.loadCameraCatalog(error);
    if (!cameras && error && !isNoSuchFile(error)) {
        log(QStringLiteral("Project tree: failed to load camera catalog: ") + QString::fromStdString(error.message()));
        return false;
    }
    domain::CameraCatalog cameraCatalog;
    if (!completeCameraCatalogAndMasks(service, media.catalog, cameras, publishInitialMasks, completion,
                                       cameraCatalog)) {
        return false;
    }
    log(QStringLiteral("project.refresh stage=catalogs_and_masks_ready elapsed_ms=%1").arg(timer.elapsed()));

    const std::filesystem::path filesRoot = service.filesDir();
    out.photos.clear();
    out.photoPaths.clear();
    out.photos.reserve(static_cast<qsizetype>(media.catalog.images.size()));
    out.photoPaths.reserve(static_cast<qsizetype>(media.catalog.images.size()));
    for (const domain::ImageRecord& image : media.catalog.images) {
        const QString path = QString::fromStdString(resolveImageSourcePath(filesRoot, image).string());
        out.photos.append(ProjectPhotoNode{QString::fromStdString(image.id),
                                           QString::fromStdString(image.displayName), path});
        out.photoPaths.append(path);
    }
    out.videoCount = static_cast<int>(media.catalog.videos.size());
    const service::ProductRoleSummary roles = service.summarizeProductRoles();
    out.alignment = domain::Alignment{};
    out.hasAlignment = false;
    if (roles.hasAlignment) {
        std::error_code alignmentError;
        if (std::optional<domain::Alignment> alignment = service.readAlignmentMetadata(alignmentError)) {
            out.alignment = std::move(*alignment);
            out.hasAlignment = true;
        } else {
            log(QStringLiteral("Project calibration Inspector: optimized metadata unavailable. alignment_present=1 "
                               "error=%1 optimized_values=zeros")
                    .arg(QString::fromStdString(alignmentError.message())));
        }
    }
    out.splats.clear();
    std::error_code splatError;
    const std::vector<service::ProjectSplatView> splats = service.readSplatCatalog(splatError);
    const domain::RootManifest& root = service.root();
    if (!splatError) {
        for (const service::ProjectSplatView& view : splats) {
            ProjectSplatNode node;
            node.id = QString::fromStdString(view.meta.id);
            node.name = QString::fromStdString(view.meta.name);
            node.gaussianCount = view.meta.gaussianCount;
            out.splats.append(node);
        }
    } else {
        for (const domain::SplatEntry& entry : root.splats) {
            ProjectSplatNode node;
            node.id = QString::fromStdString(entry.id);
            node.name = QString::fromStdString(entry.displayName.empty() ? entry.id : entry.displayName);
            out.splats.append(node);
        }
        log(QStringLiteral("Project splat catalog unavailable. error=%1 persisted_splat_placeholders=%2")
                .arg(QString::fromStdString(splatError.message()))
                .arg(out.splats.size()));
    }
    for (ProjectSplatNode& node : out.splats) {
        for (const domain::SplatEntry& entry : root.splats) {
            if (QString::fromStdString(entry.id) == node.id) {
                node.temporalSeries = entry.temporal.temporalSeries;
                node.temporalGrid = entry.temporal.temporalGrid;
                node.timeMoment = entry.temporal.timeMoment;
            }
        }
    }
    out.media = std::move(media.catalog);
    out.cameras = std::move(cameraCatalog);
    out.activeSplatId = QString::fromStdString(root.activeSplatId);
    out.matchesExist = roles.hasMatchBundle;
    out.alignmentExists = roles.hasAlignment;
    out.pointCloudExists = roles.hasPointClouds;
    return true;
}

} // namespace

bool MainWindowController::refreshProjectMediaFromServiceImpl(bool publishInitialMasks, bool presentMatches)
{
    if (projectIoBusy_) {
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    if (projectService_ == nullptr || !projectService_->isOpen()) {
        if (appState_ != nullptr) {
            appState_->clearPhotos();
        }
        return false;
    }
    PreparedProjectPresentation presentation;
    CameraCatalogCompletionReport completion;
    completion.log = [this](const QString& line) { emit logMessageRequested(line); };
    completion.started = [this](const QString& task) { emit cameraCatalogCompletionStarted(task); };
    completion.finished = [this](bool ok, const QString& message) {
        emit cameraCatalogCompletionFinished(ok, message);
    };
    completion.runOnWorker = QThread::currentThread() == thread();
    if (!collectPresentation(*projectService_, presentation, publishInitialMasks, completion, timer)) {
        return false;
    }
    publishPreparedPresentation(presentation);
    emit logMessageRequested(QStringLiteral("project.refresh stage=tree_ready elapsed_ms=%1").arg(timer.elapsed()));
    if (presentation.matchesExist && !presentMatches) {
        emit logMessageRequested(QStringLiteral(
            "Project Open: match presentation deferred until Matches is opened; saved assets unchanged."));
    }
    // The match matrix view is not part of this window yet: matches are
    // presented when Matches is opened.
    emit logMessageRequested(QStringLiteral("project.refresh stage=%1 elapsed_ms=%2")
                                 .arg(presentMatches ? QStringLiteral("matches_ready")
                                                     : QStringLiteral("matches_deferred"))
                                 .arg(timer.elapsed()));
    return true;
}

bool MainWindowController::refreshProjectMediaFromService()
{
    return refreshProjectMediaFromServiceImpl(true, true);
}

bool MainWindowController::refreshProjectMediaDeferred()
{
    return refreshProjectMediaFromServiceImpl(false, true);
}

bool MainWindowController::prepareProjectPresentation(MainWindowController& controller,
                                                      service::ProjectService& service,
                                                      PreparedProjectPresentation& presentation,
                                                      std::error_code& error)
{
    QElapsedTimer timer;
    timer.start();
    QPointer<MainWindowController> target(&controller);
    // Runs on the project I/O worker: lines reach the log queued, in order.
    const auto log = [target](const QString& line) {
        if (target) {
            QMetaObject::invokeMethod(
                target.data(),
                [target, line] {
                    if (target) {
                        emit target->logMessageRequested(line);
                    }
                },
                Qt::QueuedConnection);
        }
    };
    CameraCatalogCompletionReport completion;
    completion.log = log;
    // Already on the project I/O worker: the completion runs inline.
    completion.runOnWorker = false;
    if (!collectPresentation(service, presentation, true, completion, timer)) {
        error = std::error_code(EINVAL, std::generic_category());
        return false;
    }
    if (presentation.matchesExist) {
        log(QStringLiteral(
            "Project Open: match presentation deferred until Matches is opened; saved assets unchanged."));
    }
    return true;
}

void MainWindowController::publishPreparedPresentation(const PreparedProjectPresentation& presentation)
{
    if (appState_ != nullptr) {
        appState_->setPhotoPaths(presentation.photoPaths);
        appState_->setVideoCount(presentation.videoCount);
        appState_->setMatchesResultExists(presentation.matchesExist);
        appState_->setAlignmentResultExists(presentation.alignmentExists);
        appState_->setPointCloudResultExists(presentation.pointCloudExists);
        appState_->setSplatCount(static_cast<int>(presentation.splats.size()));
        appState_->setActiveSplatId(presentation.activeSplatId.isEmpty()
                                        ? QString()
                                        : QStringLiteral("splat:") + presentation.activeSplatId);
    }
    emit projectCatalogsChanged(presentation.media, presentation.cameras, presentation.alignment,
                                presentation.hasAlignment, presentation.splats, presentation.activeSplatId);
    emit projectPhotosChanged(presentation.photos);
}

void MainWindowController::clearProjectPresentation()
{
    ++*matchMatrixGeneration_;
    photoGalleryScope_.clear();
    photoNavigationPlan_.clear();
    photoNavigationIndex_ = -1;
    temporaryProjectPath_.clear();
    PreparedProjectPresentation empty;
    if (appState_ != nullptr) {
        appState_->clearPhotos();
    }
    publishPreparedPresentation(empty);
    if (appState_ != nullptr) {
        appState_->setCurrentWorkspaceScreen(WorkspaceScreen::Welcome);
    }
}

} // namespace kestrivan::gui
