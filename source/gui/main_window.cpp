// The main window's construction, layout, close handling and shutdown.

#include "gui/main_window.h"

#include "base/rassert/rassert.h"
#include "gui/app_branding.h"
#include "gui/app_theme.h"
#include "gui/gui_app_state.h"
#include "gui/log_panel.h"
#include "gui/main_window_controller.h"
#include "gui/media_import_dialog_presenter.h"
#include "gui/process_console_capture.h"
#include "gui/project_tree_panel.h"
#include "gui/workspace.h"
#include "project/project_service/project_service.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QItemSelectionModel>
#include <QLabel>
#include <QSplitter>
#include <QThread>
#include <QTreeView>
#include <QVBoxLayout>
#include <QVariant>

namespace kestrivan::gui {

namespace {

constexpr int kInitialWidth = 1360;
constexpr int kInitialHeight = 820;

} // namespace

MainWindow::MainWindow(QWidget* parent, service::ProjectService* projectService)
    : QMainWindow(parent)
    , projectService_(projectService)
{
    setObjectName(QStringLiteral("kestrivan.main_window"));
    setWindowTitle(QStringLiteral("Kestrivan 3DGS"));
    setWindowIcon(applicationIcon());
    setStyleSheet(mainWindowStyleSheet());

    createCoreWidgets();
    createMenus();

    auto* shell = new QWidget(this);
    shell->setProperty("role", QStringLiteral("appShell"));
    auto* shellLayout = new QVBoxLayout(shell);
    shellLayout->setContentsMargins(0, 0, 0, 0);
    shellLayout->setSpacing(0);
    installMainLayout(shell, shellLayout);

    wireSignals();

    if (projectOpen()) {
        // The process console writes into the open project's processing log.
        ProcessConsoleCapture::setProjectDestination(projectService_->processingLogPath());
        controller_->refreshProjectMediaFromService();
        projectTreePanel_->setReadOnly(projectService_->accessMode() == service::kAccessReadOnly);
    }
    selectInitialProjectNode();
    resize(kInitialWidth, kInitialHeight);
}

MainWindow::~MainWindow()
{
    // The console capture stops writing into the project's processing log
    // before the project goes.
    controller_->retireProjectConsoleDestination();
    const QList<QPointer<QThread>> workers = gaussianSplatIoWorkers_;
    for (const QPointer<QThread>& worker : workers) {
        if (!worker.isNull()) {
            worker->wait();
        }
    }
}

void MainWindow::createCoreWidgets()
{
    appState_ = new GuiAppState(this);
    controller_ = new MainWindowController(appState_, projectService_, this);
    projectTreePanel_ = new ProjectTreePanel(this);
    // The inspector's pages are not part of this window yet: its place in
    // the layout is kept by an empty panel.
    inspectorPanel_ = new QWidget(this);
    inspectorPanel_->setObjectName(QStringLiteral("kestrivan.inspector_panel"));
    workspace_ = new Workspace(this);
    logPanel_ = new LogPanel(this);
    globalLogWriter_ = loadGlobalLogSettings();
}

void MainWindow::installMainLayout(QWidget* shell, QVBoxLayout* shellLayout)
{
    auto* horizontal = new QSplitter(Qt::Horizontal, shell);
    horizontal->setObjectName(QStringLiteral("kestrivan.main.horizontal_splitter"));
    horizontal->setProperty("role", QStringLiteral("contentArea"));
    horizontal->setHandleWidth(5);
    horizontal->setChildrenCollapsible(true);

    auto* left = new QWidget(horizontal);
    left->setMinimumWidth(0);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(8);
    projectTreePanel_->setMinimumWidth(0);
    leftLayout->addWidget(projectTreePanel_, 1);

    auto* centre = new QWidget(horizontal);
    auto* centreLayout = new QVBoxLayout(centre);
    centreLayout->setContentsMargins(0, 0, 0, 0);
    centreLayout->setSpacing(0);
    auto* vertical = new QSplitter(Qt::Vertical, centre);
    vertical->setObjectName(QStringLiteral("kestrivan.main.vertical_splitter"));
    vertical->setHandleWidth(5);
    vertical->setChildrenCollapsible(true);
    vertical->addWidget(workspace_);
    vertical->addWidget(logPanel_);
    vertical->setCollapsible(0, false);
    vertical->setCollapsible(1, true);
    vertical->setStretchFactor(0, 1);
    vertical->setStretchFactor(1, 0);
    vertical->setSizes({600, 190});
    centreLayout->addWidget(vertical, 1);

    inspectorPanel_->setMinimumSize(0, 0);
    horizontal->addWidget(left);
    horizontal->addWidget(centre);
    horizontal->addWidget(inspectorPanel_);
    horizontal->setCollapsible(0, true);
    horizontal->setCollapsible(1, false);
    horizontal->setCollapsible(2, true);
    horizontal->setStretchFactor(0, 0);
    horizontal->setStretchFactor(1, 1);
    horizontal->setStretchFactor(2, 0);
    horizontal->setSizes({300, 800, 340});

    shellLayout->addWidget(horizontal, 1);
    setCentralWidget(shell);
}

void MainWindow::selectInitialProjectNode()
{
    const QModelIndex photos = projectTreePanel_->indexForNodeId(u"photos");
    if (photos.isValid()) {
        projectTreePanel_->treeView()->selectionModel()->setCurrentIndex(
            photos, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    logPanel_->appendMessage(QStringLiteral("Welcome to Kestrivan. Project created."));
}

bool MainWindow::projectOpen() const
{
    return projectService_ != nullptr && projectService_->accessMode() != service::kAccessClosed;
}

void MainWindow::trackGaussianSplatIoWorker(QThread* worker)
{
    RASSERT(worker != nullptr, gaussianSplatIoWorkers_.size());
    worker->setParent(this);
    gaussianSplatIoWorkers_.append(QPointer<QThread>(worker));
    connect(worker, &QThread::finished, this, [this, worker] {
        gaussianSplatIoWorkers_.removeIf(
            [worker](const QPointer<QThread>& entry) { return entry.isNull() || entry.data() == worker; });
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
}

void MainWindow::waitForViewerResourceRelease(bool /*acquireGate*/)
{
    // No viewer of this window holds GPU resources, plays moments or loads
    // splats yet, so what remains is the wait for the tracked workers.
    const QList<QPointer<QThread>> workers = gaussianSplatIoWorkers_;
    for (const QPointer<QThread>& worker : workers) {
        if (worker.isNull()) {
            continue;
        }
        {
            QEventLoop loop;
            // Connected before the test: a thread that finishes in between
            // still ends the loop.
            connect(worker.data(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
            if (!worker.isNull() && !worker->isFinished()) {
                loop.exec();
            }
        }
        if (!worker.isNull()) {
            worker->wait();
        }
    }
    // The calls the finished workers left for the window run before the
    // caller goes on.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Until a check lets it through, the close is refused.
    event->ignore();
    guardHandler("Window close", [this, event] {
        // A project operation or an import in progress refuses the close
        // silently; the user closes again later.
        if (controller_->projectIoBusy() || controller_->mediaImportActive()) {
            return;
        }
        if (!controller_->confirmUnsavedChanges(QStringLiteral("closing"), this, false)) {
            return;
        }
        event->accept();
    });
}

} // namespace kestrivan::gui
