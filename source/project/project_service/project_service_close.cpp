// Closing a project and the processing log.

#include "project/project_service/project_service.h"

#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_io_failure.h"
#include "project/project_fs/project_writer_lock.h"
#include "project/project_service/append_line_to_file.h"
#include "project/project_service/project_service_internal.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/session_markers.h"
#include "project/project_store/working_session_states.h"

namespace kestrivan::service {

void ProjectService::closeProjectImpl(bool discardRecovery)
{
    const auto start = std::chrono::steady_clock::now();
    // Every event of the close goes to the project it closes, also after the
    // members have been cleared.
    const std::filesystem::path filesDir = files_dir_;
    const std::filesystem::path eventDir = eventLogFilesDir();
    const std::string sessionId = session_id_;
    const std::string recoveredSessionId = recovered_session_id_;
    const std::int32_t accessMode = access_mode_;
    const auto log = [&](std::string_view level, std::string_view event,
                         std::initializer_list<store::EventField> fields) {
        store::logProjectEvent(filesDir, level, event, fields);
    };
    const char* boolTexts[] = {"false", "true"};

    log("info", "service.close_project.start",
        {{"kvx_path", store::formatEventPathField(kvx_path_)},
         {"files_dir", store::formatEventPathField(filesDir)},
         {"session_id", sessionId},
         {"recovered_session_id", recoveredSessionId},
         {"discard_recovery", boolTexts[discardRecovery ? 1 : 0]},
         {"has_recovery_session", boolTexts[has_recovery_session_ ? 1 : 0]},
         {"dirty", boolTexts[dirty_ ? 1 : 0]}});

    if (!session_id_.empty()) {
        if (discardRecovery && has_recovery_session_) {
            const std::string discardId =
                !recoveredSessionId.empty() ? recoveredSessionId : recoveryStoreSessionId();
            std::error_code discardError;
            bool discarded = false;
            if (recovery_store_root_) {
                // A close never fails: a full disk only leaves the trail to
                // be offered once more.
                try {
                    discarded = store::discardRecoveryStateFile(*recovery_store_root_, discardId, discardError);
                } catch (const gui::ProjectIoFailure& failure) {
                    discardError = failure.code();
                }
            } else {
                discardError = std::make_error_code(std::errc::invalid_seek);
            }
            log(discarded ? "info" : "error",
                discarded ? "service.close_project.recovery_discarded"
                          : "service.close_project.recovery_discard_failed",
                {{"session_id", discardId}, {"error", discardError.message()}});
        }
        if (accessMode != kAccessReadOnly) {
            const auto closedUtc = utcNowIso8601();
            bool closed = false;
            try {
                closed = store::closeSessionMarker(filesDir, session_id_, closedUtc).has_value();
            } catch (const gui::ProjectIoFailure&) {
                // The marker stays active: the next start sees an unclean end.
            }
            log(closed ? "info" : "error",
                closed ? "service.close_project.session_closed" : "service.close_project.session_close_failed",
                {{"session_id", session_id_}, {"closed_utc", closedUtc}});
        }
        session_id_.clear();
    }

    if (working_session_) {
        updateSessionState(static_cast<int>(store::WorkingSessionState::Closed));
        working_session_.reset();
    }

    dirty_ = false;
    has_recovery_session_ = false;
    recovered_session_id_.clear();
    opened_root_xml_.clear();
    access_mode_ = kAccessClosed;
    root_ = closedProjectRoot();
    kvx_path_.clear();
    root_store_.reset();
    recovery_store_root_.reset();

    log("info", "service.close_project.success",
        {{"session_id", sessionId},
         {"recovered_session_id", recoveredSessionId},
         {"files_dir", store::formatEventPathField(filesDir)},
         {"event_log_files_dir", store::formatEventPathField(eventDir)},
         {"read_only", boolTexts[accessMode == kAccessReadOnly ? 1 : 0]},
         {"elapsed_seconds", formatElapsedSeconds(start)}});

    if (accessMode == kAccessReadOnly) {
        store::releaseEventLogRedirect(filesDir, event_log_files_dir_);
    }
    project_lock_.reset();
    event_log_files_dir_.clear();
    files_dir_.clear();
}

std::filesystem::path ProjectService::processingLogPath() const
{
    if (files_dir_.empty()) {
        return {};
    }
    return eventLogFilesDir() / "logs" / "processing.log";
}

void ProjectService::appendProcessingLog(std::string_view text) noexcept
{
    if (text.empty() || access_mode_ == kAccessClosed) {
        return;
    }
    try {
        (void)appendProcessingLogLine(processingLogPath(), text, eventLogFilesDir());
    } catch (...) {
        // The processing log is a convenience: a project whose log cannot be
        // written keeps working without it.
    }
}

std::error_code appendProcessingLogLine(const std::filesystem::path& logPath, std::string_view text,
                                        const std::filesystem::path& filesDir) noexcept
{
    if (logPath.empty() || text.empty()) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    try {
        // appendLineToFile holds the process-wide mutex of every processing
        // log append, creates the folders and adds the missing line feed.
        return appendLineToFile(logPath, text.size(), text.data(), filesDir);
    } catch (const std::system_error& error) {
        return error.code();
    } catch (...) {
        return std::make_error_code(std::errc::io_error);
    }
}

} // namespace kestrivan::service
