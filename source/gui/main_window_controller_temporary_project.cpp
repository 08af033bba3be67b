// The "Untitled" project that holds media imported before any project was
// created or opened, and the removal of its folder once it is left.

#include "gui/main_window_controller.h"

#include "gui/joined_event_loop_worker.h"
#include "gui/storage_roots.h"
#include "project/project_service/project_service.h"

#include <QCoreApplication>
#include <QDateTime>

#include <atomic>

namespace kestrivan::gui {

namespace {

std::atomic<unsigned long long> temporaryProjectCounter{0};

} // namespace

bool MainWindowController::ensureTemporaryProjectForImport()
{
    if (projectIoBusy_ || projectService_ == nullptr) {
        return false;
    }
    if (projectService_->isOpen()) {
        return true;
    }
    if (!applyPendingStorageRoots()) {
        return false;
    }
    const std::filesystem::path root = processingWorkRoot();
    const QString folder = QStringLiteral("p_%1_%2_%3")
                               .arg(QCoreApplication::applicationPid())
                               .arg(QDateTime::currentMSecsSinceEpoch())
                               .arg(temporaryProjectCounter.fetch_add(1));
    const std::filesystem::path projectFile = root / folder.toStdString() / "untitled.kvx";
    const QString shown = QString::fromStdString(projectFile.generic_string());
    // Creating a project writes and syncs several files: done on a worker
    // so the interface keeps painting, with the service marked busy so the
    // slots the local event loop runs meanwhile keep away from it.
    std::error_code error;
    bool folderCreated = false;
    bool created = false;
    projectIoBusy_ = true;
    const std::exception_ptr failure = runJoinedEventLoopWorker([&] {
        std::filesystem::create_directories(projectFile.parent_path(), error);
        if (error) {
            return;
        }
        folderCreated = true;
        created = projectService_->createProject(projectFile, "Untitled", error);
    });
    projectIoBusy_ = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!folderCreated) {
        emit logMessageRequested(QStringLiteral("Failed to create temporary project directory. path=%1 error=%2")
                                     .arg(shown, QString::fromStdString(error.message())));
        return false;
    }
    if (!created) {
        emit logMessageRequested(QStringLiteral("Failed to create temporary project. path=%1 error=%2")
                                     .arg(shown, QString::fromStdString(error.message())));
        return false;
    }
    attachProjectConsoleLog();
    clearProjectPresentation();
    emit projectSessionChanged(false);
    temporaryProjectPath_ = QString::fromStdString(projectService_->kvxPath().generic_string());
    emit logMessageRequested(QStringLiteral("Temporary project created for imported photos. path=%1 "
                                            "processing_log=%2. Use Save As to choose a permanent location.")
                                 .arg(shown, QString::fromStdString(
                                                 projectService_->processingLogPath().generic_string())));
    return refreshProjectMediaFromService();
}

void MainWindowController::cleanupTemporaryProject(const QString& projectPath, const std::string& projectId,
                                                   const std::filesystem::path& root)
{
    if (projectPath.isEmpty()) {
        return;
    }
    const std::filesystem::path base = root.empty() ? processingWorkRoot() : root;
    const std::filesystem::path folder = std::filesystem::path(projectPath.toStdString()).parent_path();
    // Only a folder strictly under the processing root is ever removed: the
    // path comes from project state, and a wrong one must not delete more.
    if (!isPathWithinRoot(folder, base) ||
        std::filesystem::absolute(folder).lexically_normal() == std::filesystem::absolute(base).lexically_normal()) {
        emit logMessageRequested(QStringLiteral("WARNING Temporary project cleanup skipped. path=%1 project_id=%2 "
                                                "reason=outside_processing_root")
                                     .arg(projectPath, QString::fromStdString(projectId)));
        return;
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (error) {
        emit logMessageRequested(QStringLiteral("WARNING Temporary project cleanup failed. path=%1 project_id=%2 "
                                                "error=%3")
                                     .arg(projectPath, QString::fromStdString(projectId),
                                          QString::fromStdString(error.message())));
        return;
    }
    emit logMessageRequested(QStringLiteral("Temporary project removed. path=%1 project_id=%2")
                                 .arg(projectPath, QString::fromStdString(projectId)));
}

} // namespace kestrivan::gui
