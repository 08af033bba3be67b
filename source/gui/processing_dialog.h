#pragma once

// The modal window in which the system runs a processing plan (one card per
// step, one row per substep) or a single long task, with the task log. It
// runs no work itself: workers report through queued calls of its slots, and
// a cancellation leaves it only as the processingCanceled signal, which the
// worker polls at its checkpoints.

#include "gui/processing_step.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>

class QFrame;
class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace kestrivan::gui {

class LogPanel;
class TooltipHelpButton;
class ViewerTaskGate;

struct ProcessingPlanOptions {
    bool videoFrameExtraction = false;
    bool peopleMasking = false;
    bool peopleModelDownload = false;
};

struct GpuMemoryUsage {
    QString gpuName;
    std::uint64_t peakUsageBytes = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t lowestFreeBytes = 0;
    bool hasLowestFreeBytes = false;
};

struct ProcessingResourceStatistics {
    std::uint64_t peakRamBytes = 0;  // 0: none recorded
    QList<GpuMemoryUsage> gpus;

    void merge(const ProcessingResourceStatistics& other);
};

// "59s", "1m 0s", "1h 1m 1s".
QString formatDuration(qint64 milliseconds);
// "1024 MB", "1.5 GB".
QString formatBytes(std::uint64_t bytes);

class ProcessingDialog : public QDialog {
    Q_OBJECT

public:
    struct SubstepRow {
        ProcessingSubstep substep = ProcessingSubstep::BasicMatching;
        int weight = 0;
        QWidget* row = nullptr;
        QLabel* stateLabel = nullptr;
        QLabel* titleLabel = nullptr;
        QProgressBar* progressBar = nullptr;
        QLabel* elapsedLabel = nullptr;
        QLabel* percentageLabel = nullptr;
        QLabel* remainingLabel = nullptr;
        TooltipHelpButton* infoButton = nullptr;
        QWidget* timingRow = nullptr;
        QWidget* progressRow = nullptr;
        QElapsedTimer clock;
        qint64 elapsedMs = 0;
        double progress = 0.0;
        bool indeterminate = false;
        int progressUpdates = 0;
        bool started = false;
        bool complete = false;
        bool failed = false;
        bool canceled = false;
        ProcessingResourceStatistics resources;
        bool dirty = true;
    };

    struct Stage {
        ProcessingStep step = ProcessingStep::AlignCameras;
        QFrame* card = nullptr;
        QWidget* header = nullptr;
        QToolButton* toggle = nullptr;
        QLabel* stateLabel = nullptr;
        QLabel* titleLabel = nullptr;
        QProgressBar* progressBar = nullptr;
        QLabel* elapsedLabel = nullptr;
        QLabel* percentageLabel = nullptr;
        QLabel* remainingLabel = nullptr;
        TooltipHelpButton* infoButton = nullptr;
        QWidget* timingRow = nullptr;
        QWidget* progressRow = nullptr;
        QWidget* body = nullptr;
        QVBoxLayout* bodyLayout = nullptr;
        QList<SubstepRow*> substeps;
        QElapsedTimer clock;
        qint64 elapsedMs = 0;
        int progressUpdates = 0;
        bool started = false;
        bool complete = false;
        bool failed = false;
        bool canceled = false;
        ProcessingResourceStatistics resources;
        bool dirty = true;
    };

    // Task mode: one external task at a time, no plan. `initialLog` is the
    // first text of the task log ("Processing task started." when empty).
    explicit ProcessingDialog(const QString& initialLog = QString(), QWidget* parent = nullptr);
    // Plan mode: the plan starts once an event loop runs (usually exec()).
    ProcessingDialog(const QList<ProcessingStep>& plan,
                     const QString& initialLog,
                     QWidget* parent,
                     ProcessingPlanOptions options = {});
    ~ProcessingDialog() override;

    QPlainTextEdit* taskLogView() const { return logText_; }
    QPlainTextEdit* logTextWidget() const { return logText_; }
    QString logText() const;
    QProgressBar* progressBar() const { return progressBar_; }
    bool isLogCollapsed() const;
    bool isPaused() const noexcept { return paused_; }
    int currentStepIndex() const noexcept { return currentStepIndex_; }
    QString failureMessage() const { return failureMessage_; }
    ProcessingSubstep activeSubstep() const noexcept { return activeSubstep_; }
    bool isActive() const noexcept { return active_; }
    bool isCancellable() const noexcept { return cancellable_; }
    const QList<Stage*>& stages() const noexcept { return stages_; }
    QString errorReportPath() const { return errorReportPath_; }

    // The name of the running work.
    QString currentTitle() const;
    int substepPlanOrdinal(ProcessingSubstep substep) const;

