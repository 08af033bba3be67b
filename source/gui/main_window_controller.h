#pragma once

#include "project/project_domain/alignment.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/media_catalog.h"
#include "gui/match_matrix_mode.h"
#include "gui/photo_gallery_content.h"
#include "gui/project_tree_model.h"
#include "gui/storage_roots.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <vector>

class QWidget;

namespace kestrivan::service {
class ProjectService;
}

namespace kestrivan::gui {

class GuiAppState;

// Which readers a project operation asks to let go.
enum class ProjectIoPurpose : int { General = 0, ViewerEdit = 1 };
// Whether a project operation moves the project console log out of the way.
enum class ConsoleDestinationChange : int { None = 0, Retire = 1 };

// Stands between the main window and the project service: turns the window's
// project requests into project operations run on worker threads and reports
// what happens through its signals.
class MainWindowController : public QObject {
    Q_OBJECT

public:
    using ProjectOperation = std::function<bool(service::ProjectService&, std::error_code&)>;

    // What a project task prepares on its worker for the GUI thread to show.
    struct PreparedProjectPresentation {
        domain::MediaCatalog media;
        domain::CameraCatalog cameras;
        domain::Alignment alignment;
        QList<ProjectSplatNode> splats;
        QList<ProjectPhotoNode> photos;
        QStringList photoPaths;
        QString activeSplatId;
        int videoCount = 0;
        bool hasAlignment = false;
        bool matchesExist = false;
        bool alignmentExists = false;
        bool pointCloudExists = false;
    };

    // Both borrowed; either may be null (without a service every project
    // flow refuses). Dialogs are parented to `parent` when it is a widget.
    MainWindowController(GuiAppState* appState, service::ProjectService* projectService, QObject* parent);
    MainWindowController(service::ProjectService* projectService, QObject* parent);
    ~MainWindowController() override;

    bool projectIoBusy() const noexcept { return projectIoBusy_; }
    const QString& temporaryProjectPath() const noexcept { return temporaryProjectPath_; }
    void setPendingApplicationPaths(std::optional<StorageRoots> roots) { pendingApplicationPaths_ = std::move(roots); }
    void setProjectReaderDrainHook(std::function<void()> hook) { projectReaderDrainHook_ = std::move(hook); }
    void setViewerEditReaderDrainHook(std::function<void()> hook) { viewerEditReaderDrainHook_ = std::move(hook); }
    void setConsoleRetirementHook(std::function<void()> hook) { consoleRetirementHook_ = std::move(hook); }
    void setWorkerOperationHook(std::function<void()> hook) { workerOperationHook_ = std::move(hook); }
    void setWorkerStageHook(std::function<void()> hook) { workerStageHook_ = std::move(hook); }

    // Project input and output on joined workers.
    bool runProjectIo(const QString& title, service::ProjectService& service, const ProjectOperation& operation,
                      std::error_code& error, QString& errorMessage, bool cancelable,
                      ConsoleDestinationChange consoleChange, ProjectIoPurpose purpose);
    bool runProjectIoReported(const QString& task, const ProjectOperation& operation, ProjectIoPurpose purpose);

    // Creating and opening.
    bool openProjectAtPath(const QString& path);
    bool createProjectAtPath(const QString& path);
    bool handleRecoveryOnOpen(const QString& path, service::ProjectService& service,
                              PreparedProjectPresentation& presentation);
    bool closeSourceForReplacement();

    // Saving.
    bool saveProject();
    bool saveProjectAsToPath(const QString& path, bool replaceExisting);

    // Closing.
    bool confirmUnsavedChanges(const QString& action, QWidget* parent, bool keepProjectOpen);
    bool closeCurrentProject();
    bool discardUnsavedChanges();
    bool retireProjectConsoleDestination();
    // The failure exit of a local media import: drops the temporary project
    // the import created, reports, and answers false.
    bool reportLocalImportFailure(const QString& title, const QString& detail);

