#pragma once

// The progress dialog of a photo/video import: opened when the controller
// starts an import that shows one, fed by the controller's import signals,
// and its Cancel turned into the controller's cancellation. Non-modal and
// deleted when the user closes it; a task that ends after that reports in
// the log panel instead. The controller's camera catalogue completion gets
// a dialog of its own, except during an import, whose dialog covers it.

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace kestrivan::gui {

class LogPanel;
class MainWindowController;
class ProcessingDialog;

class MediaImportDialogPresenter : public QObject {
    Q_OBJECT

public:
    // Connects itself to the controller's import signals; lives as a child
    // of `window`, which parents the dialogs.
    MediaImportDialogPresenter(QWidget* window, LogPanel* logPanel, MainWindowController* controller);

    ProcessingDialog* mediaImportDialog() const { return mediaImportDialog_; }
    ProcessingDialog* catalogCompletionDialog() const { return catalogCompletionDialog_; }

public slots:
    void onMediaImportTaskStarted(const QString& taskName, bool showDialog);
    void onMediaImportSubstepStarted(int substep, const QString& message);
    void onMediaImportSubstepProgress(int substep, int completed, int total, const QString& message);
    void onMediaImportSubstepCompleted(int substep);
    void onMediaImportTaskFinished(bool success, const QString& message);
    void onMediaImportTaskCanceled(const QString& message);
    void onCameraCatalogCompletionStarted(const QString& taskName);
    void onCameraCatalogCompletionFinished(bool success, const QString& message);

private:
    QWidget* window_ = nullptr;
    LogPanel* logPanel_ = nullptr;
    MainWindowController* controller_ = nullptr;
    ProcessingDialog* mediaImportDialog_ = nullptr;
    ProcessingDialog* catalogCompletionDialog_ = nullptr;
};

}  // namespace kestrivan::gui