    // A captured console line delivered by `logPanel`; a dialog attached to
    // that very panel has it already.
    void mirrorCapturedMessage(const QObject* logPanel, const QString& line);
    void appendMirroredFrom(const QObject* origin, const QString& line) { mirrorCapturedMessage(origin, line); }

    // Mirrors the panel's lines into the task log (except this dialog's own)
    // and forwards the task log to the panel.
    void attachLogPanel(LogPanel* panel);

public slots:
    void appendTaskLog(const QString& message);
    void appendMirroredTaskLog(const QString& message);
    bool startExternalTask(const QString& taskName, bool cancellable = false);
    void updateExternalProgress(int completed, int total, const QString& message = QString());
    void setActivePlanStepCancellable(bool cancellable);
    void lockExternalCancellation(const QString& stageMessage);
    void disableExternalCancellation(const QString& stageMessage);
    void completeExternalTask(const QString& message = QString());
    void cancelExternalTask(const QString& message = QString());
    void startSubstep(kestrivan::gui::ProcessingSubstep substep, const QString& message = QString());
    void updateSubstepProgress(kestrivan::gui::ProcessingSubstep substep, int completed, int total,
                               const QString& message = QString());
    void completeSubstep(kestrivan::gui::ProcessingSubstep substep,
                         const kestrivan::gui::ProcessingResourceStatistics& resources = {});
    void togglePaused();
    void setLogCollapsed(bool collapsed);
    void completeActiveStep();
    void failProcessing(const QString& message);
    void reject() override;

signals:
    void processingStepStarted(kestrivan::gui::ProcessingStep step);
    void processingStepCompleted(kestrivan::gui::ProcessingStep step);
    void taskLogMessage(const QString& message);
    void processingCanceled();

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void cancelProcessing();
    void updateElapsedPresentation();
    void mirrorLogPanelMessage(const QString& formattedMessage, bool globalWritten, const QObject* origin,
                               bool captureHandled);

private:
    void buildBody(const QString& initialLog);
    void buildStageCards();
    void addSubstepRow(Stage* stage, ProcessingSubstep substep, int weight);
    void fitToScreen(bool keepWidth);
    void appendToLogView(const QString& line);

    Stage* findStage(ProcessingStep step) const;
    Stage* findStageOfSubstep(ProcessingSubstep substep) const;
    SubstepRow* findSubstepRow(ProcessingSubstep substep) const;
    std::optional<int> planOrdinal(ProcessingSubstep substep) const;

    void markDirty(Stage* stage, SubstepRow* row);
    void refreshPresentation(bool all);
    void presentSubstepRow(SubstepRow& row);
    void presentStage(Stage& stage);
    void updateStepCounter();
    void sampleResidentMemory();

    void beginPlan();
    void startCurrentStep();
    void finishProcessing();
    bool ensureViewerResourcesReleased();
    void enterTerminalState(const QString& title, const QString& detail, bool succeeded, bool canceled);
    void dismissCancelConfirmation();
    // Runs a slot body; an exception is turned into a failure of the run
    // instead of crossing the Qt slot boundary.
    template <typename Body>
    void guardSlot(const char* slot, Body&& body);

    QList<ProcessingStep> plan_;
    ProcessingPlanOptions planOptions_;
    QList<Stage*> stages_;
    int currentStepIndex_ = -1;
    ProcessingSubstep activeSubstep_ = ProcessingSubstep::BasicMatching;
    bool hasActiveSubstep_ = false;
    QElapsedTimer processingClock_;
    bool active_ = false;
    bool cancellable_ = false;
    bool cancelRequested_ = false;
    bool cancelConfirmationOpen_ = false;
    bool paused_ = false;
    bool shownOnce_ = false;
    bool logScrolledOnce_ = false;
    std::uint64_t taskGeneration_ = 0;
    int resultCode_ = 0;
    bool terminalCanceled_ = false;
    bool failing_ = false;
    QString failureMessage_;
    QString taskName_;
    QString errorReportPath_;
    QPointer<LogPanel> logPanel_;
    QPointer<ViewerTaskGate> viewerGate_;
    QPointer<QMessageBox> cancelConfirmation_;
    bool acquiringViewerResources_ = false;
    bool startDeferred_ = false;
    QMetaObject::Connection panelToDialog_;
    QMetaObject::Connection dialogToPanel_;

    QLabel* titleLabel_ = nullptr;
    QLabel* currentStageLabel_ = nullptr;
    QWidget* stageList_ = nullptr;
    QVBoxLayout* stageListLayout_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* openErrorReportFolderButton_ = nullptr;
    QToolButton* logToggle_ = nullptr;
    QPlainTextEdit* logText_ = nullptr;
    QTimer* elapsedTicker_ = nullptr;
    QTimer* presentationTimer_ = nullptr;
};

} // namespace kestrivan::gui

Q_DECLARE_METATYPE(kestrivan::gui::ProcessingResourceStatistics)
