// The connections between the main window, its controller, the project
// tree, the workspace, the log panel and the interface state; the routing of
// shown log lines into the global and processing logs; the pipeline summary
// on the project tree.

#include "gui/main_window.h"

#include "gui/critical_message_box.h"
#include "gui/gui_app_state.h"
#include "gui/log_panel.h"
#include "gui/main_window_controller.h"
#include "gui/media_import_dialog_presenter.h"
#include "gui/project_tree_panel.h"
#include "gui/workspace.h"
#include "project/project_service/project_service.h"

#include <algorithm>

namespace kestrivan::gui {

void MainWindow::guardHandler(const char* flow, const std::function<void()>& body)
{
    QString detail;
    try {
        body();
        return;
    } catch (const std::exception& error) {
        detail = QString::fromUtf8(error.what());
    } catch (...) {
        detail = QStringLiteral("unknown exception");
    }
    const QString name = QString::fromLatin1(flow);
    logPanel_->appendMessage(QStringLiteral("%1 failed. error=%2").arg(name, detail));
    onUserFacingErrorRequested(QStringLiteral("%1 failed").arg(name), detail);
}

void MainWindow::wireSignals()
{
    // The controller lets the window's readers of the project go before it
    // closes or replaces the project, or edits what a viewer shows.
    controller_->setProjectReaderDrainHook([this] { waitForViewerResourceRelease(true); });
    controller_->setViewerEditReaderDrainHook([this] { waitForViewerResourceRelease(false); });

    // Controller.
    connect(controller_, &MainWindowController::projectIoStarted, this, &MainWindow::onProjectIoStarted);
    connect(controller_, &MainWindowController::projectIoFinished, this, &MainWindow::onProjectIoFinished);
    connect(controller_, &MainWindowController::logMessageRequested, logPanel_, &LogPanel::appendMessage);
    connect(controller_, &MainWindowController::userFacingErrorRequested, this,
            &MainWindow::onUserFacingErrorRequested);
    mediaImportPresenter_ = new MediaImportDialogPresenter(this, logPanel_, controller_);
    connect(controller_, &MainWindowController::projectCatalogsChanged, this,
            [this](const domain::MediaCatalog& media, const domain::CameraCatalog& cameras,
                   const domain::Alignment& /*alignment*/, bool /*hasAlignment*/,
                   const QList<ProjectSplatNode>& splats, const QString& activeSplatId) {
                guardHandler("Project catalog refresh", [&] {
                    const std::filesystem::path filesDir =
                        projectOpen() ? projectService_->filesDir() : std::filesystem::path();
                    projectTreePanel_->setProjectCatalogsPreservingView(media, cameras, filesDir, splats,
                                                                        activeSplatId, {}, {}, {}, QString());
                    updatePipelineSummary();
                });
            });
    connect(controller_, &MainWindowController::projectPhotosChanged, this, [this] { updatePipelineSummary(); });
    connect(controller_, &MainWindowController::projectSessionChanged, this, &MainWindow::onProjectSessionChanged);
    connect(controller_, &MainWindowController::projectReadOnlyChanged, projectTreePanel_,
            &ProjectTreePanel::setReadOnly);
    connect(controller_, &MainWindowController::projectPathUsed, this, &MainWindow::rememberRecentProject);
    connect(controller_, &MainWindowController::photoGalleryContentChanged, workspace_,
            &Workspace::setPhotoGalleryContent);

    // Log panel.
    connect(logPanel_, &LogPanel::messageAppended, this, &MainWindow::onLogMessageAppended);

    // Project tree.
    connect(projectTreePanel_, &ProjectTreePanel::openObjectRequested, controller_,
            &MainWindowController::onProjectObjectOpenRequested);
    connect(projectTreePanel_, &ProjectTreePanel::imageThumbnailLoadFailed, this,
            [this](const QString& imageId, const QString& imagePath, const QString& error) {
                logPanel_->appendMessage(QStringLiteral("Project thumbnail decode failed. image_id=%1 path=%2 "
                                                        "error=%3 fallback=transparent_placeholder")
                                             .arg(imageId, imagePath, error));
            });
    connect(projectTreePanel_, &ProjectTreePanel::projectActionRequested, this, [this](const QString& actionName) {
        logPanel_->appendMessage(actionName + QStringLiteral(" requested."));
        appState_->setCurrentWorkspaceScreen(WorkspaceScreen::Welcome);
    });

    // Workspace.
    connect(workspace_, &Workspace::addMediaRequested, controller_, &MainWindowController::onAddPhotosRequested);
    connect(workspace_, &Workspace::openProjectRequested, controller_,
            &MainWindowController::onOpenProjectRequested);
    connect(workspace_, &Workspace::localSourcesDropped, controller_,
            &MainWindowController::importDroppedLocalSources);
    connect(workspace_, &Workspace::photoGalleryThumbnailLoadFailed, this,
            [this](const QString& imageId, const QString& reason) {
                emit controller_->logMessageRequested(
                    QStringLiteral("Photo gallery thumbnail failed. image_id=%1 reason=%2 fallback=placeholder")
                        .arg(imageId, reason));
            });

    // Interface state.
    connect(appState_, &GuiAppState::currentWorkspaceScreenChanged, this, &MainWindow::onWorkspaceScreenRequested);
    connect(appState_, &GuiAppState::currentMatchMatrixModeChanged, workspace_, &Workspace::setMatchMatrixMode);
    connect(appState_, &GuiAppState::activeSplatIdChanged, projectTreePanel_->treeModel(),
            &ProjectTreeModel::setActiveSplatNodeId);
    connect(appState_, &GuiAppState::openedObjectIdChanged, projectTreePanel_->treeModel(),
            &ProjectTreeModel::setOpenedNodeId);
    connect(appState_, &GuiAppState::pipelineVisualStateChanged, this, &MainWindow::updatePipelineSummary);

    updatePipelineSummary();
}

void MainWindow::onUserFacingErrorRequested(const QString& title, const QString& message)
{
    showCriticalMessageBox(this, title, message);
}

void MainWindow::onWorkspaceScreenRequested(WorkspaceScreen screen)
{
    guardHandler("Workspace screen change", [this, screen] { workspace_->setCurrentScreen(screen); });
}

void MainWindow::onProjectSessionChanged(bool preserveCalibrationUndo)
{
    // Save As continues with the saved copy of the same project: what is
    // shown stays.
    if (preserveCalibrationUndo) {
        return;
    }
    guardHandler("Project reset", [this] {
        projectTreePanel_->resetDefaultExpansion();
        workspace_->clearContent();
    });
}

void MainWindow::updatePipelineSummary()
{
    guardHandler("Pipeline summary", [this] {
        ProjectTreeModel* model = projectTreePanel_->treeModel();
        // The counts behind an alignment summary are not known in this
        // window yet, so an existing alignment reads "Unavailable".
        const bool aligned = appState_->processingResultExists(ProcessingStep::AlignCameras);
        model->setPhotoCount(std::max(appState_->photoCount(), 0));
        model->setMatchesStatus(appState_->matchesResultExists() ? QStringLiteral("Ready")
                                                                 : QStringLiteral("Not started"));
        model->setAlignmentStatus(aligned ? QStringLiteral("Unavailable") : QStringLiteral("Not started"));
        model->setSplatCount(appState_->splatCount());
    });
}

// Log routing ------------------------------------------------------------------

void MainWindow::onLogMessageAppended(const QString& formattedMessage, bool globalWritten,
                                      const QObject* /*origin*/, bool captureHandled)
{
    if (captureHandled) {
        return;
    }
    const bool stored = globalWritten || globalLogWriter_.append(formattedMessage);
    if (projectIoInProgress_) {
        // The project may change under the operation: the lines go to the
        // log of the project that was open when it began, afterwards.
        deferredProjectLogLines_.append(formattedMessage);
    } else if (projectOpen()) {
        projectService_->appendProcessingLog(formattedMessage.toStdString());
    }
    if (!stored && !globalLogFailureReported_) {
        globalLogFailureReported_ = true;
        const int maxSizeMb = std::clamp(globalLogWriter_.maxSizeMb, GlobalLogWriter::kMinimumMaxSizeMb,
                                         GlobalLogWriter::kMaximumMaxSizeMb);
        // Comes back through this handler: shown and kept in the other logs.
        logPanel_->appendMessage(
            QStringLiteral("Global log write failed. path=%1 max_size_mb=%2 fallback=gui_and_project_logs")
                .arg(QString::fromStdString(globalLogWriter_.path.string()), QString::number(maxSizeMb)));
    }
}

void MainWindow::onProjectIoStarted()
{
    projectIoLogPath_ = projectOpen() ? projectService_->processingLogPath() : std::filesystem::path();
    projectIoInProgress_ = true;
    deferredProjectLogLines_.clear();
}

void MainWindow::onProjectIoFinished()
{
    projectIoInProgress_ = false;
    if (!projectIoLogPath_.empty()) {
        for (const QString& line : deferredProjectLogLines_) {
            (void)service::appendProcessingLogLine(projectIoLogPath_, line.toStdString());
        }
    }
    deferredProjectLogLines_.clear();
    projectIoLogPath_.clear();
}

} // namespace kestrivan::gui
