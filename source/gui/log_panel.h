#pragma once

#include <QString>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace kestrivan::gui {

// The collapsible log view docked in the main window. Interface messages are
// stamped with the local time; captured console lines arrive already
// stamped. Every line is shown in the user-facing wording, lines mentioning
// Ceres are dropped, and each shown line is announced with messageAppended
// so that its receivers can store it.
class LogPanel : public QWidget {
    Q_OBJECT

public:
    explicit LogPanel(QWidget* parent = nullptr);

    // The whole text of the view, lines separated by line feeds.
    QString plainText() const;
    QPlainTextEdit* textView() const { return textView_; }
    bool isCollapsed() const { return collapsed_; }

    // Writes the view's text to `path` (replacing the file only when the
    // whole text was written). The outcome is reported as a log line; false
    // on failure or for an empty path.
    bool saveLog(const QString& path);

public slots:
    void appendMessage(const QString& message);
    // `origin` is the object that produced the message (for example a
    // processing dialog forwarding its task log), so it can skip its own
    // lines when it mirrors the panel.
    void appendTaskMessage(const QString& message, const QObject* origin);
    // A console line stamped and already stored by the console capture.
    void appendCapturedMessage(const QString& formattedMessage, bool globalWritten);
    void setCollapsed(bool collapsed);

signals:
    // A line was shown, exactly as shown. `globalWritten`: it is already in
    // the global log. `captureHandled`: the console capture has stored it in
    // every log file.
    void messageAppended(const QString& formattedMessage, bool globalWritten = false,
                         const QObject* origin = nullptr, bool captureHandled = false);
    void collapsedChanged(bool collapsed);

private:
    void appendFormatted(const QString& line, bool globalWritten, const QObject* origin, bool captureHandled);
    void runSaveFlow();

    QToolButton* toggleButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPlainTextEdit* textView_ = nullptr;
    bool collapsed_ = false;
};

} // namespace kestrivan::gui
