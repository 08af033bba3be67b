// Opening and creating projects: always in a candidate service, replacing
// the shown project only once everything succeeded.

#include "gui/main_window_controller.h"

#include "gui/app_file_dialog.h"
#include "gui/gui_app_state.h"
#include "gui/project_dialog_folder.h"
#include "gui/recovery_dialog.h"
#include "project/project_domain/object_identifiers.h"
#include "project/project_service/project_service.h"
#include "project/project_store/recoverable_working_session.h"
#include "project/project_store/recovery_offer.h"

#include <QFileInfo>

namespace kestrivan::gui {

void MainWindowController::onOpenProjectRequested()
{
    guardSlot("Open Project", [this] {
        if (projectService_ == nullptr) {
            emit logMessageRequested(QStringLiteral("Open Project requested."));
            return;
        }
        AppFileDialog dialog(parentWidget(), QStringLiteral("Open Project"), projectDialogStartDirectory(),
                             QStringLiteral("Kestrivan 3DGS Project (*.kvx)"));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() &&
            !dialog.selectedFiles().front().isEmpty()) {
            openProjectAtPath(dialog.selectedFiles().front());
        } else {
            emit logMessageRequested(QStringLiteral("Open Project canceled."));
        }
    });
}

bool MainWindowController::openProjectAtPath(const QString& path)
{
    if (projectIoBusy_) {
        return false;
    }
    if (projectService_ == nullptr) {
        emit logMessageRequested(QStringLiteral("Cannot open project: project service unavailable."));
        return false;
    }
    if (projectService_->isOpen() &&
        QFileInfo(path).absoluteFilePath() ==
            QString::fromStdString(projectService_->kvxPath().generic_string())) {
        emit logMessageRequested(
            QStringLiteral("Project already open; retaining current working state. path=%1").arg(path));
        return true;
    }
    if (!confirmUnsavedChanges(QStringLiteral("opening another project"), parentWidget(), true)) {
        emit logMessageRequested(QStringLiteral("Open project canceled."));
        return false;
    }
    std::unique_ptr<service::ProjectService> candidate = makeCandidateService(true);
    PreparedProjectPresentation presentation;
    if (!handleRecoveryOnOpen(path, *candidate, presentation)) {
        if (candidate->isOpen()) {
            candidate->closeProject(false);
        }
        return false;
    }
    if (!closeSourceForReplacement()) {
        return false;
    }
    emit projectSessionChanged(false);
    projectService_->swapProjectState(*candidate);
    attachProjectConsoleLog();
    publishPreparedPresentation(presentation);
    const bool readOnly = projectService_->accessMode() == service::kAccessReadOnly;
    emit projectReadOnlyChanged(readOnly);
    temporaryProjectPath_.clear();
    emit logMessageRequested(QStringLiteral("Project opened. path=%1 access_mode=%2 processing_log=%3")
                                 .arg(path, readOnly ? QStringLiteral("read_only") : QStringLiteral("read_write"),
                                      QString::fromStdString(projectService_->processingLogPath().generic_string())));
    rememberProjectDialogDirectory(path);
    emit projectPathUsed(path);
    if (appState_ != nullptr) {
        appState_->setCurrentWorkspaceScreen(WorkspaceScreen::Welcome);
    }
    return true;
}

bool MainWindowController::handleRecoveryOnOpen(const QString& path, service::ProjectService& service,
                                                PreparedProjectPresentation& presentation)
{
    std::error_code error(0, std::system_category());
    QString errorMessage;
    store::ProjectWorkingRecoveryOffer workingOffer;
    store::RecoveryOffer savedOffer;
    const std::filesystem::path target = std::filesystem::path(path.toStdString());
    const bool opened = runProjectIo(
        QStringLiteral("Open Project: %1").arg(path), service,
        [&](service::ProjectService& worker, std::error_code& ec) {
            if (!worker.openProject(target, false, ec)) {
                return false;
            }
            if (worker.accessMode() != service::kAccessReadOnly) {
                workingOffer = worker.workingRecoveryOffer();
                savedOffer = worker.recoveryOffer();
            }
            if (ec) {
                return false;
            }
            if (workingOffer.found || savedOffer.found) {
                return true;
            }
            return prepareProjectPresentation(*this, worker, presentation, ec);
        },
        error, errorMessage, true, ConsoleDestinationChange::None, ProjectIoPurpose::General);
    if (!opened) {
        if (error == std::errc::operation_canceled && errorMessage.isEmpty()) {
            service.closeProject(false);
            emit logMessageRequested(
                QStringLiteral("Open canceled before candidate publication; previous project preserved."));
        } else {
            reportProjectOpenFailure(path, QStringLiteral("open_project"), error, errorMessage);
        }
        return false;
    }
    if (service.accessMode() == service::kAccessReadOnly) {
        emit logMessageRequested(
            QStringLiteral("Project opened read-only. path=%1 reason=parallel_writer source_writes=forbidden "
                           "processing=external_working_session save_as=available")
                .arg(QFileInfo(path).absoluteFilePath()));
        return true;
    }
    const auto followUp = [&](const QString& title, const QString& key, const QString& successLine,
                              const std::function<bool(service::ProjectService&, std::error_code&)>& open) {
        std::error_code followError(0, std::system_category());
        const bool ok = runProjectIo(
            title, service,
            [&](service::ProjectService& worker, std::error_code& ec) {
                return open(worker, ec) && prepareProjectPresentation(*this, worker, presentation, ec);
            },
            followError, errorMessage, false, ConsoleDestinationChange::None, ProjectIoPurpose::General);
        if (ok) {
            emit logMessageRequested(successLine);
        } else {
            reportProjectOpenFailure(path, key, followError, errorMessage);
        }
        return ok;
    };
    const auto cancelOpen = [&] {
        service.closeProject(false);
        emit logMessageRequested(QStringLiteral("Project opening cancelled by user."));
        return false;
    };
    if (workingOffer.found) {
        RecoveryDialog dialog(QString::fromStdString(workingOffer.latestWorkingUtc),
                              QString::fromStdString(workingOffer.sessionDir.generic_string()), {},
                              workingOffer.allAssetsAvailable);
        dialog.exec();
        switch (dialog.choice()) {
        case RecoveryDialogChoice::OpenRecovered:
            return followUp(QStringLiteral("Open Recovered Working Session"),
                            QStringLiteral("open_recovered_working_session"),
                            QStringLiteral("Recovered working session opened (dirty, not saved)."),
                            [&](service::ProjectService& worker, std::error_code& ec) {
                                return worker.openRecoveredWorkingSession(workingOffer, ec);
                            });
        case RecoveryDialogChoice::OpenSaved:
            return followUp(QStringLiteral("Discard Recovery and Open Saved Project"),
                            QStringLiteral("dismiss_working_session_recovery"),
                            QStringLiteral("Opened last saved state, working session recovery discarded."),
                            [&](service::ProjectService& worker, std::error_code& ec) {
                                return worker.dismissRecoveryOffer(workingOffer, ec, true);
                            });
        default:
            return cancelOpen();
        }
    }
    if (savedOffer.found) {
        RecoveryDialog dialog(QString::fromStdString(savedOffer.latestRecoveryUtc), QString(), {}, true);
        dialog.exec();
        switch (dialog.choice()) {
        case RecoveryDialogChoice::OpenRecovered:
            return followUp(QStringLiteral("Open Recovered Project"), QStringLiteral("open_recovered_state"),
                            QStringLiteral("Recovered state opened (dirty, not saved)."),
                            [&](service::ProjectService& worker, std::error_code& ec) {
                                return worker.openRecoveredState(savedOffer.sessionId, ec);
                            });
        case RecoveryDialogChoice::OpenSaved:
            return followUp(QStringLiteral("Open Last Saved Project"), QStringLiteral("open_last_saved_state"),
                            QStringLiteral("Opened last saved state, recovery discarded."),
                            [&](service::ProjectService& worker, std::error_code& ec) {
                                return worker.openSavedState(ec);
                            });
        default:
            return cancelOpen();
        }
    }
    return true;
}

