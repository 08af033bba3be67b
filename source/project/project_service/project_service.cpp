#include "project/project_service/project_service.h"

#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_writer_lock.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"
#include "project/project_store/session_markers.h"
#include "project/project_store/recoverable_working_session.h"
#include "project/project_store/temporary_asset_checks.h"
#include "project/project_store/working_recovery.h"
#include "project/project_store/working_session_folders.h"
#include "project/project_domain/object_identifiers.h"
#include "project/project_store/working_session_documents.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_service/project_service_internal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrivan::service {
namespace {

class ServiceErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kestrivan.service"; }

    std::string message(int value) const override
    {
        switch (static_cast<ServiceError>(value)) {
        case ServiceError::InvalidOffer: return "invalid_offer";
        case ServiceError::AlreadyOpen: return "already_open";
        case ServiceError::TempSessionNotFound: return "temp_session_not_found";
        case ServiceError::MissingTempAssets: return "missing_temp_assets";
        case ServiceError::OpenProjectFailed: return "open_project_failed";
        case ServiceError::WorkingRootNotFound: return "working_root_not_found";
        case ServiceError::IntegrityIssuesFound: return "integrity_issues_found";
        case ServiceError::ProjectWriterLockUnavailable: return "project_writer_lock_unavailable";
        case ServiceError::DurableAuditWriteFailed: return "durable_audit_write_failed";
        }
        return "unknown";
    }

    std::error_condition default_error_condition(int value) const noexcept override
    {
        switch (static_cast<ServiceError>(value)) {
        case ServiceError::InvalidOffer: return std::errc::invalid_argument;
        case ServiceError::AlreadyOpen:
        case ServiceError::ProjectWriterLockUnavailable: return std::errc::device_or_resource_busy;
        case ServiceError::TempSessionNotFound: return std::errc::no_such_file_or_directory;
        case ServiceError::MissingTempAssets:
        case ServiceError::OpenProjectFailed:
        case ServiceError::WorkingRootNotFound:
        case ServiceError::IntegrityIssuesFound:
        case ServiceError::DurableAuditWriteFailed: return std::errc::io_error;
        }
        return std::error_condition(value, *this);
    }
};

using Clock = std::chrono::steady_clock;

std::string formatUuid(const std::array<std::uint8_t, 16>& uuid)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[uuid[i] >> 4];
        text += digits[uuid[i] & 0x0F];
    }
    return text;
}

// Values come from files on disk: quotes, backslashes and control characters
// are escaped so that one event always stays one parseable line.
void appendQuoted(std::string& line, std::string_view value)
{
    line += '"';
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            line += escaped;
        } else {
            line += c;
        }
    }
    line += '"';
}

using Field = std::pair<std::string_view, std::string>;

// No project is open during the start-up operations. Their events go to
// standard error, which the console capture stores in the global log, and,
// when `filesPath` is given, to the event log of that project files folder.
// The folder comes from a session document on disk, so it is written into
// only when it already is a folder: an event never creates a project folder.
void logStartupEvent(const std::filesystem::path& filesPath, std::string_view level, std::string_view event,
                     const std::vector<Field>& fields)
{
    std::string line(event);
    for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        appendQuoted(line, value);
    }
    line += '\n';
    std::cerr << line << std::flush;

    std::error_code statusError;
    if (filesPath.empty() || !std::filesystem::is_directory(filesPath, statusError)) {
        return;
    }
    std::vector<store::EventField> eventFields;
    eventFields.reserve(fields.size());
    for (const auto& [key, value] : fields) {
        eventFields.push_back({std::string(key), value});
    }
    store::logProjectEvent(filesPath, level, event, eventFields);
}

// The start-up operations report the generic code of their reason (22, 16, 2
// or 5); the reason itself is named in the fail event.
std::error_code genericCode(ServiceError reason)
{
    return {make_error_code(reason).default_error_condition().value(), std::generic_category()};
}

std::string eventPath(const std::filesystem::path& path)
{
    return store::formatEventPathField(path);
}

const char* boolField(bool value)
{
    return value ? "true" : "false";
}

} // namespace

const std::error_category& serviceErrorCategory() noexcept
{
    static const ServiceErrorCategory category;
    return category;
}

