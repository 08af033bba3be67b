#include "project/project_service/project_service.h"

#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_writer_lock.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/session_markers.h"
#include "project/project_store/working_recovery.h"
#include "project/project_service/project_service_internal.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <iostream>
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

// No project is open during the start-up operations, so their events go to
// standard error, which the console capture stores in the global log.
void logStartupEvent(std::string_view event, const std::vector<Field>& fields)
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
}

std::string pathField(const std::filesystem::path& path)
{
    return path.generic_string();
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

bool ProjectService::startupDiscard(const store::WorkingRecoveryOffer& offer, bool deleteTempSession,
                                    std::error_code& error)
{
    const auto start = Clock::now();
    logStartupEvent("service.startup_discard.start", {{"session_id", offer.sessionId},
                                                {"project_uuid", formatUuid(offer.projectUuid)},
                                                {"temp_session_path", pathField(offer.tempSessionPath)},
                                                {"delete_temp_dir", boolField(deleteTempSession)}});

    const auto fail = [&](ServiceError reason) {
        error = make_error_code(reason);
        logStartupEvent("service.startup_discard.fail", {{"session_id", offer.sessionId},
                                                  {"reason", error.message()},
                                                  {"files_path", pathField(offer.filesPath)},
                                                  {"error", error.message()},
                                                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    };

    if (offer.sessionId.empty() || offer.tempSessionPath.empty() || offer.filesPath.empty()) {
        return fail(ServiceError::InvalidOffer);
    }
    // The audit and the deletion may only happen under the project's writer
    // lock, which this service cannot take yet; refusing here leaves every
    // recovery file as it is.
    return fail(ServiceError::ProjectWriterLockUnavailable);
}

bool ProjectService::startupRecover(const store::WorkingRecoveryOffer& offer, std::error_code& error)
{
    const auto start = Clock::now();
    logStartupEvent("service.startup_recover.start", {{"session_id", offer.sessionId},
                                               {"project_uuid", formatUuid(offer.projectUuid)},
                                               {"kvx_path", pathField(offer.projectFilePath)},
                                               {"temp_session_path", pathField(offer.tempSessionPath)}});

    // `cause` is the underlying error when there is one (it is what the user
    // is shown); the reason always names the check that failed.
    const auto fail = [&](ServiceError reason, std::vector<Field> extra = {}, std::error_code cause = {}) {
        error = cause ? cause : make_error_code(reason);
        std::vector<Field> fields{{"session_id", offer.sessionId}, {"reason", make_error_code(reason).message()}};
        for (auto& field : extra) {
            fields.push_back(std::move(field));
        }
        fields.emplace_back("error", error.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logStartupEvent("service.startup_recover.fail", fields);
        return false;
    };

    if (offer.projectFilePath.empty() || offer.tempSessionPath.empty() || offer.sessionId.empty()) {
        return fail(ServiceError::InvalidOffer);
    }
    // No project is ever open before this point in this service, so the
    // already-open refusal cannot arise here.

    std::error_code statusError;
    const auto status = std::filesystem::status(offer.tempSessionPath, statusError);
    if (!std::filesystem::exists(status)) {
        // A folder that cannot be inspected is reported with the system's own
        // error rather than thrown at the start-up sequence.
        const bool plainlyMissing = !statusError || statusError == std::errc::no_such_file_or_directory ||
                                    statusError == std::errc::not_a_directory;
        return fail(ServiceError::TempSessionNotFound, {{"temp_session_path", pathField(offer.tempSessionPath)}},
                    plainlyMissing ? std::error_code{} : statusError);
    }
    if (!offer.allAssetsAvailable) {
        return fail(ServiceError::MissingTempAssets, {{"missing_count", std::to_string(offer.missingCount)}});
    }
    // Reopening the project for writing needs the project store's root and
    // lock handling, which this service does not have yet: the offer is
    // refused before anything is opened, so its files stay untouched.
    return fail(ServiceError::OpenProjectFailed);
}

} // namespace kestrivan::service
