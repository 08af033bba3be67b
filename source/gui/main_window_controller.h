#pragma once

#include "gui/photo_gallery_content.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <stop_token>
#include <system_error>

class QWidget;

namespace kestrivan::service {
class ProjectService;
}

namespace kestrivan::gui {

class GuiAppState;

// Stands between the main window and the project service: turns the window's
// project requests into project operations and reports what happens through
// its signals (log lines, error boxes the window shows).
class MainWindowController : public QObject {
    Q_OBJECT

public:
    // The service is borrowed and may be null; every project flow then
    // refuses. Dialogs of the controller are parented to `parent` when it is
    // a widget.
    MainWindowController(service::ProjectService* projectService, QObject* parent);
    ~MainWindowController() override;

    // Opens the project file at `path`. Reports every refusal and failure
    // itself; true only when the project is open afterwards.
    bool openProjectAtPath(const QString& path);

    // Logs a refused project open and asks the window to show the error.
    // `userMessage` replaces the generated explanation when not empty.
    void reportProjectOpenFailure(const QString& projectPath, const QString& operation,
                                  const std::error_code& error, const QString& userMessage);

signals:
    void logMessageRequested(const QString& message);
    void userFacingErrorRequested(const QString& title, const QString& message);

private:
    service::ProjectService* projectService_ = nullptr;

    // ---------------------------------------------------------------------
    // Local media import: photos and videos from the Add dialogs and from
    // drops on the workspace, added to the project as one media batch.
    // (main_window_controller_import.cpp)
    // ---------------------------------------------------------------------
public:
    enum LocalImportMode : int {
        AddPhotosAndVideosDialog = 0,
        AddVideosDialog = 1,
        PhotosOnly = 2,
        VideosOnly = 3,
        DragAndDrop = 4,
    };

    // The interface state the import counts media in and switches screens
    // of; may stay null (nothing is recorded then).
    void setMediaImportAppState(GuiAppState* state) { importAppState_ = state; }

    // The common entry of every import; refuses silently while project I/O
    // runs. True when the media were added (or a dropped project opened).
    bool importLocalSourcePaths(const QStringList& paths, LocalImportMode mode);
    bool importLocalPhotoPaths(const QStringList& paths) { return importLocalSourcePaths(paths, PhotosOnly); }
    bool importLocalVideoPaths(const QStringList& paths) { return importLocalSourcePaths(paths, VideosOnly); }

    bool mediaImportActive() const noexcept { return mediaImportActive_; }
    // Set while an operation owns the project service (open, save, close,
    // and the import's publication); slots that use the service refuse then.
    bool projectIoBusy() const noexcept { return projectIoBusy_; }

public slots:
    void onAddPhotosRequested();
    void onAddVideosRequested();
    bool importDroppedLocalSources(const QStringList& paths);
    void cancelMediaImport();
    void onProjectObjectOpenRequested(const QString& nodeId, const QString& displayName, const QString& nodeType);

signals:
    void mediaImportTaskStarted(const QString& taskName, bool showDialog);
    void mediaImportSubstepStarted(int substep, const QString& message);
    void mediaImportSubstepProgress(int substep, int completed, int total, const QString& message);
    void mediaImportSubstepCompleted(int substep);
    void mediaImportTaskFinished(bool success, const QString& message);
    void mediaImportTaskCanceled(const QString& message);
    void alignmentImportCandidateDiscovered(const QString& format, const QString& modelDirectory, qsizetype photoCount);
    void photoGalleryContentReady(const kestrivan::gui::PhotoGalleryContent& content);
    void photoViewerImageReady(const QString& imageId, const QImage& image);

private:
    struct LocalImportRun;

    bool importLocalSourcePathsPlanned(const QStringList& paths, LocalImportMode mode);
    bool importLocalSourcePathsStub(const QStringList& paths, LocalImportMode mode);
    bool runLocalImportStages(LocalImportRun& run);
    void beginLocalImportTask(LocalImportRun& run);
    bool failLocalImport(LocalImportRun& run, const QString& title, const QString& detail);
    bool createTemporaryProjectForImportLocal();
    bool discardImportUnsavedChanges();
    bool refreshImportedMediaPresentation();
    bool openImportPhotoGallery(const QString& scope);
    bool openPhotoForViewerLocal(const QString& imageId);
    // Runs `body` as a slot's whole work: an escaping exception is logged as
    // "<flow> failed. error=..." and shown, never left to end the process.
    template <typename Body>
    auto guardSlot(const char* flow, Body&& body) -> decltype(body());

    GuiAppState* importAppState_ = nullptr;
    bool projectIoBusy_ = false;
    bool mediaImportActive_ = false;
    std::stop_source mediaImportStopSource_;
    // Written by the publication worker, read by cancelMediaImport.
    std::atomic<bool> mediaImportPublicationStarted_{false};
};

} // namespace kestrivan::gui
