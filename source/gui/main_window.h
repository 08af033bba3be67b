#pragma once

#include "gui/global_log.h"
#include "gui/workspace_screen.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>

class QAction;
class QCloseEvent;
class QMenu;
class QThread;
class QVBoxLayout;

namespace kestrivan::service {
class ProjectService;
}

namespace kestrivan::gui {

class GuiAppState;
class LogPanel;
class MainWindowController;
class MediaImportDialogPresenter;
class ProjectTreePanel;
class Workspace;

// The application's main window: the top chrome with its menus, the project
// tree on the left, the workspace over the log panel in the centre and the
// inspector on the right, joined to the controller that runs the project
// flows. Every line the log panel shows is also stored in the global log and
// in the open project's processing log.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The most recent projects kept in "recentProjects/paths".
    static constexpr qsizetype kRecentProjectLimit = 20;

    // Builds the whole window (it is not shown). The project service is
    // borrowed and may be null; an already open project is presented.
    MainWindow(QWidget* parent, service::ProjectService* projectService);
    // Retires the project console log and waits, without a time limit, for
    // every worker thread the window tracks.
    ~MainWindow() override;

    MainWindowController* controller() const { return controller_; }
    GuiAppState* appState() const { return appState_; }
    LogPanel* logPanel() const { return logPanel_; }
    ProjectTreePanel* projectTreePanel() const { return projectTreePanel_; }
    Workspace* workspace() const { return workspace_; }
    MediaImportDialogPresenter* mediaImportDialogPresenter() const { return mediaImportPresenter_; }
    QMenu* recentProjectsMenu() const { return recentProjectsMenu_; }

    // Makes the window the parent of `worker`, tracks it until it finishes
    // (then it is deleted) and starts it.
    void trackGaussianSplatIoWorker(QThread* worker);

    // The stored recent list without duplicates, cut to its first 20
    // entries. Reads only.
    static QStringList readRecentProjectPaths();

    // Brings the window's readers of the project to rest before the
    // controller closes or replaces it: stops background work and waits,
    // with the interface responsive, for every tracked worker thread.
    void waitForViewerResourceRelease(bool acquireGate);

public slots:
    // Stores a line the log panel has shown. `captureHandled` lines are
    // already stored by the console capture; `globalWritten` ones are already
    // in the global log. The first failed global log write is reported once.
    void onLogMessageAppended(const QString& formattedMessage, bool globalWritten = false,
                              const QObject* origin = nullptr, bool captureHandled = false);
    void onProjectIoStarted();
    void onProjectIoFinished();
    // Moves `path` to the front of the recent list and rebuilds the submenu;
    // an empty path changes nothing.
    void rememberRecentProject(const QString& path);
    void rebuildRecentProjectsMenu();
    void updateFileMenuAvailability();
    void updatePipelineSummary();
    // Opens a dialog that only shows the log followed by `message`.
    void showProcessingDialog(const QString& message);
    // A failure of the splat viewer to render goes to one render-error
    // dialog: the open one, or a new one.
    void onSplatSceneRenderFailed(const QString& reason);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Construction (main_window.cpp).
    void createCoreWidgets();
    void installMainLayout(QWidget* shell, QVBoxLayout* shellLayout);
    void selectInitialProjectNode();
    bool projectOpen() const;

    // Menus and recent projects (main_window_menus.cpp).
    void createMenus();
    QAction* addMenuAction(QMenu* menu, const QString& text, const char* objectName);
    void logUnavailableAction(const QString& actionText);

    // Signal wiring (main_window_wiring.cpp).
    void wireSignals();
    void onUserFacingErrorRequested(const QString& title, const QString& message);
    void onProjectSessionChanged(bool preserveCalibrationUndo);
    void onWorkspaceScreenRequested(WorkspaceScreen screen);
    // Runs the body of a handler Qt calls: an exception ends here, logged as
    // "<flow> failed. error=..." and shown, instead of ending the process.
    void guardHandler(const char* flow, const std::function<void()>& body);

    service::ProjectService* projectService_ = nullptr;
    GuiAppState* appState_ = nullptr;
    MainWindowController* controller_ = nullptr;
    ProjectTreePanel* projectTreePanel_ = nullptr;
    QWidget* inspectorPanel_ = nullptr;
    Workspace* workspace_ = nullptr;
    LogPanel* logPanel_ = nullptr;
    MediaImportDialogPresenter* mediaImportPresenter_ = nullptr;
    QMenu* fileMenu_ = nullptr;
    QMenu* importMenu_ = nullptr;
    QMenu* exportMenu_ = nullptr;
    QMenu* recentProjectsMenu_ = nullptr;
    QList<QAction*> alignmentExportActions_;
    GlobalLogWriter globalLogWriter_;
    bool globalLogFailureReported_ = false;
    bool projectIoInProgress_ = false;
    std::filesystem::path projectIoLogPath_;
    QStringList deferredProjectLogLines_;
    QList<QPointer<QThread>> gaussianSplatIoWorkers_;
};

} // namespace kestrivan::gui
