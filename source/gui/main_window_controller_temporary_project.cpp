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
    namespace fs = std::filesystem;
    if (projectService_ == nullptr || projectPath.isEmpty()) {
        return;
    }
    const fs::path base = root.empty() ? processingWorkRoot() : root;
    const fs::path shortcut(projectPath.toStdString());
    const fs::path folder = shortcut.parent_path();
    // The path comes from project state: only the exact layout this
    // controller creates for a temporary project, under the processing root,
    // is ever removed, so a wrong path cannot delete a user's project.
    const std::string folderName = folder.filename().generic_string();
    const bool owned = shortcut.filename() == "untitled.kvx" &&
                       (folderName.rfind("p_", 0) == 0 || folderName.rfind("project_", 0) == 0) &&
                       isPathWithinRoot(folder, base);
    if (!owned) {
        emit logMessageRequested(
            QStringLiteral("Temporary project cleanup skipped: path is not an owned temporary project. path=%1")
                .arg(projectPath));
        return;
    }
    // Each step runs whatever the one before did; a failure says what stays.
    std::error_code error;
    const fs::path files = folder / "untitled.files";
    fs::remove_all(files, error);
    if (error) {
        emit logMessageRequested(QStringLiteral("Temporary project files cleanup failed. path=%1 error=%2")
                                     .arg(QString::fromStdString(files.generic_string()),
                                          QString::fromStdString(error.message())));
    }
    error.clear();
    fs::remove(shortcut, error);
    if (error) {
        emit logMessageRequested(QStringLiteral("Temporary project shortcut cleanup failed. path=%1 error=%2")
                                     .arg(projectPath, QString::fromStdString(error.message())));
    }
    error.clear();
    fs::remove(folder, error);  // only when empty; anything left there stays
    if (!projectId.empty()) {
        const fs::path session = base / projectId;
        // Strictly below the root: an identifier such as "." or ".." must
        // not name the root or anything above it.
        const fs::path relative = fs::absolute(session).lexically_normal().lexically_relative(
            fs::absolute(base).lexically_normal());
        const bool below = !relative.empty() && relative != "." && *relative.begin() != "..";
        if (below) {
            error.clear();
            fs::remove_all(session, error);
            if (error) {
                emit logMessageRequested(
                    QStringLiteral("Temporary project working-session cleanup failed. path=%1 error=%2")
                        .arg(QString::fromStdString(session.generic_string()),
                             QString::fromStdString(error.message())));
            }
        }
    }
    emit logMessageRequested(QStringLiteral("Temporary project cleaned up. path=%1").arg(projectPath));
}

} // namespace kestrivan::gui
