// Creating, opening and locking projects.

#include "project/project_service/project_service.h"
#include "project/project_service/project_service_internal.h"

#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_io_failure.h"
#include "project/project_fs/project_writer_lock.h"
#include "project/project_store/project_creation.h"
#include "project/project_store/orphaned_leftovers.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"
#include "project/project_store/session_markers.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::service {
namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One key=value line on standard error for failures that happen before a
// project's log can be written: the first field (reason) unquoted, the rest
// quoted like event values.
void writeStderrLine(std::string_view event, std::string_view reason, const Fields& fields,
                     const char* unquotedKey = nullptr)
{
    std::string line(event);
    line += " reason=";
    line += reason;
    for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        line += (unquotedKey != nullptr && key == unquotedKey) ? value : store::quoteEventValue(value);
    }
    line += '\n';
    std::cerr << line << std::flush;
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// A session id that names no marker of the project yet: ids have only 16
// bits, and reusing one would overwrite an earlier session's marker and
// recovery state.
std::string drawFreeSessionId(const std::filesystem::path& filesDir)
{
    std::string id = store::randomHexId();
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(store::sessionMarkerPath(filesDir, id), ec))) {
            break;
        }
        id = store::randomHexId();
    }
    return id;
}

} // namespace

void ProjectService::removeOrphanedLeftovers()
{
    const auto start = Clock::now();
    const store::LeftoverCleanup cleanup = store::removeOrphanedLeftovers(files_dir_);
    for (const auto& [path, error] : cleanup.failures) {
        logEvent("warn", "service.open_project.leftover_remove_fail",
                 {{"path", store::formatEventPathField(path)}, {"error", error.message()}});
    }
    if (cleanup.removedFiles + cleanup.removedFolders + cleanup.keptFolders + cleanup.keptReferenced == 0) {
        return;
    }
    logEvent("info", "service.open_project.leftovers_removed",
             {{"files_dir", store::formatEventPathField(files_dir_)},
              {"removed_files", std::to_string(cleanup.removedFiles)},
              {"removed_folders", std::to_string(cleanup.removedFolders)},
              {"removed_bytes", std::to_string(cleanup.removedBytes)},
              {"kept_recoverable_folders", std::to_string(cleanup.keptFolders)},
              {"kept_referenced", std::to_string(cleanup.keptReferenced)},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
}

bool ProjectService::lockProject(std::error_code& ec)
{
    const auto start = Clock::now();
    ec.clear();
    project_lock_ = store::acquireProjectLock(files_dir_, ec);
    if (project_lock_) {
        return true;
    }
    if (!ec) {
        ec = std::make_error_code(std::errc::io_error);
    }
    const bool held = ec == std::errc::resource_unavailable_try_again || ec == std::errc::device_or_resource_busy;
    writeStderrLine("service.lock_session.fail", held ? "project_lock_held" : "project_lock_unavailable",
                    {{"files_dir", store::formatEventPathField(files_dir_)},
                     {"lock_path", store::formatEventPathField(store::projectLockPath(files_dir_))},
                     {"error_code", std::to_string(ec.value())},
                     {"error_category", ec.category().name()},
                     {"error", ec.message()},
                     {"elapsed_seconds", formatElapsedSeconds(start)}},
                    "error_code");
    return false;
}

bool ProjectService::lockSession(std::error_code& ec)
{
    const auto start = Clock::now();
    if (!project_lock_) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }
    event_log_files_dir_ = files_dir_;
    logEvent("info", "service.lock_session.start",
             {{"kvx_path", store::formatEventPathField(kvx_path_)},
              {"files_dir", store::formatEventPathField(files_dir_)},
              {"current_generation", std::to_string(root_.generation)}});
    logEvent("info", "service.lock.acquired", {{"files_dir", store::formatEventPathField(files_dir_)}});
    if (!root_store_) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return false;
    }
    recovery_store_root_ = std::make_unique<std::filesystem::path>(files_dir_);
    session_id_ = drawFreeSessionId(files_dir_);
    const auto marker = store::makeActiveSessionMarker(session_id_, utcNowIso8601(), root_.generation);
    if (!store::writeSessionMarker(files_dir_, marker, ec)) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        logEvent("error", "service.lock_session.fail",
                 {{"reason", "write_session_marker"},
                  {"session_id", session_id_},
                  {"elapsed_seconds", formatElapsedSeconds(start)},
                  {"error", ec.message()}});
        return false;
    }
    std::error_code ignored;
    root_store_->ensureSavedRootsDir(ignored);
    std::error_code offerError;
    recovery_offer_ = store::findRecoveryOffer(*recovery_store_root_, root_, offerError);
    dirty_ = false;
    createWorkingSession();
    access_mode_ = kAccessReadWrite;
    logEvent("info", "service.lock_session.success",
             {{"session_id", session_id_},
              {"has_recovery_offer", boolText(recovery_offer_.found)},
              {"latest_recovery_root", recovery_offer_.latestRecoveryRoot},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return true;
}

bool ProjectService::lockProjectAndSession(std::error_code& ec)
{
    return lockProject(ec) && lockSession(ec);
}

bool ProjectService::initializeReadOnlySession(std::error_code& ec)
{
    if (processing_temp_root_.empty()) {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return false;
    }
    session_id_ = "readonly_" + makeDoubleHexId();
    recovery_store_root_ = std::make_unique<std::filesystem::path>(event_log_files_dir_);
    opened_root_xml_ = format::RootManifestFormat::toXml(root_);
    recovery_offer_ = store::RecoveryOffer{};
    dirty_ = false;
    has_recovery_session_ = false;
    recovered_session_id_.clear();
    access_mode_ = kAccessReadOnly;
    createWorkingSession();
    if (working_session_) {
        logEvent("info", "service.open_project.read_only",
                 {{"kvx_path", store::formatEventPathField(kvx_path_)},
                  {"files_dir", store::formatEventPathField(files_dir_)},
                  {"external_state_dir", store::formatEventPathField(event_log_files_dir_)},
                  {"generation", std::to_string(root_.generation)},
                  {"source_write_policy", "forbidden"},
                  {"processing_policy", "external_working_session"}});
        ec.clear();
        return true;
    }
    recovery_store_root_.reset();
    session_id_.clear();
    opened_root_xml_.clear();
    access_mode_ = kAccessClosed;
    ec = std::make_error_code(std::errc::io_error);
    return false;
}

bool ProjectService::openProjectSteps(const std::filesystem::path& kvxPath, bool explicitReadOnly, std::error_code& ec)
{
    const auto start = Clock::now();
    ec.clear();
    if (access_mode_ != kAccessClosed) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);
        logEvent("error", "service.open_project.fail",
                 {{"reason", "already_open"},
                  {"kvx_path", store::formatEventPathField(kvxPath)},
                  {"elapsed_seconds", formatElapsedSeconds(start)},
                  {"error", ec.message()}});
        return false;
    }
    skipped_saved_roots_.clear();
    if (explicitReadOnly) {
        if (processing_temp_root_.empty()) {
            ec = std::make_error_code(std::errc::operation_not_supported);
            return false;
        }
        reportProgress("Resolve read-only saved project location");
    } else {
        reportProgress("Resolve project location and acquire writer lock");
    }

    const auto shortcut = store::readProjectShortcut(kvxPath, ec);
    if (!shortcut) {
        // The reader leaves the code clear for a missing shortcut; the open
        // still failed, so the caller must see why.
        if (!ec) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        writeStderrLine("service.open_project.fail", "resolve_existing",
                        {{"kvx_path", store::formatEventPathField(kvxPath)},
                         {"elapsed_seconds", formatElapsedSeconds(start)},
                         {"error", ec.message()}});
        return false;
    }

    // Service folders inside the project would make a read-only open write
    // into the project it promises not to touch.
    const auto serviceFolderInside = [&]() -> bool {
        for (const auto* folder : {&processing_temp_root_, &recovery_registry_root_, &cache_root_}) {
            if (folder->empty()) {
                continue;
            }
            try {
                if (isPathWithin(*folder, shortcut->filesDir)) {
                    ec = std::make_error_code(std::errc::invalid_argument);
                    return true;
                }
            } catch (const std::filesystem::filesystem_error& error) {
                ec = error.code() ? error.code() : std::make_error_code(std::errc::invalid_argument);
                return true;
            }
        }
        return false;
    };
    if (explicitReadOnly && serviceFolderInside()) {
        return false;
    }

    kvx_path_ = store::absoluteLexicallyNormal(shortcut->shortcutPath);
    files_dir_ = store::absoluteLexicallyNormal(shortcut->filesDir);
    event_log_files_dir_.clear();

    bool readOnly = explicitReadOnly;
    if (!explicitReadOnly) {
        if (lockProject(ec)) {
            event_log_files_dir_ = files_dir_;
        } else if ((ec == std::errc::resource_unavailable_try_again || ec == std::errc::device_or_resource_busy) &&
                   !processing_temp_root_.empty()) {
            if (serviceFolderInside()) {
                return false;
            }
            readOnly = true;
        } else {
            return false;
        }
    }
    if (readOnly) {
        event_log_files_dir_ = processing_temp_root_ / "read_only_diagnostics" / ("open_" + makeDoubleHexId());
        store::registerEventLogRedirect(files_dir_, event_log_files_dir_);
    }

    const auto undoOpen = [&] {
        project_lock_.reset();
        if (readOnly) {
            releaseReadOnlyRedirect();
        }
        event_log_files_dir_.clear();
    };

    reportProgress("Read and validate latest saved root");
    root_store_ = std::make_unique<store::ProjectRootStore>(files_dir_);
    std::error_code loadError;
    auto loaded = store::loadLatestSavedRoot(*root_store_, loadError, skipped_saved_roots_);
    if (!loaded) {
        // The loader sets a code only for a listing failure; no valid root at
        // all is a missing file for the caller.
        ec = loadError ? loadError : std::make_error_code(std::errc::no_such_file_or_directory);
        logEvent("error", "service.open_project.fail",
                 {{"reason", "load_latest_root"},
                  {"kvx_path", store::formatEventPathField(kvx_path_)},
                  {"files_dir", store::formatEventPathField(files_dir_)},
                  {"elapsed_seconds", formatElapsedSeconds(start)},
                  {"error", ec.message()}});
        undoOpen();
        return false;
    }
    root_ = std::move(*loaded);
    if (!skipped_saved_roots_.empty()) {
        // Newer saves exist that cannot be read: the caller is told that the
        // project opens at an older state, not only the log.
        logEvent("warn", "service.open_project.newer_saved_roots_skipped",
                 {{"files_dir", store::formatEventPathField(files_dir_)},
                  {"opened_generation", std::to_string(root_.generation)},
                  {"newest_skipped_generation", std::to_string(skipped_saved_roots_.front().generation)},
                  {"newest_skipped_reason", skipped_saved_roots_.front().reason},
                  {"skipped_count", std::to_string(skipped_saved_roots_.size())}});
    }
    if (!readOnly) {
        removeOrphanedLeftovers();
    }
    reportProgress("Initialize project access and recovery session");
    bool opened = false;
    const char* failReason = "initialize_session";
    try {
        opened = readOnly ? initializeReadOnlySession(ec) : lockSession(ec);
    } catch (const gui::ProjectIoFailure& failure) {
        // The session marker or a session document met a full disk.
        ec = failure.code();
        failReason = ec == std::errc::no_space_on_device ? "insufficient_disk_space" : "project_io_failure";
        access_mode_ = kAccessClosed;
    }
    const char* mode = access_mode_ == kAccessReadOnly ? "read_only" : (opened ? "read_write" : "closed");
    logEvent(opened ? "info" : "error", opened ? "service.open_project.success" : "service.open_project.fail",
             {{"kvx_path", store::formatEventPathField(kvx_path_)},
              {"files_dir", store::formatEventPathField(files_dir_)},
              {"access_mode", mode},
              {"explicit_read_only", boolText(explicitReadOnly)},
              {"reason", opened ? "" : failReason},
              {"generation", std::to_string(root_.generation)},
              {"asset_count", std::to_string(root_.assets.size())},
              {"session_id", session_id_},
              {"elapsed_seconds", formatElapsedSeconds(start)},
              {"error", ec.message()}});
    if (!opened) {
        undoOpen();
    }
    return opened;
}

