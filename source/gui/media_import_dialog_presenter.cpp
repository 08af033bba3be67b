#include "gui/media_import_dialog_presenter.h"

#include "gui/log_panel.h"
#include "gui/main_window_controller.h"
#include "gui/processing_dialog.h"

#include <QWidget>

namespace kestrivan::gui {

namespace {

// The controller numbers its import substeps 0, 1, 2; anything unexpected
// is shown on the first row rather than dropped.
ProcessingSubstep dialogSubstep(int substep)
{
    switch (substep) {
        case 1:
            return ProcessingSubstep::CameraGroupConstruction;
        case 2:
            return ProcessingSubstep::FisheyeDetection;
        default:
            return ProcessingSubstep::FileDiscovery;
    }
}

// The task dialogs stay beside the window rather than over it: the user
// keeps working while they show progress, and they stay open afterwards
// until closed.
void makeModeless(ProcessingDialog* dialog)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::NonModal);
}

}  // namespace

MediaImportDialogPresenter::MediaImportDialogPresenter(QWidget* window, LogPanel* logPanel,
                                                       MainWindowController* controller)
    : QObject(window)
    , window_(window)
    , logPanel_(logPanel)
    , controller_(controller)
{
    connect(controller_, &MainWindowController::mediaImportTaskStarted, this,
            &MediaImportDialogPresenter::onMediaImportTaskStarted);
    connect(controller_, &MainWindowController::mediaImportSubstepStarted, this,
            &MediaImportDialogPresenter::onMediaImportSubstepStarted);
    connect(controller_, &MainWindowController::mediaImportSubstepProgress, this,
            &MediaImportDialogPresenter::onMediaImportSubstepProgress);
    connect(controller_, &MainWindowController::mediaImportSubstepCompleted, this,
            &MediaImportDialogPresenter::onMediaImportSubstepCompleted);
    connect(controller_, &MainWindowController::mediaImportTaskFinished, this,
            &MediaImportDialogPresenter::onMediaImportTaskFinished);
    connect(controller_, &MainWindowController::mediaImportTaskCanceled, this,
            &MediaImportDialogPresenter::onMediaImportTaskCanceled);
    connect(controller_, &MainWindowController::cameraCatalogCompletionStarted, this,
            &MediaImportDialogPresenter::onCameraCatalogCompletionStarted);
    connect(controller_, &MainWindowController::cameraCatalogCompletionFinished, this,
            &MediaImportDialogPresenter::onCameraCatalogCompletionFinished);
}

void MediaImportDialogPresenter::onMediaImportTaskStarted(const QString& taskName, bool showDialog)
{
    if (!showDialog) {
        return;
    }
    if (mediaImportDialog_ != nullptr) {
        mediaImportDialog_->failProcessing(QStringLiteral("Superseded media import task."));
        mediaImportDialog_->deleteLater();
    }
    auto* dialog = new ProcessingDialog({ProcessingStep::ImportMedia},
                                        logPanel_->plainText() + QLatin1Char('\n') + taskName, window_);
    makeModeless(dialog);
    mediaImportDialog_ = dialog;
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        // A newer import may already own the pointer.
        if (mediaImportDialog_ == dialog) {
            mediaImportDialog_ = nullptr;
        }
    });
    connect(dialog, &ProcessingDialog::taskLogMessage, logPanel_, &LogPanel::appendMessage);
    connect(controller_, &MainWindowController::logMessageRequested, dialog, &ProcessingDialog::appendMirroredTaskLog);
    connect(dialog, &ProcessingDialog::processingCanceled, controller_, &MainWindowController::cancelMediaImport);
    dialog->show();
}

void MediaImportDialogPresenter::onMediaImportSubstepStarted(int substep, const QString& message)
{
    if (mediaImportDialog_ != nullptr) {
        mediaImportDialog_->startSubstep(dialogSubstep(substep), message);
    }
}

void MediaImportDialogPresenter::onMediaImportSubstepProgress(int substep, int completed, int total,
                                                              const QString& message)
{
    if (mediaImportDialog_ != nullptr) {
        mediaImportDialog_->updateSubstepProgress(dialogSubstep(substep), completed, total, message);
    }
}

void MediaImportDialogPresenter::onMediaImportSubstepCompleted(int substep)
{
    if (mediaImportDialog_ != nullptr) {
        mediaImportDialog_->completeSubstep(dialogSubstep(substep), {});
    }
}

void MediaImportDialogPresenter::onMediaImportTaskFinished(bool success, const QString& message)
{
    if (mediaImportDialog_ == nullptr) {
        logPanel_->appendMessage(message);
    } else if (success) {
        mediaImportDialog_->completeExternalTask(message);
    } else {
        mediaImportDialog_->failProcessing(message);
    }
}

void MediaImportDialogPresenter::onMediaImportTaskCanceled(const QString& message)
{
    if (mediaImportDialog_ == nullptr) {
        logPanel_->appendMessage(message);
    } else {
        mediaImportDialog_->cancelExternalTask(message);
    }
}

void MediaImportDialogPresenter::onCameraCatalogCompletionStarted(const QString& taskName)
{
    if (mediaImportDialog_ != nullptr) {
        return;
    }
    if (catalogCompletionDialog_ != nullptr) {
        catalogCompletionDialog_->failProcessing(QStringLiteral("Superseded camera catalog task."));
        catalogCompletionDialog_->deleteLater();
    }
    auto* dialog = new ProcessingDialog(logPanel_->plainText() + QLatin1Char('\n') + taskName, window_);
    makeModeless(dialog);
    catalogCompletionDialog_ = dialog;
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        if (catalogCompletionDialog_ == dialog) {
            catalogCompletionDialog_ = nullptr;
        }
    });
    connect(dialog, &ProcessingDialog::taskLogMessage, logPanel_, &LogPanel::appendMessage);
    dialog->startExternalTask(taskName, false);
    dialog->show();
}

void MediaImportDialogPresenter::onCameraCatalogCompletionFinished(bool success, const QString& message)
{
    if (mediaImportDialog_ != nullptr) {
        return;
    }
    if (catalogCompletionDialog_ == nullptr) {
        logPanel_->appendMessage(message);
        return;
    }
    if (success) {
        catalogCompletionDialog_->completeExternalTask(message);
    } else {
        catalogCompletionDialog_->failProcessing(message);
    }
    catalogCompletionDialog_->deleteLater();
}

}  // namespace kestrivan::gui
