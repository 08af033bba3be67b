#include "gui/main_window.h"

#include "base/rassert/rassert.h"
#include "gui/app_branding.h"
#include "gui/app_theme.h"
#include "gui/log_panel.h"
#include "gui/main_window_controller.h"
#include "gui/media_import_dialog_presenter.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QMessageBox>
#include <QSplitter>
#include <QThread>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>

namespace kestrivan::gui {

namespace {

constexpr int kInitialWidth = 1360;
constexpr int kInitialHeight = 820;
constexpr int kTopBarHeight = 48;

} // namespace

MainWindow::MainWindow(QWidget* parent, service::ProjectService* projectService)
    : QMainWindow(parent)
    , projectService_(projectService)
{
    setObjectName(QStringLiteral("kestrivan.main_window"));
    setWindowTitle(QStringLiteral("Kestrivan 3DGS"));
    setWindowIcon(applicationIcon());
    setStyleSheet(mainWindowStyleSheet());

    controller_ = new MainWindowController(projectService_, this);
    logPanel_ = new LogPanel(this);
    globalLogWriter_ = loadGlobalLogSettings();

    buildTopChrome();
    buildMainLayout();

    connect(logPanel_, &LogPanel::messageAppended, this, &MainWindow::onLogMessageAppended);
    connect(controller_, &MainWindowController::logMessageRequested, logPanel_, &LogPanel::appendMessage);
    connect(controller_, &MainWindowController::userFacingErrorRequested, this, &MainWindow::showUserFacingError);
    new MediaImportDialogPresenter(this, logPanel_, controller_);

    resize(kInitialWidth, kInitialHeight);
}

MainWindow::~MainWindow()
{
    // Nothing the window starts takes a stop request yet; every tracked worker
    // runs to its end and is waited for before any member goes away.
    const QList<QPointer<QThread>> workers = gaussianSplatIoWorkers_;
    for (const QPointer<QThread>& worker : workers) {
        if (!worker.isNull()) {
            worker->wait();
        }
    }
}

void MainWindow::buildTopChrome()
{
    auto* topChrome = new QWidget(this);
    topChrome->setProperty("role", QStringLiteral("topChrome"));
    auto* chromeLayout = new QVBoxLayout(topChrome);
    chromeLayout->setContentsMargins(0, 0, 0, 0);
    chromeLayout->setSpacing(0);

    auto* topBar = new QWidget(topChrome);
    topBar->setProperty("role", QStringLiteral("topToolbar"));
    topBar->setFixedHeight(kTopBarHeight);
    auto* barLayout = new QHBoxLayout(topBar);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(0);
    // The branding places its labels at its own right end.
    barLayout->addWidget(createToolbarBranding(topBar), 1);

    chromeLayout->addWidget(topBar);
    setMenuWidget(topChrome);
}

void MainWindow::buildMainLayout()
{
    auto* shell = new QWidget(this);
    shell->setProperty("role", QStringLiteral("appShell"));
    auto* shellLayout = new QVBoxLayout(shell);
    shellLayout->setContentsMargins(0, 0, 0, 0);
    shellLayout->setSpacing(0);

    auto* splitter = new QSplitter(Qt::Vertical, shell);
    splitter->setObjectName(QStringLiteral("kestrivan.main.vertical_splitter"));
    splitter->setProperty("role", QStringLiteral("contentArea"));
    splitter->setHandleWidth(5);
    splitter->setChildrenCollapsible(true);

    auto* workspace = new QWidget(splitter);
    workspace->setObjectName(QStringLiteral("kestrivan.workspace"));
    workspace->setProperty("role", QStringLiteral("workspace"));
    splitter->addWidget(workspace);
    splitter->addWidget(logPanel_);
    splitter->setCollapsible(0, false);
    splitter->setCollapsible(1, true);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    splitter->setSizes({600, 190});

    shellLayout->addWidget(splitter, 1);
    setCentralWidget(shell);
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

void MainWindow::onLogMessageAppended(const QString& formattedMessage, bool globalWritten,
                                      const QObject* /*origin*/, bool captureHandled)
{
    if (captureHandled) {
        return;
    }
    const bool stored = globalWritten || globalLogWriter_.append(formattedMessage);
    // No project can be open through this build's project service, so there
    // is no processing log to append to.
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

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Nothing in this window can hold unsaved project work or render
    // resources yet, so a close is always accepted; with quit-on-last-window
    // on, the event loop then ends.
    event->accept();
}

void MainWindow::showUserFacingError(const QString& title, const QString& message)
{
    QMessageBox::critical(this, title, message, QMessageBox::Ok);
}

} // namespace kestrivan::gui