bool ProjectService::createProjectSteps(const std::filesystem::path& kvxPath, const std::string& projectName,
                                        std::error_code& ec)
{
    const auto start = Clock::now();
    ec.clear();
    const auto plannedFilesDir = store::projectFilesDirFor(kvxPath);
    if (access_mode_ != kAccessClosed) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);
        if (!files_dir_.empty()) {
            logEvent("error", "service.create_project.fail",
                     {{"reason", "already_open"},
                      {"kvx_path", store::formatEventPathField(kvxPath)},
                      {"elapsed_seconds", formatElapsedSeconds(start)},
                      {"error", ec.message()}});
        } else {
            writeStderrLine("service.create_project.fail", "already_open",
                            {{"kvx_path", store::formatEventPathField(kvxPath)},
                             {"planned_files_dir", store::formatEventPathField(plannedFilesDir)},
                             {"error", ec.message()}});
        }
        return false;
    }
    if (!createProjectFilesOrNothing(kvxPath, projectName, ec)) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        writeStderrLine("service.create_project.fail", "store_create_project",
                        {{"kvx_path", store::formatEventPathField(kvxPath)},
                         {"planned_files_dir", store::formatEventPathField(plannedFilesDir)},
                         {"elapsed_seconds", formatElapsedSeconds(start)},
                         {"error", ec.message()}});
        return false;
    }
    const auto filesDir = store::absoluteProjectFilesDirFor(kvxPath, ec);
    if (filesDir.empty()) {
        if (!ec) {
            ec = std::make_error_code(std::errc::invalid_argument);
        }
        store::logProjectEvent(plannedFilesDir, "error", "service.create_project.fail",
                               {{"reason", "resolve_files_dir"},
                                {"kvx_path", store::formatEventPathField(kvxPath)},
                                {"elapsed_seconds", formatElapsedSeconds(start)},
                                {"error", ec.message()}});
        return false;
    }
    kvx_path_ = store::absoluteLexicallyNormal(kvxPath);
    files_dir_ = store::absoluteLexicallyNormal(filesDir);
    root_store_ = std::make_unique<store::ProjectRootStore>(files_dir_);
    std::error_code loadError;
    auto loaded = store::loadLatestSavedRoot(*root_store_, loadError);
    if (!loaded) {
        ec = loadError ? loadError : std::make_error_code(std::errc::no_such_file_or_directory);
        logEvent("error", "service.create_project.fail",
                 {{"reason", "load_initial_root"},
                  {"kvx_path", store::formatEventPathField(kvx_path_)},
                  {"files_dir", store::formatEventPathField(files_dir_)},
                  {"elapsed_seconds", formatElapsedSeconds(start)},
                  {"error", ec.message()}});
        return false;
    }
    root_ = std::move(*loaded);
    logEvent("info", "service.create_project.start",
             {{"kvx_path", store::formatEventPathField(kvx_path_)},
              {"files_dir", store::formatEventPathField(files_dir_)},
              {"project_name", projectName},
              {"already_open", "false"}});
    bool created = false;
    try {
        created = lockProject(ec) && lockSession(ec);
    } catch (const gui::ProjectIoFailure& failure) {
        // The writer lock must not outlive a creation that failed on a full
        // disk.
        ec = failure.code();
        access_mode_ = kAccessClosed;
    }
    logEvent(created ? "info" : "error", created ? "service.create_project.success" : "service.create_project.fail",
             {{"kvx_path", store::formatEventPathField(kvx_path_)},
              {"files_dir", store::formatEventPathField(files_dir_)},
              {"reason", created ? "" : "acquire_lock_or_session"},
              {"session_id", session_id_},
              {"elapsed_seconds", formatElapsedSeconds(start)},
              {"error", ec.message()}});
    if (!created) {
        project_lock_.reset();
    }
    return created;
}