    // Reports a refused project open in the log and as an error box.
    // `userMessage` replaces the generated explanation when not empty.
    void reportProjectOpenFailure(const QString& projectPath, const QString& operation,
                                  const std::error_code& error, const QString& userMessage);
    // Names the saved products the open project points at: its identity and
    // the current media catalogue, matches and alignment. Empty without a
    // current media catalogue or matches.
    static QString projectStateKey(const service::ProjectService& service);
    // The text of a stored exception for reports: what() of a standard
    // exception, "unknown exception" for anything else, empty for none.
    static QString describeException(std::exception_ptr failure);
    // Removes a video frame staging folder and clears `stagingPath` once it
    // is gone; an empty path is already clean.
    bool cleanUpVideoStaging(std::filesystem::path& stagingPath);
    // Shows why the rigs of the project cannot be aligned; callable from any
    // thread (a worker waits until the box is closed).
    void showRigCountWarning(const QString& message);

    // Media refresh and presentation.
    bool refreshProjectMediaFromServiceImpl(bool publishInitialMasks, bool presentMatches);
    bool refreshProjectMediaFromService();
    // The reload after a change that already published its camera groups and
    // masks (an import): catalogues to the tree and gallery, matches shown.
    bool refreshProjectMediaDeferred();
    void publishPreparedPresentation(const PreparedProjectPresentation& presentation);
    void clearProjectPresentation();
    static bool prepareProjectPresentation(MainWindowController& controller, service::ProjectService& service,
                                           PreparedProjectPresentation& presentation, std::error_code& error);

    // Storage roots.
    StorageRoots effectiveStorageRoots() const;
    bool applyPendingStorageRoots();
    std::filesystem::path processingWorkRoot() const;

    // Temporary project for media imported before any project exists.
    bool ensureTemporaryProjectForImport();
    // Removes the folder of the temporary project `projectPath` when it lies
    // under the processing root (`root`, or the effective one when empty).
    void cleanupTemporaryProject(const QString& projectPath, const std::string& projectId,
                                 const std::filesystem::path& root);

    // Gallery of the whole project, of a camera rig or of one group.
    bool openPhotoGallery(const QString& objectId);
    const QString& photoGalleryScope() const noexcept { return photoGalleryScope_; }
    // Image ids in the order the viewer steps through them.
    const QStringList& photoNavigationPlan() const noexcept { return photoNavigationPlan_; }

signals:
    void projectIoStarted();
    void projectIoFinished();
    void logMessageRequested(const QString& message);
    void sourcedLogMessageRequested(const QString& message, const QObject* origin);
    void userFacingErrorRequested(const QString& title, const QString& message);
    void cameraCatalogCompletionStarted(const QString& taskName);
    void cameraCatalogCompletionFinished(bool success, const QString& message);
    void projectPhotosChanged(const QList<kestrivan::gui::ProjectPhotoNode>& photos);
    void projectCatalogsChanged(const kestrivan::domain::MediaCatalog& media,
                                const kestrivan::domain::CameraCatalog& cameras,
                                const kestrivan::domain::Alignment& alignment, bool hasAlignment,
                                const QList<kestrivan::gui::ProjectSplatNode>& splats, const QString& activeSplatId);
    void projectPathUsed(const QString& path);
    void projectSessionChanged(bool preserveCalibrationUndo);
    void projectReadOnlyChanged(bool readOnly);
    void photoGalleryContentChanged(const kestrivan::gui::PhotoGalleryContent& content);

public slots:
    void onNewProjectRequested();
    void onOpenProjectRequested();
    void onSaveProjectRequested();
    void onSaveProjectAsRequested();
    void cancelMediaImport();
    void onProjectObjectOpenRequested(const QString& nodeId, const QString& displayName, const QString& nodeType);
    void onPhotoBackRequested();
    void onOpenMatchMatrixRequested();
    void onMatchMatrixModeChanged(kestrivan::gui::MatchMatrixMode mode);
    void onMatchMatrixPairSelected(int imageA, int imageB);
    void onMatchMatrixViewStateChanged(double zoom, QPointF pan);

private:
    QWidget* parentWidget() const;
    // Runs the body of a slot Qt calls: an exception ends here, logged as
    // "<flow> failed." and shown to the user, instead of ending the process.
    void guardSlot(const char* flow, const std::function<void()>& body);
    void reportProjectIoException(const QString& title, std::error_code& error, QString& errorMessage,
                                  std::exception_ptr failure, const QString& taskLog);
    bool drainProjectCloseReaders();
    void attachProjectConsoleLog();
    void buildPhotoNavigationPlan(const std::vector<std::string>& groupIds, const domain::MediaCatalog& media,
                                  const domain::CameraCatalog& cameras);
    std::unique_ptr<service::ProjectService> makeCandidateService(bool copyFailureHandler) const;
    // Closes the open project, discarding its unsaved changes when asked.
    bool closeOpenProject(bool discardChanges);