std::error_code make_error_code(ServiceError error) noexcept
{
    return {static_cast<int>(error), serviceErrorCategory()};
}

ProjectService::ProjectService(ApplicationPaths paths)
    : root_(closedProjectRoot()),
      processing_temp_root_(std::move(paths.processingTempRoot)),
      recovery_registry_root_(std::move(paths.recoveryRoot)),
      cache_root_(std::move(paths.projectCacheRoot))
{
}

ProjectService::~ProjectService()
{
    // The redirect registry is process-wide: a read-only open must not keep
    // sending the project's events into a folder nobody owns any more. The
    // lock is released by its own destructor; the session marker stays open
    // so that the next start offers this session's work.
    if (access_mode_ == kAccessReadOnly) {
        releaseReadOnlyRedirect();
    }
}

void ProjectService::swap(ProjectService& other) noexcept
{
    swapProjectState(other);
    std::swap(undo_pins_, other.undo_pins_);
    std::swap(file_operation_failure_handler_, other.file_operation_failure_handler_);
    std::swap(file_operation_attempts_, other.file_operation_attempts_);
}

void ProjectService::swapProjectState(ProjectService& other) noexcept
{
    using std::swap;
    swap(progress_callback_, other.progress_callback_);
    swap(mutation_listener_, other.mutation_listener_);
    swap(kvx_path_, other.kvx_path_);
    swap(files_dir_, other.files_dir_);
    swap(event_log_files_dir_, other.event_log_files_dir_);
    swap(root_store_, other.root_store_);
    swap(recovery_store_root_, other.recovery_store_root_);
    swap(project_lock_, other.project_lock_);
    swap(root_, other.root_);
    swap(recovery_offer_, other.recovery_offer_);
    swap(access_mode_, other.access_mode_);
    swap(opened_root_xml_, other.opened_root_xml_);
    swap(dirty_, other.dirty_);
    swap(session_id_, other.session_id_);
    swap(has_recovery_session_, other.has_recovery_session_);
    swap(recovered_session_id_, other.recovered_session_id_);
    swap(processing_temp_root_, other.processing_temp_root_);
    swap(recovery_registry_root_, other.recovery_registry_root_);
    swap(cache_root_, other.cache_root_);
    swap(working_session_, other.working_session_);
    swap(migrated_assets_, other.migrated_assets_);
    swap(skipped_saved_roots_, other.skipped_saved_roots_);
}

void ProjectService::reportProgress(std::string_view text)
{
    if (!progress_callback_) {
        return;
    }
    try {
        progress_callback_(text);
    } catch (...) {
        // Progress is informational: a failing display must not fail the
        // operation that reports it.
    }
}

const std::filesystem::path& ProjectService::eventLogFilesDir() const noexcept
{
    return event_log_files_dir_.empty() ? files_dir_ : event_log_files_dir_;
}

int ProjectService::probeWriterLock() const
{
    if (access_mode_ != kAccessReadOnly) {
        return 2;
    }
    const int state = static_cast<int>(store::probeProjectLock(files_dir_));
    return state > 2 ? 2 : state;
}

store::AssetReadContext ProjectService::assetReadContext() const
{
    if (working_session_) {
        return store::AssetReadContext(files_dir_, working_session_->sessionDir);
    }
    return store::AssetReadContext(files_dir_);
}

std::optional<ProjectReadSnapshot> ProjectService::captureReadSnapshot() const
{
    if (access_mode_ == kAccessClosed) {
        return std::nullopt;
    }
    return ProjectReadSnapshot{root_, assetReadContext(), eventLogFilesDir(), session_id_};
}

std::string ProjectService::recoveryStoreSessionId() const
{
    if (access_mode_ != kAccessReadOnly) {
        return session_id_;
    }
    // The recovery store names files after plain hexadecimal ids only; a
    // read-only session ("readonly_" + two hex ids) keeps its random digits
    // there without the prefix and the separator.
    std::string digits;
    for (const char c : std::string_view(session_id_).substr(std::min<std::size_t>(session_id_.size(), 9))) {
        if (c != '_') {
            digits += c;
        }
    }
    return digits;
}

fs::FileIoRetryPolicy ProjectService::retryPolicy() const
{
    return fs::FileIoRetryPolicy{file_operation_failure_handler_, file_operation_attempts_};
}

