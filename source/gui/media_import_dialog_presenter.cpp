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
    dialog->setAttribute(Qt::WA_DeleteOnClose);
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

}  // namespace kestrivan::gui
