#include "gui/main_window_controller.h"

#include "project/project_service/project_service.h"

#include <QFileInfo>

namespace kestrivan::gui {

MainWindowController::MainWindowController(service::ProjectService* projectService, QObject* parent)
    : QObject(parent)
    , projectService_(projectService)
{
}

MainWindowController::~MainWindowController() = default;

bool MainWindowController::openProjectAtPath(const QString& path)
{
    if (projectService_ == nullptr) {
        emit logMessageRequested(QStringLiteral("Cannot open project: project service unavailable."));
        return false;
    }
    // This build's project service offers no open operation, so no project
    // can be open here yet (nothing to compare with, no unsaved changes to
    // ask about): the request fails, and says so instead of pretending.
    const QString absolutePath = QFileInfo(path).absoluteFilePath();
    reportProjectOpenFailure(
        path, QStringLiteral("open_project"), std::make_error_code(std::errc::function_not_supported),
        QStringLiteral("Kestrivan could not open this project:\n%1\n\n"
                       "Opening saved projects is not available in this build.\n\n"
                       "Project opening did not complete.")
            .arg(absolutePath));
    return false;
}

void MainWindowController::reportProjectOpenFailure(const QString& projectPath, const QString& operation,
                                                    const std::error_code& error, const QString& userMessage)
{
    const QString absolutePath = QFileInfo(projectPath).absoluteFilePath();
    const QString systemDetail = error.value() != 0
                                     ? QString::fromStdString(error.message())
                                     : QStringLiteral("The project service returned no system error detail.");
    const bool lockContention = error.value() != 0 &&
                                (error == std::errc::resource_unavailable_try_again ||
                                 error == std::errc::device_or_resource_busy);
    const QString explanation =
        lockContention
            ? QStringLiteral("Another Kestrivan process currently has this project open. Close that process and "
                             "try again. If no other window is visible, check for a still-running Kestrivan "
                             "process before retrying.")
            : QStringLiteral("The project files may be missing, damaged, or inaccessible. Check the path and file "
                             "permissions, then try again.");
    emit logMessageRequested(QStringLiteral("Project open failed. path=%1 operation=%2 error_code=%3 "
                                            "error_category=%4 error=%5 likely_lock_contention=%6")
                                 .arg(absolutePath, operation, QString::number(error.value()),
                                      QString::fromLatin1(error.category().name()), systemDetail,
                                      lockContention ? QStringLiteral("true") : QStringLiteral("false")));
    const QString userText =
        !userMessage.isEmpty()
            ? userMessage
            : QStringLiteral("Kestrivan could not open this project:\n%1\n\n%2\n\nSystem detail: %3\n\n"
                             "Project opening did not complete.")
                  .arg(absolutePath, explanation, systemDetail);
    emit userFacingErrorRequested(QStringLiteral("Project Open Failed"), userText);
}

} // namespace kestrivan::gui
