#pragma once

#include "gui/global_log.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

class QCloseEvent;
class QThread;

namespace kestrivan::service {
class ProjectService;
}

namespace kestrivan::gui {

class LogPanel;
class MainWindowController;

// The application's main window: top bar, workspace and the log panel, with
// the controller that runs project requests. Every line the log panel shows
// is also stored in the global log unless someone already stored it.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Builds the whole window (it is not shown). The project service is
    // borrowed and may be null.
    MainWindow(QWidget* parent, service::ProjectService* projectService);
    // Waits, without a time limit, for every worker thread the window
    // tracks; no thread started by the window outlives it.
    ~MainWindow() override;

    MainWindowController* controller() const { return controller_; }
    LogPanel* logPanel() const { return logPanel_; }

    // Makes the window the parent of `worker`, tracks it until it finishes
    // (then it is deleted) and starts it.
    void trackGaussianSplatIoWorker(QThread* worker);

public slots:
    // Stores a line the log panel has shown. `captureHandled` lines are
    // already stored by the console capture; `globalWritten` ones are already
    // in the global log. The first failed global log write is reported once.
    void onLogMessageAppended(const QString& formattedMessage, bool globalWritten = false,
                              const QObject* origin = nullptr, bool captureHandled = false);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildTopChrome();
    void buildMainLayout();
    void showUserFacingError(const QString& title, const QString& message);

    service::ProjectService* projectService_ = nullptr;
    MainWindowController* controller_ = nullptr;
    LogPanel* logPanel_ = nullptr;
    GlobalLogWriter globalLogWriter_;
    bool globalLogFailureReported_ = false;
    QList<QPointer<QThread>> gaussianSplatIoWorkers_;
};

} // namespace kestrivan::gui
