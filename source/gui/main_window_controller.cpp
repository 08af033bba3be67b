#include "gui/main_window_controller.h"

#include "base/parallel/exception_dispatcher.h"
#include "gui/gui_app_state.h"
#include "gui/process_console_capture.h"
#include "project/project_service/project_service.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <QPushButton>
#include <QThread>
#include <QWidget>

#include <exception>

namespace kestrivan::gui {

QString MainWindowController::describeException(std::exception_ptr failure)
{
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

MainWindowController::MainWindowController(GuiAppState* appState, service::ProjectService* projectService,
                                           QObject* parent)
    : QObject(parent)
    , appState_(appState)
    , projectService_(projectService)
{
    registerPhotoGalleryContentMetaType();
    thumbnailPool_.setMaxThreadCount(1);
    thumbnailPool_.setExpiryTimeout(30000);
    // Gives every log line the object it came from, so a listener can skip
    // the lines it produced itself.
    connect(this, &MainWindowController::logMessageRequested, this, [this](const QString& message) {
        const QObject* origin = pendingLogOrigin_;
        pendingLogOrigin_ = nullptr;
        emit sourcedLogMessageRequested(message, origin);
    });
}

MainWindowController::MainWindowController(service::ProjectService* projectService, QObject* parent)
    : MainWindowController(nullptr, projectService, parent)
{
}

MainWindowController::~MainWindowController()
{
    ++*matchMatrixGeneration_;
    thumbnailPool_.waitForDone();
}

QWidget* MainWindowController::parentWidget() const
{
    return qobject_cast<QWidget*>(parent());
}

void MainWindowController::guardSlot(const char* flow, const std::function<void()>& body)
{
    QString detail;
    try {
        body();
        return;
    } catch (...) {
        detail = describeException(std::current_exception());
    }
    emit logMessageRequested(QStringLiteral("%1 failed. error=%2").arg(QString::fromLatin1(flow), detail));
    emit userFacingErrorRequested(QStringLiteral("%1 Failed").arg(QString::fromLatin1(flow)),
                                  QStringLiteral("%1 was stopped: %2\nSee the Log for details.")
                                      .arg(QString::fromLatin1(flow), detail));
}

void MainWindowController::showRigCountWarning(const QString& message)
{
    const auto show = [this, &message] {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Rig configuration is invalid"), message,
                        QMessageBox::Ok, parentWidget());
        box.setObjectName(QStringLiteral("kestrivan.calibration.rig_count_warning"));
        if (auto* ok = qobject_cast<QPushButton*>(box.button(QMessageBox::Ok))) {
            ok->setObjectName(QStringLiteral("kestrivan.calibration.rig_count_warning.ok"));
        }
        box.exec();
    };
    if (QThread::currentThread() == thread()) {
        show();
        return;
    }
    // A worker waits for the box; a failure travels back to it instead of
    // escaping into the interface thread's event loop.
    base::parallel::ExceptionDispatcher failures;
    QMetaObject::invokeMethod(
        this,
        [&] {
            try {
                show();
            } catch (...) {
                failures.dispatch(std::current_exception());
            }
        },
        Qt::BlockingQueuedConnection);
    failures.rethrowIfFailed();
}

bool MainWindowController::cleanUpVideoStaging(std::filesystem::path& stagingPath)
{
    if (stagingPath.empty()) {
        return true;
    }
    std::error_code error;
    const std::uintmax_t removed = std::filesystem::remove_all(stagingPath, error);
    const bool success = !error;
    emit logMessageRequested(QStringLiteral("Video staging cleanup. path=%1 success=%2 removed_entries=%3 error=%4 "
                                            "ownership=exact_task_directory")
                                 .arg(QString::fromStdString(stagingPath.string()))
                                 .arg(success ? 1 : 0)
                                 .arg(success ? static_cast<qulonglong>(removed) : 0ULL)
                                 .arg(QString::fromStdString(error.message())));
    if (success) {
        stagingPath.clear();
    }
    return success;
}

// Storage roots ---------------------------------------------------------------

StorageRoots MainWindowController::effectiveStorageRoots() const
{
    if (pendingApplicationPaths_) {
        return *pendingApplicationPaths_;
    }
    if (projectService_ == nullptr) {
        return {};
    }
    return {projectService_->processingTempRoot(), projectService_->recoveryRegistryRoot(),
            projectService_->cacheRoot()};
}

bool MainWindowController::applyPendingStorageRoots()
{
    if (!pendingApplicationPaths_ || projectService_ == nullptr) {
        return true;
    }
    if (projectService_->isOpen() || projectService_->hasWorkingSession() || !projectService_->isIdle()) {
        return false;
    }
    const StorageRoots roots = *pendingApplicationPaths_;
    if (!projectService_->setProcessingTempRoot(roots.processingTempRoot) ||
        !projectService_->setRecoveryRegistryRoot(roots.recoveryRegistryRoot) ||
        !projectService_->setCacheRoot(roots.cacheRoot)) {
        return false;
    }
    pendingApplicationPaths_.reset();
    return true;
}

std::filesystem::path MainWindowController::processingWorkRoot() const
{
    const std::filesystem::path root = effectiveStorageRoots().processingTempRoot;
    if (!root.empty()) {
        return root;
    }
    return std::filesystem::path(
               QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString()) /
           "work";
}

std::unique_ptr<service::ProjectService> MainWindowController::makeCandidateService(bool copyFailureHandler) const
{
    const StorageRoots roots = effectiveStorageRoots();
    auto candidate = std::make_unique<service::ProjectService>(
        ApplicationPaths{roots.processingTempRoot, roots.recoveryRegistryRoot, roots.cacheRoot});
    if (copyFailureHandler && projectService_ != nullptr) {
        candidate->setFileOperationFailureHandler(projectService_->fileOperationFailureHandler(),
                                                  projectService_->fileOperationRetryLimit());
    }
    return candidate;
}

// Open failure report and console log -----------------------------------------

void MainWindowController::reportProjectOpenFailure(const QString& projectPath, const QString& operation,
                                                    const std::error_code& error, const QString& userMessage)
{
    const QString absolutePath = QFileInfo(projectPath).absoluteFilePath();
    const QString systemDetail = error.value() != 0
                                     ? QString::fromStdString(error.message())
                                     : QStringLiteral("The project service returned no system error detail.");
    const bool lockContention = error.value() != 0 &&
                                (error == std::errc::resource_unavailable_try_again ||
                                 error == std::errc::device_or_resource_busy);
    const QString explanation =
        lockContention
            ? QStringLiteral("Another Kestrivan process currently has this project open. Close that process and "
                             "try again. If no other window is visible, check for a still-running Kestrivan "
                             "process before retrying.")
            : QStringLiteral("The project files may be missing, damaged, or inaccessible. Check the path and file "
                             "permissions, then try again.");
    emit logMessageRequested(QStringLiteral("Project open failed. path=%1 operation=%2 error_code=%3 "
                                            "error_category=%4 error=%5 likely_lock_contention=%6")
                                 .arg(absolutePath, operation, QString::number(error.value()),
                                      QString::fromLatin1(error.category().name()), systemDetail,
                                      lockContention ? QStringLiteral("true") : QStringLiteral("false")));
    const QString userText =
        !userMessage.isEmpty()
            ? userMessage
            : QStringLiteral("Kestrivan could not open this project:\n%1\n\n%2\n\nSystem detail: %3\n\n"
                             "Project opening did not complete.")
                  .arg(absolutePath, explanation, systemDetail);
    emit userFacingErrorRequested(QStringLiteral("Project Open Failed"), userText);
}

void MainWindowController::attachProjectConsoleLog()
{
    if (projectService_ == nullptr || !projectService_->isOpen()) {
        return;
    }
    ProcessConsoleCapture::setProjectDestination(projectService_->processingLogPath());
}

bool MainWindowController::drainProjectCloseReaders()
{
    if (!projectReaderDrainHook_) {
        return true;
    }
    const bool wasBusy = projectIoBusy_;
    projectIoBusy_ = true;
    try {
        projectReaderDrainHook_();
        projectIoBusy_ = wasBusy;
        return true;
    } catch (...) {
        projectIoBusy_ = wasBusy;
        const QString reason = describeException(std::current_exception());
        emit logMessageRequested(
            QStringLiteral("Project close reader drain failed; source preserved. reason=%1").arg(reason));
        emit userFacingErrorRequested(QStringLiteral("Could Not Close Project"), reason);
        return false;
    }
}

} // namespace kestrivan::gui