bool MainWindowController::createProjectAtPath(const QString& path)
{
    if (projectIoBusy_ || projectService_ == nullptr) {
        return false;
    }
    if (!confirmUnsavedChanges(QStringLiteral("creating a project"), parentWidget(), true)) {
        return false;
    }
    const QString target = withProjectFileSuffix(path);
    std::unique_ptr<service::ProjectService> candidate = makeCandidateService(true);
    PreparedProjectPresentation presentation;
    std::error_code error(0, std::system_category());
    QString errorMessage;
    const std::string name = QFileInfo(target).completeBaseName().toStdString();
    const bool created = runProjectIo(
        QStringLiteral("Create Project"), *candidate,
        [&](service::ProjectService& worker, std::error_code& ec) {
            return worker.createProject(std::filesystem::path(target.toStdString()), name, ec) &&
                   prepareProjectPresentation(*this, worker, presentation, ec);
        },
        error, errorMessage, false, ConsoleDestinationChange::None, ProjectIoPurpose::General);
    if (!created) {
        reportProjectOpenFailure(target, QStringLiteral("create"), error, errorMessage);
        return false;
    }
    if (!closeSourceForReplacement()) {
        return false;
    }
    emit projectSessionChanged(false);
    projectService_->swapProjectState(*candidate);
    attachProjectConsoleLog();
    publishPreparedPresentation(presentation);
    emit projectReadOnlyChanged(false);
    emit logMessageRequested(QStringLiteral("Project created. path=%1").arg(target));
    emit projectPathUsed(target);
    return true;
}

bool MainWindowController::closeSourceForReplacement()
{
    if (!projectService_->isOpen()) {
        return true;
    }
    const QString temporaryPath = temporaryProjectPath_;
    const std::string projectId = domain::formatUuid(projectService_->root().projectUuid);
    const std::filesystem::path workRoot = processingWorkRoot();
    std::error_code error(0, std::system_category());
    QString errorMessage;
    const bool closed = runProjectIo(
        QStringLiteral("Close Previous Project"), *projectService_,
        [](service::ProjectService& worker, std::error_code& ec) {
            if (worker.hasUnsavedChanges()) {
                return worker.discardWorkingStateAndClose(ec);
            }
            worker.closeProject(true);
            return true;
        },
        error, errorMessage, false, ConsoleDestinationChange::Retire, ProjectIoPurpose::General);
    if (!closed) {
        const QString message =
            !errorMessage.isEmpty()
                ? errorMessage
                : QStringLiteral("Project replacement was stopped. Temporary work is preserved. %1")
                      .arg(QString::fromStdString(error.message()));
        emit userFacingErrorRequested(QStringLiteral("Could Not Close Previous Project"), message);
        return false;
    }
    if (!temporaryPath.isEmpty()) {
        std::error_code cleanupError(0, std::system_category());
        QString cleanupMessage;
        runProjectIo(
            QStringLiteral("Clean Temporary Source Project"), *projectService_,
            [&](service::ProjectService&, std::error_code&) {
                cleanupTemporaryProject(temporaryPath, projectId, workRoot);
                return true;
            },
            cleanupError, cleanupMessage, false, ConsoleDestinationChange::None, ProjectIoPurpose::General);
    }
    temporaryProjectPath_.clear();
    return true;
}

} // namespace kestrivan::gui
