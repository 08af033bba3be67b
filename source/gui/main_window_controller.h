#pragma once

#include <QObject>
#include <QString>

#include <system_error>

class QWidget;

namespace kestrivan::service {
class ProjectService;
}

namespace kestrivan::gui {

// Stands between the main window and the project service: turns the window's
// project requests into project operations and reports what happens through
// its signals (log lines, error boxes the window shows).
class MainWindowController : public QObject {
    Q_OBJECT

public:
    // The service is borrowed and may be null; every project flow then
    // refuses. Dialogs of the controller are parented to `parent` when it is
    // a widget.
    MainWindowController(service::ProjectService* projectService, QObject* parent);
    ~MainWindowController() override;

    // Opens the project file at `path`. Reports every refusal and failure
    // itself; true only when the project is open afterwards.
    bool openProjectAtPath(const QString& path);

    // Logs a refused project open and asks the window to show the error.
    // `userMessage` replaces the generated explanation when not empty.
    void reportProjectOpenFailure(const QString& projectPath, const QString& operation,
                                  const std::error_code& error, const QString& userMessage);

signals:
    void logMessageRequested(const QString& message);
    void userFacingErrorRequested(const QString& title, const QString& message);

private:
    service::ProjectService* projectService_ = nullptr;
};

} // namespace kestrivan::gui
