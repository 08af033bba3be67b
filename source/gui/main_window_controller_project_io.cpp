// Project operations run on a joined worker against a private copy of the
// project state, behind the project I/O dialog, while the GUI thread waits in
// a local event loop.

#include "gui/main_window_controller.h"

#include "base/parallel/exception_dispatcher.h"
#include "gui/automatic_error_report.h"
#include "gui/joined_event_loop_worker.h"
#include "gui/log_panel.h"
#include "gui/process_console_capture.h"
#include "gui/processing_dialog.h"
#include "gui/processing_failure.h"
#include "project/project_service/project_service.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>

#include <memory>
#include <stdexcept>

namespace kestrivan::gui {

namespace {

// Another processing task owns the modal slot of the interface.
bool modalTaskRunning()
{
    auto* dialog = qobject_cast<ProcessingDialog*>(QApplication::activeModalWidget());
    return dialog != nullptr && dialog->metaObject() == &ProcessingDialog::staticMetaObject && dialog->isActive();
}

} // namespace

void MainWindowController::reportProjectIoException(const QString& title, std::error_code& error,
                                                    QString& errorMessage, std::exception_ptr failure,
                                                    const QString& taskLog)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& systemError) {
        error = systemError.code();
    } catch (...) {
        error = std::error_code(EIO, std::generic_category());
    }
    const QString detail = describeException(failure);
    const QString line = QStringLiteral("Project IO exception. task=%1 error_code=%2 error_category=%3 detail=%4")
                             .arg(title, QString::number(error.value()),
                                  QString::fromLatin1(error.category().name()), detail);
    emit logMessageRequested(line);
    ErrorReportResult report;
    try {
        report = writeAutomaticErrorReport(taskLog + QLatin1Char('\n') + line, QDateTime::currentDateTime());
    } catch (const std::exception& reportError) {
        report = {false, QString(), QStringLiteral("error_report_exception:%1").arg(QString::fromUtf8(reportError.what()))};
    } catch (...) {
        report = {false, QString(), QStringLiteral("error_report_unknown_exception")};
    }
    if (report.saved) {
        emit logMessageRequested(QStringLiteral("Automatic error report saved. path=%1").arg(report.path));
    } else {
        emit logMessageRequested(QStringLiteral("Automatic error report save failed. error=%1").arg(report.error));
    }
    errorMessage = describeProcessingFailure(title, detail, report.path, report.saved).userText;
}

