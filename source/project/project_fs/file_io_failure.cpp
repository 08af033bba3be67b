#include "project/project_fs/file_io_failure.h"

#include "project/project_fs/project_io_failure.h"

#include <cerrno>
#include <cstring>

namespace kestrivan::fs {
namespace {

// GNU strerror_r returns the text (possibly not in `buffer`); the XSI one
// fills `buffer` and returns a status. Both shapes are handled.
[[maybe_unused]] const char* pickMessage(const char* result, const char*)
{
    return result;
}
[[maybe_unused]] const char* pickMessage(int status, const char* buffer)
{
    return status == 0 ? buffer : "Unknown error";
}

std::string systemText(int error)
{
    char buffer[256] = {};
    return pickMessage(strerror_r(error, buffer, sizeof buffer), buffer);
}

} // namespace

FileOpError::FileOpError(std::string operation, std::filesystem::path path1, int error)
    : FileOpError(std::move(operation), std::move(path1), std::filesystem::path(), error)
{
}

FileOpError::FileOpError(std::string operationName, std::filesystem::path firstPath,
                         std::filesystem::path secondPath, int error)
    : operation(std::move(operationName)), path1(std::move(firstPath)), path2(std::move(secondPath)),
      value(error != 0 ? error : errno)
{
    message = systemText(value);
}

FileOpError::FileOpError(std::string operationName, std::filesystem::path firstPath, std::string text)
    : operation(std::move(operationName)), path1(std::move(firstPath)), message(std::move(text))
{
}

FileOpError* lastFileOpError()
{
    thread_local FileOpError record;
    return &record;
}

std::error_code fileOpErrorCode(const FileOpError& error)
{
    if (error.value != 0) {
        return {error.value, error.category != nullptr ? *error.category : std::generic_category()};
    }
    if (!error.operation.empty()) {
        return {EIO, std::generic_category()};
    }
    return {0, std::system_category()};
}

std::string formatFileIoFailure(const FileOpError& error)
{
    std::string text = error.operation;
    if (!error.path1.empty()) {
        text += " path1_percent_encoded=";
        text += gui::percentEncodePath(error.path1);
    }
    if (!error.path2.empty()) {
        text += " path2_percent_encoded=";
        text += gui::percentEncodePath(error.path2);
    }
    if (error.value != 0) {
        text += " error_code=";
        text += std::to_string(error.value);
        text += " category=";
        text += error.category != nullptr ? error.category->name() : std::generic_category().name();
    }
    if (!error.message.empty()) {
        text += " msg=";
        text += error.message;
    }
    return text;
}

FileIoFailure FileIoFailure::fromRecord(const FileOpError& record, std::filesystem::path path, std::string operation,
                                        std::uint64_t bytesTransferred, std::uint64_t bytesTotal)
{
    FileIoFailure failure;
    failure.path = std::move(path);
    failure.operation = std::move(operation);
    failure.nativeError = record.value;
    failure.errorCode = fileOpErrorCode(record);
    failure.message = record.message;
    failure.bytesTransferred = bytesTransferred;
    failure.bytesTotal = bytesTotal;
    return failure;
}

FileIoFailure FileIoFailure::fromNativeError(int error, std::filesystem::path path, std::string operation,
                                             std::string message, std::uint64_t bytesTransferred,
                                             std::uint64_t bytesTotal)
{
    FileIoFailure failure;
    failure.path = std::move(path);
    failure.operation = std::move(operation);
    failure.nativeError = error;
    failure.errorCode = std::error_code(0, std::system_category());
    failure.message = std::move(message);
    failure.bytesTransferred = bytesTransferred;
    failure.bytesTotal = bytesTotal;
    return failure;
}

bool retryAfterFailure(const FileIoRetryPolicy& policy, std::int32_t& attempts, const FileIoFailure& failure)
{
    if (!mayAskForRetry(policy, attempts)) {
        return false;
    }
    if (policy.onFailure(failure) == FileIoRetryDecision::Abort) {
        return false;
    }
    ++attempts;
    return true;
}

void escalateIfNoSpace(const FileOpError& failure, const char* stage, const std::filesystem::path& workingFolder,
                       const std::filesystem::path& target)
{
    const std::error_code error = fileOpErrorCode(failure);
    if (error == std::errc::no_space_on_device) {
        gui::throwProjectIoFailure(error, workingFolder, target, stage);
    }
}

} // namespace kestrivan::fs
