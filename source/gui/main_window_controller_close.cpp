// New Project, the unsaved-changes box, closing and the console log
// retirement that every close shares.

#include "gui/main_window_controller.h"

#include "gui/app_theme.h"
#include "gui/joined_event_loop_worker.h"
#include "gui/process_console_capture.h"
#include "project/project_domain/object_identifiers.h"
#include "project/project_service/project_service.h"

#include <QMessageBox>
#include <QPushButton>

namespace kestrivan::gui {

void MainWindowController::onNewProjectRequested()
{
    guardSlot("New Project", [this] {
        if (!confirmUnsavedChanges(QStringLiteral("starting a new project"), parentWidget(), false)) {
            emit logMessageRequested(QStringLiteral("New empty project canceled."));
            return;
        }
        clearProjectPresentation();
        emit projectSessionChanged(false);
        emit logMessageRequested(
            QStringLiteral("New empty project started. Add photos to create a temporary project."));
    });
}

bool MainWindowController::confirmUnsavedChanges(const QString& action, QWidget* parent, bool keepProjectOpen)
{
    if (projectIoBusy_) {
        return false;
    }
    if (projectService_ == nullptr || !projectService_->isOpen()) {
        return true;
    }
    if (!projectService_->hasUnsavedChanges()) {
        return keepProjectOpen ? true : closeCurrentProject();
    }
    QMessageBox box(parent);
    box.setObjectName(QStringLiteral("kestrivan.unsaved_changes.dialog"));
    box.setStyleSheet(dialogStyleSheet());
    box.setWindowTitle(QStringLiteral("Unsaved Project Changes"));
    box.setIcon(QMessageBox::Warning);
    box.setText(QStringLiteral("The current project has unsaved changes."));
    box.setInformativeText(QStringLiteral("Save the project before %1, discard the changes, or cancel.").arg(action));
    QPushButton* save = box.addButton(QStringLiteral("Save"), QMessageBox::AcceptRole);
    save->setObjectName(QStringLiteral("kestrivan.unsaved_changes.save"));
    QPushButton* discard = box.addButton(QStringLiteral("Don't Save"), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("kestrivan.unsaved_changes.discard"));
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("kestrivan.unsaved_changes.cancel"));
    box.setDefaultButton(save);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == save) {
        if (!saveProject()) {
            return false;
        }
        return keepProjectOpen ? true : closeCurrentProject();
    }
    if (box.clickedButton() == discard) {
        return keepProjectOpen ? true : discardUnsavedChanges();
    }
    return false;
}

bool MainWindowController::closeCurrentProject()
{
    return closeOpenProject(false);
}

bool MainWindowController::discardUnsavedChanges()
{
    return closeOpenProject(true);
}

bool MainWindowController::closeOpenProject(bool discardChanges)
{
    if (projectIoBusy_) {
        return false;
    }
    if (projectService_ == nullptr || !projectService_->isOpen()) {
        return true;
    }
    const QString temporaryPath = temporaryProjectPath_;
    const std::string projectId = domain::formatUuid(projectService_->root().projectUuid);
    if (!drainProjectCloseReaders() || !retireProjectConsoleDestination()) {
        return false;
    }
    if (discardChanges && projectService_->hasUnsavedChanges()) {
        std::error_code error(0, std::system_category());
        if (!projectService_->discardWorkingStateAndClose(error)) {
            attachProjectConsoleLog();
            emit logMessageRequested(QStringLiteral("Discarding unsaved project changes failed; project remains open "
                                                    "and temporary files are preserved. error=%1")
                                         .arg(QString::fromStdString(error.message())));
            return false;
        }
        emit logMessageRequested(QStringLiteral("Unsaved project changes discarded."));
    } else {
        projectService_->closeProject(true);
    }
    temporaryProjectPath_.clear();
    cleanupTemporaryProject(temporaryPath, projectId, {});
    // The project is closed whatever the roots say: report it closed, and
    // leave roots that cannot be applied yet pending for the next close.
    if (!applyPendingStorageRoots()) {
        emit logMessageRequested(
            QStringLiteral("Application paths stay pending; the project service is not idle after closing."));
    }
    emit projectSessionChanged(false);
    emit projectReadOnlyChanged(false);
    return true;
}

bool MainWindowController::retireProjectConsoleDestination()
{
    const bool wasBusy = projectIoBusy_;
    projectIoBusy_ = true;
    std::exception_ptr failure;
    try {
        std::function<void()> job = ProcessConsoleCapture::retireProjectDestination();
        if (!job) {
            projectIoBusy_ = wasBusy;
            return true;
        }
        if (consoleRetirementHook_) {
            consoleRetirementHook_();
        }
        failure = runJoinedEventLoopWorker([&job] { job(); });
    } catch (...) {
        failure = std::current_exception();
    }
    projectIoBusy_ = wasBusy;
    if (!failure) {
        return true;
    }
    attachProjectConsoleLog();
    const QString detail = describeException(failure);
    emit logMessageRequested(
        QStringLiteral("Console destination retirement failed; cleanup stopped; active sink restored; detail=%1")
            .arg(detail));
    emit userFacingErrorRequested(QStringLiteral("Could Not Retire Console Log"),
                                  QStringLiteral("Project cleanup was stopped because its console writer could not "
                                                 "be joined. The project remains open; see the Log for details."));
    return false;
}

} // namespace kestrivan::gui