void ProjectService::releaseReadOnlyRedirect()
{
    store::releaseEventLogRedirect(files_dir_, event_log_files_dir_);
}

void ProjectService::logEvent(std::string_view level, std::string_view event,
                              std::vector<std::pair<std::string, std::string>> fields) const
{
    std::vector<store::EventField> eventFields;
    eventFields.reserve(fields.size());
    for (auto& [key, value] : fields) {
        eventFields.push_back({std::move(key), std::move(value)});
    }
    store::logProjectEvent(files_dir_, level, event, eventFields);
}

std::string formatElapsedSeconds(std::chrono::steady_clock::time_point start)
{
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(micros) / 1e6);
    return text;
}

std::string utcNowIso8601()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string formatPathForLog(const std::filesystem::path& path)
{
    const std::string text = path.generic_string();
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c == '/' && !result.empty() && result.back() == '/') {
            continue;
        }
        result += c;
    }
    return result;
}

std::string describeAssetRef(const domain::AssetRef& asset)
{
    return asset.id + ":" + asset.kind + ":" + formatPathForLog(asset.path);
}

std::string makeDoubleHexId()
{
    std::string first = store::randomHexId();
    // Both halves come from the steady clock; a second draw in the same tick
    // would repeat the first one.
    std::string second = store::randomHexId();
    return first + "_" + second;
}

bool isPathWithin(const std::filesystem::path& path, const std::filesystem::path& root)
{
    const auto canonicalPath = std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    const auto canonicalRoot = std::filesystem::weakly_canonical(std::filesystem::absolute(root));
    auto p = canonicalPath.begin();
    for (auto r = canonicalRoot.begin(); r != canonicalRoot.end(); ++r) {
        if (r->empty()) {
            continue; // a trailing separator of the root
        }
        if (p == canonicalPath.end() || *p != *r) {
            return false;
        }
        ++p;
    }
    return true;
}

void ProjectService::setFileOperationFailureHandler(FileOperationFailureHandler handler, int retryLimit)
{
    file_operation_failure_handler_ = std::move(handler);
    file_operation_attempts_ = retryLimit;
}

namespace {

// What the guarded removal of a temporary session folder ended with; the
// names are logged as they stand.
enum class TempSessionRemoval {
    Deleted = 0,
    NotFound,
    RejectedActiveSession,
    RejectedOutsideContainment,
    RejectedMissingSessionXml,
    RejectedInvalidSessionXml,
    RejectedUnexpectedSessionId,
    RejectedUnexpectedProjectUuid,
    RejectedUnexpectedState,
    DeleteFailed,
};

const char* tempSessionRemovalName(TempSessionRemoval result)
{
    switch (result) {
    case TempSessionRemoval::Deleted: return "deleted";
    case TempSessionRemoval::NotFound: return "not_found";
    case TempSessionRemoval::RejectedActiveSession: return "rejected_active_session";
    case TempSessionRemoval::RejectedOutsideContainment: return "rejected_outside_containment";
    case TempSessionRemoval::RejectedMissingSessionXml: return "rejected_missing_session_xml";
    case TempSessionRemoval::RejectedInvalidSessionXml: return "rejected_invalid_session_xml";
    case TempSessionRemoval::RejectedUnexpectedSessionId: return "rejected_unexpected_session_id";
    case TempSessionRemoval::RejectedUnexpectedProjectUuid: return "rejected_unexpected_project_uuid";
    case TempSessionRemoval::RejectedUnexpectedState: return "rejected_unexpected_state";
    case TempSessionRemoval::DeleteFailed: return "delete_failed";
    }
    return "unknown";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Removes a temporary session folder only when it lies inside `containment`
// and its own "session.xml" already records the discard of exactly this
// session of this project, so a folder whose audit failed, or a folder that
// belongs to someone else, is never removed.
TempSessionRemoval removeDiscardedTempSession(const std::filesystem::path& target,
                                              const std::filesystem::path& containment,
                                              const std::string& sessionId, const std::string& projectUuid,
                                              std::error_code& removeError)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(target, ec);
    if (ec || !std::filesystem::exists(status)) {
        return TempSessionRemoval::NotFound;
    }
    if (containment.empty() || !isPathWithin(target, containment) ||
        std::filesystem::weakly_canonical(std::filesystem::absolute(target)) ==
            std::filesystem::weakly_canonical(std::filesystem::absolute(containment))) {
        return TempSessionRemoval::RejectedOutsideContainment;
    }
    const auto sessionXml = target / "session.xml";
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(sessionXml, ec))) {
        return TempSessionRemoval::RejectedMissingSessionXml;
    }
    const auto metadata = store::readWorkingSessionXml(store::readTextFile(sessionXml));
    if (!metadata) {
        return TempSessionRemoval::RejectedInvalidSessionXml;
    }
    if (metadata->sessionId != sessionId) {
        return TempSessionRemoval::RejectedUnexpectedSessionId;
    }
    if (!equalsIgnoringCase(metadata->projectUuid, projectUuid)) {
        return TempSessionRemoval::RejectedUnexpectedProjectUuid;
    }
    if (metadata->state != "discarded") {
        return TempSessionRemoval::RejectedUnexpectedState;
    }
    std::filesystem::remove_all(target, removeError);
    return removeError ? TempSessionRemoval::DeleteFailed : TempSessionRemoval::Deleted;
}

} // namespace

