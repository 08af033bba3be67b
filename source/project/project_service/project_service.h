#pragma once

#include "project/project_fs/file_io_failure.h"
#include "project/project_service/application_paths.h"

#include <filesystem>
#include <functional>
#include <system_error>
#include <type_traits>

namespace kestrivan::store {
struct WorkingRecoveryOffer;
}

namespace kestrivan::service {

// Why a project-service operation failed. The message of each code is the
// reason written into the operation's fail event; each also compares equal to
// the matching generic condition (invalid_argument, device_or_resource_busy,
// no_such_file_or_directory, io_error).
enum class ServiceError {
    InvalidOffer = 1,
    AlreadyOpen,
    TempSessionNotFound,
    MissingTempAssets,
    OpenProjectFailed,
    WorkingRootNotFound,
    IntegrityIssuesFound,
    ProjectWriterLockUnavailable,
    DurableAuditWriteFailed,
};

const std::error_category& serviceErrorCategory() noexcept;
std::error_code make_error_code(ServiceError error) noexcept;

// Asked after a failed durable write of the service: true gives the operation
// up (the failure stands), false asks for another attempt.
using FileOperationFailureHandler = fs::FileIoFailureHandler;

class ProjectService {
public:
    // Keeps the three folders; opens nothing and touches no file.
    explicit ProjectService(ApplicationPaths paths);
    ~ProjectService();

    ProjectService(const ProjectService&) = delete;
    ProjectService& operator=(const ProjectService&) = delete;

    const std::filesystem::path& processingTempRoot() const noexcept { return processing_temp_root_; }
    const std::filesystem::path& recoveryRegistryRoot() const noexcept { return recovery_registry_root_; }
    const std::filesystem::path& cacheRoot() const noexcept { return cache_root_; }

    // Replaces the handler and the retry limit handed to every durable write
    // of the service (the limit counts retries: with 3 an operation is
    // attempted at most four times).
    void setFileOperationFailureHandler(FileOperationFailureHandler handler, int retryLimit);
    const FileOperationFailureHandler& fileOperationFailureHandler() const noexcept
    {
        return file_operation_failure_handler_;
    }
    int fileOperationRetryLimit() const noexcept { return file_operation_attempts_; }

    // Gives up a working session found at start-up, before any project is
    // open. Returns true on success; on failure sets `error` and leaves the
    // session's files in place.
    bool startupDiscard(const store::WorkingRecoveryOffer& offer, bool deleteTempSession, std::error_code& error);

    // Reopens the offer's project with the recovered working session as its
    // unsaved state. Returns true on success; on failure sets `error`, leaves
    // the session's files in place and no project open.
    bool startupRecover(const store::WorkingRecoveryOffer& offer, std::error_code& error);

private:
    std::filesystem::path processing_temp_root_;
    std::filesystem::path recovery_registry_root_;
    std::filesystem::path cache_root_;
    FileOperationFailureHandler file_operation_failure_handler_;
    int file_operation_attempts_ = 3;
};

} // namespace kestrivan::service

template <>
struct std::is_error_code_enum<kestrivan::service::ServiceError> : std::true_type {};