    const QObject* pendingLogOrigin_ = nullptr;
    bool projectIoBusy_ = false;
    std::optional<StorageRoots> pendingApplicationPaths_;
    std::function<void()> consoleRetirementHook_;
    std::function<void()> projectReaderDrainHook_;
    std::function<void()> viewerEditReaderDrainHook_;
    std::function<void()> workerOperationHook_;
    std::function<void()> workerStageHook_;
    GuiAppState* appState_ = nullptr;
    service::ProjectService* projectService_ = nullptr;
    QString temporaryProjectPath_;
    QThreadPool thumbnailPool_;
    std::shared_ptr<std::atomic<unsigned long>> matchMatrixGeneration_ =
        std::make_shared<std::atomic<unsigned long>>(0);
    std::stop_source mediaImportStopSource_;
    // Written by the publication worker, read by cancelMediaImport.
    std::atomic<bool> mediaImportPublicationStarted_{false};
    bool mediaImportActive_ = false;
    QString photoGalleryScope_;
    QStringList photoNavigationPlan_;
    int photoNavigationIndex_ = -1;
    int selectedImageA_ = -1;
    int selectedImageB_ = -1;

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
    void setMediaImportAppState(GuiAppState* state) { appState_ = state; }

    // The common entry of every import; refuses silently while project I/O
    // runs. True when the media were added (or a dropped project opened).
    bool importLocalSourcePaths(const QStringList& paths, LocalImportMode mode);
    bool importLocalPhotoPaths(const QStringList& paths) { return importLocalSourcePaths(paths, PhotosOnly); }
    bool importLocalVideoPaths(const QStringList& paths) { return importLocalSourcePaths(paths, VideosOnly); }

    bool mediaImportActive() const noexcept { return mediaImportActive_; }

public slots:
    void onAddPhotosRequested();
    void onAddVideosRequested();
    bool importDroppedLocalSources(const QStringList& paths);

signals:
    void mediaImportTaskStarted(const QString& taskName, bool showDialog);
    void mediaImportSubstepStarted(int substep, const QString& message);
    void mediaImportSubstepProgress(int substep, int completed, int total, const QString& message);
    void mediaImportSubstepCompleted(int substep);
    void mediaImportTaskFinished(bool success, const QString& message);
    void mediaImportTaskCanceled(const QString& message);
    void alignmentImportCandidateDiscovered(const QString& format, const QString& modelDirectory, qsizetype photoCount);
    void photoViewerImageReady(const QString& imageId, const QImage& image);

private:
    struct LocalImportRun;

    bool importLocalSourcePathsPlanned(const QStringList& paths, LocalImportMode mode);
    bool importLocalSourcePathsStub(const QStringList& paths, LocalImportMode mode);
    bool runLocalImportStages(LocalImportRun& run);
    void beginLocalImportTask(LocalImportRun& run);
    // The running import, read by its failure exit.
    LocalImportRun* localImportRun_ = nullptr;
    bool openPhotoForViewerLocal(const QString& imageId);

};

} // namespace kestrivan::gui