bool MainWindowController::runProjectIo(const QString& title, service::ProjectService& service,
                                        const ProjectOperation& operation, std::error_code& error,
                                        QString& errorMessage, bool cancelable,
                                        ConsoleDestinationChange consoleChange, ProjectIoPurpose purpose)
{
    errorMessage.clear();
    if (projectIoBusy_ || modalTaskRunning()) {
        error = std::error_code(EINPROGRESS, std::generic_category());
        return false;
    }
    projectIoBusy_ = true;

    std::unique_ptr<service::ProjectService> workerService;
    std::unique_ptr<ProcessingDialog> dialog;
    bool canceled = false;
    bool success = false;
    bool started = false;
    std::function<void()> retirementJob;
    base::parallel::ExceptionDispatcher dispatcher;
    QElapsedTimer elapsed;
    try {
        workerService = std::make_unique<service::ProjectService>(
            ApplicationPaths{service.processingTempRoot(), service.recoveryRegistryRoot(), service.cacheRoot()});
        dialog = std::make_unique<ProcessingDialog>(QString(), parentWidget());
        dialog->setObjectName(QStringLiteral("projectIoDialog"));
        QWidget* parent = parentWidget();
        LogPanel* panel = parent != nullptr ? parent->findChild<LogPanel*>() : nullptr;
        if (panel != nullptr) {
            dialog->attachLogPanel(panel);
        } else {
            ProcessingDialog* dialogPtr = dialog.get();
            connect(dialogPtr, &ProcessingDialog::taskLogMessage, this, [this, dialogPtr](const QString& line) {
                const QObject* saved = pendingLogOrigin_;
                pendingLogOrigin_ = dialogPtr;
                try {
                    emit logMessageRequested(line);
                } catch (...) {
                    pendingLogOrigin_ = saved;
                    throw;
                }
                pendingLogOrigin_ = saved;
            });
            connect(this, &MainWindowController::sourcedLogMessageRequested, dialogPtr,
                    [dialogPtr](const QString& line, const QObject* origin) {
                        if (origin != dialogPtr) {
                            dialogPtr->appendMirroredTaskLog(line);
                        }
                    });
        }
        connect(dialog.get(), &ProcessingDialog::processingCanceled, this, [&canceled] { canceled = true; });
        if (!dialog->startExternalTask(title, cancelable)) {
            const QString reason = dialog->failureMessage();
            throw std::runtime_error((reason.isEmpty() ? QStringLiteral("The viewers did not release their resources.")
                                                       : reason)
                                         .toStdString());
        }
        if (!cancelable) {
            dialog->disableExternalCancellation(
                QStringLiteral("Validating and durably publishing project data. Cancel is unavailable; please wait."));
        }
        dialog->show();
        started = true;
        emit projectIoStarted();
        elapsed.start();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        dialog.reset();
        workerService.reset();
        projectIoBusy_ = false;
        if (started) {
            emit projectIoFinished();
        }
        reportProjectIoException(title, error, errorMessage, failure, QString());
        return false;
    }

    // Failure paths B, C and D all end in the same finish below.
    try {
        const auto& drain = purpose == ProjectIoPurpose::ViewerEdit ? viewerEditReaderDrainHook_
                                                                    : projectReaderDrainHook_;
        if (drain) {
            drain();
        }
        service.swapProjectState(*workerService);
        bool exchanged = true;
        try {
            if (service.isOpen() || service.hasWorkingSession()) {
                throw std::logic_error("project state was not moved to the project I/O worker");
            }
            if (consoleChange == ConsoleDestinationChange::Retire) {
                retirementJob = ProcessConsoleCapture::retireProjectDestination();
                if (retirementJob && consoleRetirementHook_) {
                    consoleRetirementHook_();
                }
            }
        } catch (...) {
            service.swapProjectState(*workerService);
            exchanged = false;
            throw;
        }
        QPointer<ProcessingDialog> dialogGuard(dialog.get());
        service::ProjectService* worker = workerService.get();
        const std::exception_ptr bodyFailure = runJoinedEventLoopWorker([&] {
            if (retirementJob) {
                retirementJob();
            }
            // The owner's observer travelled with the project state; it
            // comes back after the operation.
            service::ProjectService::ProgressCallback previous = worker->progressCallback();
            worker->setProgressCallback([this, dialogGuard](std::string_view stage) {
                const QString text = QString::fromUtf8(stage.data(), static_cast<qsizetype>(stage.size()));
                if (dialogGuard) {
                    QMetaObject::invokeMethod(
                        dialogGuard.data(),
                        [this, dialogGuard, text] {
                            if (dialogGuard) {
                                dialogGuard->updateExternalProgress(0, 0, text);
                            }
                            emit logMessageRequested(QStringLiteral("Project IO stage: %1").arg(text));
                        },
                        Qt::QueuedConnection);
                }
                if (workerStageHook_) {
                    workerStageHook_();
                }
            });
            try {
                if (workerOperationHook_) {
                    workerOperationHook_();
                }
                success = operation(*worker, error);
            } catch (...) {
                dispatcher.dispatch(std::current_exception());
                success = false;
            }
            worker->setProgressCallback(std::move(previous));
        });
        if (exchanged) {
            service.swapProjectState(*workerService);
        }
        if (bodyFailure) {
            std::rethrow_exception(bodyFailure);
        }
        dispatcher.rethrowIfFailed();
    } catch (...) {
        success = false;
        reportProjectIoException(title, error, errorMessage, std::current_exception(),
                                 dialog ? dialog->logText() : QString());
    }

    if (consoleChange == ConsoleDestinationChange::Retire) {
        // Attach the project that the service holds now.
        if (service.isOpen()) {
            ProcessConsoleCapture::setProjectDestination(service.processingLogPath());
        }
    }
    projectIoBusy_ = false;
    emit projectIoFinished();
    if (cancelable && canceled && success) {
        error = std::error_code(ECANCELED, std::generic_category());
        success = false;
    }
    const bool endedCanceled = error == std::errc::operation_canceled && errorMessage.isEmpty();
    const QString line =
        QStringLiteral("Project IO finished. task=%1 success=%2 canceled=%3 error_code=%4 error_category=%5 "
                       "error=%6 elapsed_seconds=%7")
            .arg(title, success ? QStringLiteral("1") : QStringLiteral("0"),
                 endedCanceled ? QStringLiteral("1") : QStringLiteral("0"), QString::number(error.value()),
                 QString::fromLatin1(error.category().name()), QString::fromStdString(error.message()),
                 QString::number(static_cast<double>(elapsed.nsecsElapsed()) / 1e9, 'f', 6));
    if (success) {
        dialog->completeExternalTask(line);
    } else if (endedCanceled) {
        dialog->cancelExternalTask(line);
    } else {
        dialog->appendTaskLog(line);
        dialog->done(0);
    }
    dialog.reset();
    workerService.reset();
    return success;
}

bool MainWindowController::runProjectIoReported(const QString& task, const ProjectOperation& operation,
                                                ProjectIoPurpose purpose)
{
    if (projectIoBusy_ || modalTaskRunning() || projectService_ == nullptr || !projectService_->isOpen()) {
        emit logMessageRequested(
            QStringLiteral("Owned project IO rejected. task=%1 reason=busy_or_no_project").arg(task));
        return false;
    }
    std::error_code error(0, std::system_category());
    QString errorMessage;
    const bool result = runProjectIo(task, *projectService_, operation, error, errorMessage, false,
                                     ConsoleDestinationChange::None, purpose);
    if (!result) {
        emit logMessageRequested(QStringLiteral("Owned project IO failed. task=%1 error_code=%2 error_category=%3 "
                                                "error=%4")
                                     .arg(task, QString::number(error.value()),
                                          QString::fromLatin1(error.category().name()),
                                          QString::fromStdString(error.message())));
        const QString message =
            !errorMessage.isEmpty()
                ? errorMessage
                : QStringLiteral("%1 was stopped. %2\nSee the Log for details.")
                      .arg(task, error.value() != 0 ? QString::fromStdString(error.message())
                                                    : QStringLiteral("The operation returned no system error detail."));
        emit userFacingErrorRequested(task + QStringLiteral(" Failed"), message);
    }
    return result;
}

} // namespace kestrivan::gui
