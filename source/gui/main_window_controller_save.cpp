// Save and Save As. A temporary project becomes permanent only through
// Save As, which then continues with the saved copy.

#include "gui/main_window_controller.h"

#include "gui/app_file_dialog.h"
#include "gui/app_theme.h"
#include "gui/gui_app_state.h"
#include "gui/project_dialog_folder.h"
#include "project/project_service/project_service.h"

#include <QDir>
#include <QFileInfo>
#include <QAbstractButton>
#include <QMessageBox>

namespace kestrivan::gui {

bool MainWindowController::saveProject()
{
    if (projectIoBusy_) {
        return false;
    }
    if (projectService_ == nullptr || !projectService_->isOpen()) {
        emit logMessageRequested(QStringLiteral("Save Project requested but no project is open."));
        return false;
    }
    if (projectService_->accessMode() == service::kAccessReadOnly) {
        // Leaving read-only mode is not offered in this window yet.
        emit logMessageRequested(
            QStringLiteral("Save blocked. access_mode=read_only reason=parallel_writer_active fallback=save_as"));
        return false;
    }
    const QString path = QString::fromStdString(projectService_->kvxPath().generic_string());
    if (!temporaryProjectPath_.isEmpty() && temporaryProjectPath_ == path) {
        emit logMessageRequested(
            QStringLiteral("Save Project requested for a temporary project; choose a permanent location."));
        onSaveProjectAsRequested();
        return projectService_->isOpen() && !projectService_->hasUnsavedChanges() && temporaryProjectPath_.isEmpty();
    }
    std::error_code error(0, std::system_category());
    QString errorMessage;
    if (runProjectIo(
            QStringLiteral("Save Project"), *projectService_,
            [](service::ProjectService& worker, std::error_code& ec) { return worker.saveProject(ec); }, error,
            errorMessage, false, ConsoleDestinationChange::None, ProjectIoPurpose::General)) {
        emit logMessageRequested(QStringLiteral("Project saved. path=%1").arg(path));
        rememberProjectDialogDirectory(path);
        emit projectPathUsed(path);
        return true;
    }
    emit logMessageRequested(
        QStringLiteral("Failed to save project. error=%1").arg(QString::fromStdString(error.message())));
    emit userFacingErrorRequested(
        QStringLiteral("Could Not Save Project"),
        !errorMessage.isEmpty() ? errorMessage
                                : QStringLiteral("Saving was stopped. %1\nSee the Log for details; previous saved "
                                                 "data is preserved.")
                                      .arg(QString::fromStdString(error.message())));
    return false;
}

void MainWindowController::onSaveProjectRequested()
{
    guardSlot("Save Project", [this] { saveProject(); });
}

void MainWindowController::onSaveProjectAsRequested()
{
    guardSlot("Save Project As", [this] {
        if (projectService_ == nullptr || !projectService_->isOpen()) {
            emit logMessageRequested(QStringLiteral("Save As requested but no project is open."));
            return;
        }
        const std::filesystem::path sourcePath = projectService_->kvxPath();
        const domain::RootManifest sourceRoot = projectService_->root();
        AppFileDialog dialog(parentWidget(), QStringLiteral("Save Project As"), projectDialogStartDirectory(),
                             QStringLiteral("Kestrivan 3DGS Project (*.kvx)"));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        // The replace question is asked below for the completed name.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(QStringLiteral("kvx"));
        QString selected;
        bool overwrite = false;
        // The replace question comes after the file dialog has closed (it is
        // shown again after a No), so the box belongs to the window.
        while (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            const QString candidate = withProjectFileSuffix(dialog.selectedFiles().front());
            const QFileInfo info(candidate);
            overwrite = info.exists() && !info.isDir();
            if (overwrite) {
                QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm Save As"),
                                QStringLiteral("%1 already exists.\nDo you want to replace it?")
                                    .arg(QDir::toNativeSeparators(candidate)),
                                QMessageBox::Yes | QMessageBox::No, parentWidget());
                box.setObjectName(QStringLiteral("kestrivan.project_save_as.overwrite_dialog"));
                box.setStyleSheet(dialogStyleSheet());
                box.button(QMessageBox::Yes)->setObjectName(QStringLiteral("kestrivan.project_save_as.overwrite_yes"));
                box.button(QMessageBox::No)->setObjectName(QStringLiteral("kestrivan.project_save_as.overwrite_no"));
                box.setEscapeButton(QMessageBox::No);
                if (box.exec() != QMessageBox::Yes) {
                    continue;
                }
            }
            selected = candidate;
            break;
        }
        if (selected.isEmpty()) {
            emit logMessageRequested(QStringLiteral("Save As canceled."));
            return;
        }
        // A state that changed while the user was choosing is not written.
        if (projectIoBusy_ || !projectService_->isOpen() || projectService_->kvxPath() != sourcePath ||
            !(projectService_->root() == sourceRoot)) {
            emit logMessageRequested(
                QStringLiteral("Save As canceled. reason=source_changed_during_selection destination=%1")
                    .arg(selected));
            return;
        }
        saveProjectAsToPath(selected, overwrite);
    });
}