bool ProjectService::readOnlyUpgradeSteps(std::error_code& ec)
{
    const auto start = Clock::now();
    ec.clear();
    if (access_mode_ != kAccessReadOnly) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    auto lock = store::acquireProjectLock(files_dir_, ec);
    if (!lock) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        return false;
    }
    store::ProjectRootStore rootStore(files_dir_);
    std::error_code loadError;
    const auto latest = store::loadLatestSavedRoot(rootStore, loadError);
    if (!latest) {
        ec = loadError ? loadError : std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    if (format::RootManifestFormat::toXml(*latest) != opened_root_xml_) {
        ec = std::make_error_code(std::errc::state_not_recoverable);
        logEvent("error", "service.read_only_upgrade.fail",
                 {{"reason", "source_saved_root_changed"},
                  {"opened_generation", std::to_string(root_.generation)},
                  {"latest_generation", std::to_string(latest->generation)},
                  {"fallback", "save_as"},
                  {"elapsed_seconds", formatElapsedSeconds(start)},
                  {"error", ec.message()}});
        return false;
    }
    const auto newSessionId = drawFreeSessionId(files_dir_);
    const auto marker = store::makeActiveSessionMarker(newSessionId, utcNowIso8601(), latest->generation);
    if (!store::writeSessionMarker(files_dir_, marker, ec)) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        return false;
    }
    releaseReadOnlyRedirect();
    event_log_files_dir_ = files_dir_;
    project_lock_ = std::move(lock);
    session_id_ = newSessionId;
    recovery_store_root_ = std::make_unique<std::filesystem::path>(files_dir_);
    access_mode_ = kAccessReadWrite;
    opened_root_xml_.clear();
    recovery_offer_ = store::RecoveryOffer{};
    has_recovery_session_ = false;
    recovered_session_id_.clear();
    logEvent("info", "service.read_only_upgrade.success",
             {{"session_id", session_id_},
              {"generation", std::to_string(latest->generation)},
              {"working_session_preserved", boolText(working_session_.has_value())},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return true;
}

} // namespace kestrivan::service
