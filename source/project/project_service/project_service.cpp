#include "project/project_service/project_service.h"

#include "project/project_store/working_recovery.h"

#include <chrono>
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

std::string formatElapsedSeconds(Clock::time_point start)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(micros) / 1e6);
    return text;
}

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
void logEvent(std::string_view event, const std::vector<Field>& fields)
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
    : processing_temp_root_(std::move(paths.processingTempRoot)),
      recovery_registry_root_(std::move(paths.recoveryRoot)),
      cache_root_(std::move(paths.projectCacheRoot))
{
}

// No project can be open yet, so there is no writer lock, listener or
// session record to release.
ProjectService::~ProjectService() = default;

void ProjectService::setFileOperationFailureHandler(FileOperationFailureHandler handler, int retryLimit)
{
    file_operation_failure_handler_ = std::move(handler);
    file_operation_attempts_ = retryLimit;
}

bool ProjectService::startupDiscard(const store::WorkingRecoveryOffer& offer, bool deleteTempSession,
                                    std::error_code& error)
{
    const auto start = Clock::now();
    logEvent("service.startup_discard.start", {{"session_id", offer.sessionId},
                                                {"project_uuid", formatUuid(offer.projectUuid)},
                                                {"temp_session_path", pathField(offer.tempSessionPath)},
                                                {"delete_temp_dir", boolField(deleteTempSession)}});

    const auto fail = [&](ServiceError reason) {
        error = make_error_code(reason);
        logEvent("service.startup_discard.fail", {{"session_id", offer.sessionId},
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
    logEvent("service.startup_recover.start", {{"session_id", offer.sessionId},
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
        logEvent("service.startup_recover.fail", fields);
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