bool MainWindowController::saveProjectAsToPath(const QString& path, bool replaceExisting)
{
    if (projectIoBusy_) {
        return false;
    }
    if (projectService_ == nullptr || !projectService_->isOpen()) {
        emit logMessageRequested(QStringLiteral("Save As requested but no project is open."));
        return false;
    }
    const QString target = withProjectFileSuffix(path);
    const QString ownCanonical =
        QFileInfo(QString::fromStdString(projectService_->kvxPath().string())).canonicalFilePath();
    if (replaceExisting && !ownCanonical.isEmpty() && ownCanonical == QFileInfo(target).canonicalFilePath()) {
        return saveProject();
    }
    std::error_code error(0, std::system_category());
    QString errorMessage;
    const std::filesystem::path targetPath(target.toStdString());
    const std::string name = QFileInfo(target).completeBaseName().toStdString();
    if (!runProjectIo(
            QStringLiteral("Save Project As"), *projectService_,
            [&](service::ProjectService& worker, std::error_code& ec) {
                return worker.saveProjectAs(targetPath, name, ec, replaceExisting);
            },
            error, errorMessage, false, ConsoleDestinationChange::None, ProjectIoPurpose::General)) {
        emit logMessageRequested(QStringLiteral("Failed to save project as. path=%1 error=%2")
                                     .arg(target, QString::fromStdString(error.message())));
        emit userFacingErrorRequested(
            QStringLiteral("Could Not Save Project As"),
            !errorMessage.isEmpty() ? errorMessage
                                    : QStringLiteral("Saving was stopped. Destination: %1\n%2\nThe source project "
                                                     "remains open.")
                                          .arg(target, QString::fromStdString(error.message())));
        return false;
    }
    std::unique_ptr<service::ProjectService> candidate = makeCandidateService(false);
    PreparedProjectPresentation presentation;
    error = std::error_code(0, std::system_category());
    if (!runProjectIo(
            QStringLiteral("Open Saved Copy"), *candidate,
            [&](service::ProjectService& worker, std::error_code& ec) {
                return worker.openProject(targetPath, false, ec) &&
                       prepareProjectPresentation(*this, worker, presentation, ec);
            },
            error, errorMessage, false, ConsoleDestinationChange::None, ProjectIoPurpose::General)) {
        reportProjectOpenFailure(target, QStringLiteral("open_saved_copy"), error, errorMessage);
        return false;
    }
    if (!closeSourceForReplacement()) {
        return false;
    }
    projectService_->swap(*candidate);
    attachProjectConsoleLog();
    publishPreparedPresentation(presentation);
    emit projectSessionChanged(true);
    emit projectReadOnlyChanged(projectService_->accessMode() == service::kAccessReadOnly);
    rememberProjectDialogDirectory(target);
    emit logMessageRequested(QStringLiteral("Project saved as. path=%1").arg(target));
    emit projectPathUsed(target);
    return true;
}

} // namespace kestrivan::gui