std::string removeDiscardedTempSessionFolder(const std::filesystem::path& target,
                                             const std::filesystem::path& containment, const std::string& sessionId,
                                             const std::string& projectUuid, std::error_code& removeError)
{
    return tempSessionRemovalName(removeDiscardedTempSession(target, containment, sessionId, projectUuid, removeError));
}

store::ProjectWorkingRecoveryOffer ProjectService::workingRecoveryOffer() const
{
    if (access_mode_ == kAccessClosed || processing_temp_root_.empty()) {
        return {};
    }
    store::ProjectWorkingRecoveryOffer offer;
    try {
        offer = store::findWorkingRecoveryOffer(processing_temp_root_, root_.projectUuid);
    } catch (const std::exception&) {
        // A damaged working root name is no offer; the dialog is not shown.
        return {};
    }
    if (offer.found) {
        logEvent("info", "service.working_recovery_offer.found",
                 {{"session_id", offer.sessionId},
                  {"working_generation", std::to_string(offer.workingGeneration)},
                  {"all_assets_available", boolField(offer.allAssetsAvailable)},
                  {"missing_count", std::to_string(offer.missingCount)}});
    }
    return offer;
}

bool ProjectService::dismissRecoveryOfferSteps(const store::ProjectWorkingRecoveryOffer& offer, std::error_code& ec,
                                               bool deleteTempSession)
{
    const auto start = Clock::now();
    const std::string tempPath = store::formatEventPathField(offer.sessionDir);
    logEvent("info", "service.dismiss_recovery_offer.start",
             {{"session_id", offer.sessionId}, {"temp_session_path", tempPath}});
    const auto fail = [&](std::error_code code, std::string_view reason,
                          std::vector<std::pair<std::string, std::string>> extra) {
        ec = code;
        std::vector<std::pair<std::string, std::string>> fields{{"session_id", offer.sessionId},
                                                                {"reason", std::string(reason)}};
        for (auto& field : extra) {
            fields.push_back(std::move(field));
        }
        if (fields.size() == 2 || fields.back().first != "error_msg") {
            fields.emplace_back("error", ec.message());
        }
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", "service.dismiss_recovery_offer.fail", std::move(fields));
        return false;
    };

    if (!offer.found || access_mode_ == kAccessClosed) {
        return fail(std::make_error_code(std::errc::invalid_argument), "no_recovery_offer", {});
    }
    if (offer.sessionDir.empty() || !std::filesystem::exists(std::filesystem::status(offer.sessionDir))) {
        return fail(std::make_error_code(std::errc::no_such_file_or_directory), "temp_session_not_found",
                    {{"temp_session_path", tempPath}});
    }
    const std::string projectUuid = domain::formatUuid(root_.projectUuid);
    // The audit is written into the folder before it is removed, so a folder
    // outside the processing temporary root, the live session's own folder,
    // or a folder another project's session document names is refused before
    // anything is written into it.
    const bool live = working_session_ && isPathWithin(working_session_->sessionDir, offer.sessionDir);
    const auto existing = store::readWorkingSessionXml(store::readTextFile(offer.sessionDir / "session.xml"));
    if (processing_temp_root_.empty() || !isPathWithin(offer.sessionDir, processing_temp_root_) || live ||
        (existing && !equalsIgnoringCase(existing->projectUuid, projectUuid))) {
        return fail(std::make_error_code(std::errc::invalid_argument),
                    live ? "rejected_active_session" : "rejected_outside_containment",
                    {{"temp_session_path", tempPath}});
    }
    logEvent("info", "service.dismiss_recovery_offer.authorized",
             {{"session_id", offer.sessionId},
              {"temp_session_path", tempPath},
              {"delete_temp_dir", boolField(deleteTempSession)}});
    if (!store::syncProjectEventLog(files_dir_)) {
        return fail(std::make_error_code(std::errc::io_error), "durable_audit_write_failed", {});
    }

    store::WorkingSessionMetadata metadata;
    metadata.projectUuid = projectUuid;
    metadata.sessionId = offer.sessionId;
    metadata.state = "discarded";
    metadata.createdUtc = utcNowIso8601();
    metadata.lastUpdatedUtc = metadata.createdUtc;
    metadata.baseSavedGeneration = offer.baseSavedGeneration;
    metadata.latestWorkingGeneration = offer.workingGeneration;

    store::WorkingRecoveryState state;
    state.projectUuid = projectUuid;
    state.sessionId = offer.sessionId;
    state.state = "discarded";
    state.baseSavedGeneration = offer.baseSavedGeneration;
    state.latestWorkingRoot = "roots/" + formatPathForLog(offer.workingRootPath.filename());
    state.latestWorkingUtc = utcNowIso8601();

    const std::pair<std::string, std::string> documents[] = {
        {"session.xml", store::writeWorkingSessionXml(metadata)},
        {"recovery_state.xml", store::writeWorkingRecoveryStateXml(state)},
    };
    for (const auto& [name, text] : documents) {
        const auto target = offer.sessionDir / name;
        const auto written = fs::writeDurable(target, text.data(), text.size(), retryPolicy());
        if (written.path.empty()) {
            return fail(std::make_error_code(std::errc::io_error),
                        name == "session.xml" ? "write_session_xml" : "write_recovery_xml",
                        {{"path", store::formatEventPathField(target)},
                         {"stage", store::durableWriteStage(written.error)},
                         {"error_msg", written.error.message}});
        }
    }

    if (deleteTempSession) {
        std::error_code removeError;
        const auto result = removeDiscardedTempSession(offer.sessionDir, processing_temp_root_, offer.sessionId,
                                                       projectUuid, removeError);
        if (result == TempSessionRemoval::Deleted) {
            logEvent("info", "service.dismiss_recovery_offer.deleted",
                     {{"session_id", offer.sessionId}, {"path", tempPath}, {"result", "deleted"}});
        } else if (result != TempSessionRemoval::NotFound) {
            const auto code = result == TempSessionRemoval::DeleteFailed && removeError
                                  ? removeError
                                  : std::make_error_code(std::errc::permission_denied);
            return fail(code, tempSessionRemovalName(result), {{"path", tempPath}});
        }
    }

    logEvent("info", "service.dismiss_recovery_offer.success",
             {{"session_id", offer.sessionId},
              {"base_saved_generation", std::to_string(offer.baseSavedGeneration)},
              {"working_generation", std::to_string(offer.workingGeneration)},
              {"delete_temp_dir", boolField(deleteTempSession)},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    store::syncProjectEventLog(files_dir_);
    ec.clear();
    return true;
}

bool ProjectService::startupDiscardSteps(const store::WorkingRecoveryOffer& offer, bool deleteTempSession,
                                    std::error_code& error)
{
    const auto start = Clock::now();
    const std::string projectUuid = formatUuid(offer.projectUuid);
    // All its events go to the event log of the session's files folder.
    const auto log = [&](std::string_view level, std::string_view event, const std::vector<Field>& fields) {
        logStartupEvent(offer.filesPath, level, event, fields);
    };
    log("info", "service.startup_discard.start", {{"session_id", offer.sessionId},
                                                  {"project_uuid", projectUuid},
                                                  {"temp_session_path", eventPath(offer.tempSessionPath)},
                                                  {"delete_temp_dir", boolField(deleteTempSession)}});

    const auto failWith = [&](std::error_code code, std::string_view reason, std::vector<Field> extra) {
        error = code;
        std::vector<Field> fields{{"session_id", offer.sessionId}, {"reason", std::string(reason)}};
        // A failed audit write names its own failure in error_msg instead.
        const bool withMessage = !extra.empty() && extra.back().first == "error_msg";
        for (auto& field : extra) {
            fields.push_back(std::move(field));
        }
        if (!withMessage) {
            fields.emplace_back("error", error.message());
        }
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        log("error", "service.startup_discard.fail", fields);
        return false;
    };
    const auto fail = [&](ServiceError reason) {
        return failWith(genericCode(reason), make_error_code(reason).message(),
                        {{"files_path", eventPath(offer.filesPath)}});
    };

    if (offer.sessionId.empty() || offer.tempSessionPath.empty() || offer.filesPath.empty()) {
        return fail(ServiceError::InvalidOffer);
    }
    // The audit is written into the folder before it is removed: a folder
    // outside the processing temporary root is refused before anything is
    // written into it.
    if (processing_temp_root_.empty() || !isPathWithin(offer.tempSessionPath, processing_temp_root_)) {
        return failWith(std::make_error_code(std::errc::permission_denied), "rejected_outside_containment",
                        {{"path", eventPath(offer.tempSessionPath)}});
    }

    std::error_code lockError;
    const auto lock = store::acquireProjectLock(offer.filesPath, lockError);
    if (!lock) {
        return fail(ServiceError::ProjectWriterLockUnavailable);
    }
    log("info", "service.startup_discard.authorized", {{"session_id", offer.sessionId},
                                                       {"temp_session_path", eventPath(offer.tempSessionPath)},
                                                       {"delete_temp_dir", boolField(deleteTempSession)}});
    if (!store::syncProjectEventLog(offer.filesPath)) {
        return failWith(genericCode(ServiceError::DurableAuditWriteFailed), "durable_audit_write_failed", {});
    }

    if (std::filesystem::exists(std::filesystem::status(offer.tempSessionPath))) {
        store::WorkingSessionMetadata metadata;
        metadata.projectUuid = projectUuid;
        metadata.sessionId = offer.sessionId;
        metadata.state = "discarded";
        metadata.createdUtc = utcNowIso8601();
        metadata.lastUpdatedUtc = metadata.createdUtc;
        metadata.baseSavedGeneration = 0;
        metadata.latestWorkingGeneration = offer.workingGeneration;

        store::WorkingRecoveryState state;
        state.projectUuid = projectUuid;
        state.sessionId = offer.sessionId;
        state.state = "discarded";
        state.baseSavedGeneration = 0;
        state.latestWorkingUtc = offer.lastUpdatedUtc;

        const std::pair<std::string, std::string> documents[] = {
            {"session.xml", store::writeWorkingSessionXml(metadata)},
            {"recovery_state.xml", store::writeWorkingRecoveryStateXml(state)},
        };
        for (const auto& [name, text] : documents) {
            const auto target = offer.tempSessionPath / name;
            const auto written = fs::writeDurable(target, text.data(), text.size(), retryPolicy());
            if (written.path.empty()) {
                return failWith(genericCode(ServiceError::DurableAuditWriteFailed),
                                name == "session.xml" ? "write_session_xml" : "write_recovery_xml",
                                {{"path", store::formatEventPathField(target)},
                                 {"error_msg", written.error.message}});
            }
        }
    }

    if (deleteTempSession) {
        std::error_code removeError;
        const auto result = removeDiscardedTempSession(offer.tempSessionPath, processing_temp_root_,
                                                       offer.sessionId, projectUuid, removeError);
        if (result == TempSessionRemoval::Deleted) {
            log("info", "service.startup_discard.deleted", {{"session_id", offer.sessionId},
                                                            {"path", eventPath(offer.tempSessionPath)},
                                                            {"result", "deleted"}});
        } else if (result != TempSessionRemoval::NotFound) {
            const auto code = result == TempSessionRemoval::DeleteFailed && removeError
                                  ? removeError
                                  : std::make_error_code(std::errc::permission_denied);
            return failWith(code, tempSessionRemovalName(result), {{"path", eventPath(offer.tempSessionPath)}});
        }
    }

    log("info", "service.startup_discard.success", {{"session_id", offer.sessionId},
                                                    {"delete_temp_dir", boolField(deleteTempSession)},
                                                    {"elapsed_seconds", formatElapsedSeconds(start)}});
    store::syncProjectEventLog(offer.filesPath);
    return true;
}

bool ProjectService::startupRecoverSteps(const store::WorkingRecoveryOffer& offer, std::error_code& error)
{
    const auto start = Clock::now();
    // The start and every failure with a reason go to the event log of the
    // offer's files folder; the outcome of the resumption itself to the
    // project it opened.
    logStartupEvent(offer.filesPath, "info", "service.startup_recover.start",
                    {{"session_id", offer.sessionId},
                     {"project_uuid", formatUuid(offer.projectUuid)},
                     {"kvx_path", eventPath(offer.projectFilePath)},
                     {"temp_session_path", eventPath(offer.tempSessionPath)}});

    // `cause` is the underlying error when there is one (it is what the user
    // is shown); the reason always names the check that failed.
    const auto fail = [&](ServiceError reason, std::vector<Field> extra = {}, std::error_code cause = {}) {
        error = cause ? cause : genericCode(reason);
        std::vector<Field> fields{{"session_id", offer.sessionId}, {"reason", make_error_code(reason).message()}};
        for (auto& field : extra) {
            fields.push_back(std::move(field));
        }
        fields.emplace_back("error", error.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logStartupEvent(offer.filesPath, "error", "service.startup_recover.fail", fields);
        return false;
    };

    if (offer.projectFilePath.empty() || offer.tempSessionPath.empty() || offer.sessionId.empty()) {
        return fail(ServiceError::InvalidOffer);
    }
    if (access_mode_ != kAccessClosed) {
        return fail(ServiceError::AlreadyOpen);
    }

    std::error_code statusError;
    const auto status = std::filesystem::status(offer.tempSessionPath, statusError);
    if (!std::filesystem::exists(status)) {
        // A folder that cannot be inspected is reported with the system's own
        // error rather than thrown at the start-up sequence.
        const bool plainlyMissing = !statusError || statusError == std::errc::no_such_file_or_directory ||
                                    statusError == std::errc::not_a_directory;
        return fail(ServiceError::TempSessionNotFound, {{"temp_session_path", eventPath(offer.tempSessionPath)}},
                    plainlyMissing ? std::error_code{} : statusError);
    }
    if (!offer.allAssetsAvailable) {
        return fail(ServiceError::MissingTempAssets, {{"missing_count", std::to_string(offer.missingCount)}});
    }
    // The recovered folder becomes this process's working session; one that
    // lies outside the processing temporary root is not taken over.
    try {
        if (processing_temp_root_.empty() || !isPathWithin(offer.tempSessionPath, processing_temp_root_)) {
            return fail(ServiceError::InvalidOffer);
        }
    } catch (const std::filesystem::filesystem_error& failure) {
        return fail(ServiceError::InvalidOffer, {}, failure.code());
    }

    std::error_code openError;
    if (!openProject(offer.projectFilePath, false, openError)) {
        // The open's own error is what the start-up shows.
        return fail(ServiceError::OpenProjectFailed, {},
                    openError ? openError : std::make_error_code(std::errc::io_error));
    }
    // Every later failure closes the project again. The session this open
    // created is still the live one then, so the recovered folder is left
    // exactly as it was found.
    const auto failOpen = [&](ServiceError reason, std::vector<Field> extra, std::error_code cause = {}) {
        closeProject(false);
        return fail(reason, std::move(extra), cause);
    };
    if (access_mode_ != kAccessReadWrite || !working_session_) {
        // Another process holds the project (it was opened read-only) or no
        // working session could be made: the recovered work has nowhere to go.
        return failOpen(ServiceError::OpenProjectFailed, {},
                        access_mode_ != kAccessReadWrite ? std::make_error_code(std::errc::device_or_resource_busy)
                                                         : std::make_error_code(std::errc::io_error));
    }

    // A session of another project must never become this one's state.
    if (domain::formatUuid(root_.projectUuid) != formatUuid(offer.projectUuid)) {
        return failOpen(ServiceError::InvalidOffer, {});
    }

    // The latest working root: the one the session's recovery state names
    // when that is a usable working root inside "roots", else the usable one
    // of the highest sequence found there.
    std::filesystem::path latest;
    std::uint64_t workingGeneration = 0;
    const auto usableSequence = [](const std::filesystem::path& path) -> std::uint64_t {
        try {
            const auto sequence = workingRootSequence(path);
            return sequence != 0 && store::loadValidatedRootFile(path) ? sequence : 0;
        } catch (const std::out_of_range&) {
            return 0;
        }
    };
    if (const auto state =
            store::readWorkingRecoveryStateXml(store::readTextFile(offer.tempSessionPath / "recovery_state.xml"));
        state && !state->latestWorkingRoot.empty()) {
        std::optional<std::filesystem::path> named;
        try {
            named = store::acceptedLatestWorkingRoot(offer.tempSessionPath, state->latestWorkingRoot);
        } catch (const std::filesystem::filesystem_error&) {
            named.reset();
        }
        if (named) {
            workingGeneration = usableSequence(*named);
            latest = workingGeneration != 0 ? *named : std::filesystem::path();
        }
    }
    if (workingGeneration == 0) {
        std::error_code listError;
        for (std::filesystem::directory_iterator it(offer.tempSessionPath / "roots", listError), end;
             !listError && it != end; it.increment(listError)) {
            std::error_code typeError;
            if (!std::filesystem::is_regular_file(it->status(typeError))) {
                continue;
            }
            std::uint64_t sequence = 0;
            try {
                sequence = workingRootSequence(it->path());
            } catch (const std::out_of_range&) {
                continue;
            }
            if (sequence > workingGeneration && usableSequence(it->path()) != 0) {
                workingGeneration = sequence;
                latest = it->path();
            }
        }
    }
    if (workingGeneration == 0) {
        return failOpen(ServiceError::WorkingRootNotFound, {});
    }

    // The saved generation the session was based on: its own record, else
    // the saved root that was just opened.
    std::uint64_t baseSavedGeneration = root_.generation;
    if (const auto metadata = store::readWorkingSessionXml(store::readTextFile(offer.tempSessionPath / "session.xml"));
        metadata && metadata->baseSavedGeneration != 0) {
        baseSavedGeneration = metadata->baseSavedGeneration;
    }

    store::ProjectWorkingRecoveryOffer resumed;
    resumed.found = true;
    resumed.sessionId = offer.sessionId;
    resumed.sessionDir = offer.tempSessionPath;
    resumed.workingRootPath = latest;
    resumed.workingGeneration = workingGeneration;
    resumed.baseSavedGeneration = baseSavedGeneration;
    resumed.latestWorkingUtc = offer.lastUpdatedUtc;
    resumed.allAssetsAvailable = offer.allAssetsAvailable;
    resumed.missingCount = offer.missingCount;
    resumed.issueCount = offer.integrityIssues.size();
    if (!offer.integrityIssues.empty()) {
        return failOpen(ServiceError::IntegrityIssuesFound,
                        {{"issue_count", std::to_string(offer.integrityIssues.size())}});
    }

    std::error_code resumeError;
    const bool ok = openRecoveredWorkingSession(resumed, resumeError);
    const std::vector<std::pair<std::string, std::string>> fields{
        {"session_id", offer.sessionId},
        {"working_generation", std::to_string(workingGeneration)},
        {"base_saved_generation", std::to_string(baseSavedGeneration)},
        {"dirty", ok ? "true" : "false"},
        {"elapsed_seconds", formatElapsedSeconds(start)},
        {"error", ok ? std::string() : resumeError.message()}};
    const std::string event = ok ? "service.startup_recover.success" : "service.startup_recover.fail";
    logStartupEvent({}, {}, event, {fields.begin(), fields.end()});
    logEvent(ok ? "info" : "error", event, fields);
    if (!ok) {
        closeProject(false);
        error = resumeError;
        return false;
    }
    error.clear();
    return true;
}

std::uint64_t workingRootSequence(const std::filesystem::path& path)
{
    return store::workingRootGenerationFromPath(path);
}

} // namespace kestrivan::service
