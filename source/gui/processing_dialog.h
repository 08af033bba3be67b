#pragma once

#include <QDialog>
#include <QMetaObject>
#include <QPointer>
#include <QString>

class QPlainTextEdit;

namespace kestrivan::gui {

class LogPanel;

// The modal processing dialog with its task log. Lines reach the task log
// from the dialog's own task (appendTaskLog, forwarded to an attached log
// panel), from the attached log panel (mirrored), and from the console
// delivery (mirrorCapturedMessage).
class ProcessingDialog : public QDialog {
    Q_OBJECT

public:
    // `initialLog` is the first text of the task log ("Processing task
    // started." when empty).
    explicit ProcessingDialog(const QString& initialLog = QString(), QWidget* parent = nullptr);

    // The task log view; lives as long as the dialog.
    QPlainTextEdit* taskLogView() const { return taskLogView_; }

    // A captured console line delivered by `logPanel`. A dialog attached to
    // that very panel already receives it through the panel's
    // messageAppended, so it is shown only by dialogs that are not.
    void mirrorCapturedMessage(const QObject* logPanel, const QString& line);

    // Mirrors the panel's lines into the task log (except those this dialog
    // produced) and forwards the task log to the panel. Replaces any earlier
    // attachment.
    void attachLogPanel(LogPanel* panel);

public slots:
    // Appends a line produced elsewhere to the task log; it is not forwarded.
    void appendMirroredTaskLog(const QString& line);
    // Appends a line of the dialog's own task and emits it as taskLogMessage.
    void appendTaskLog(const QString& line);

signals:
    void taskLogMessage(const QString& message);

private slots:
    void mirrorLogPanelMessage(const QString& formattedMessage, bool globalWritten, const QObject* origin,
                               bool captureHandled);

private:
    void appendToTaskLogView(const QString& line);

    QPlainTextEdit* taskLogView_ = nullptr;
    QPointer<LogPanel> attachedLogPanel_;
    QMetaObject::Connection panelToDialog_;
    QMetaObject::Connection dialogToPanel_;
};

} // namespace kestrivan::gui
