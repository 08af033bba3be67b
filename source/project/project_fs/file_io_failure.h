#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace kestrivan::fs {

// One failed file operation, as handed to a failure handler that decides
// whether the operation is tried again.
struct FileIoFailure {
    std::filesystem::path path;            // the file concerned
    std::filesystem::path destinationPath; // destination of a move; empty otherwise
    std::string operation;                 // operation name shown to the user
    std::int32_t nativeError = 0;          // error number, 0 when none
    std::error_code errorCode;             // value and category, value 0 when none
    std::string message;                   // text of the failing step; may be empty
    std::uint64_t bytesTransferred = 0;
    std::uint64_t bytesTotal = 0;          // 0 when the operation has no size
};

// Answers true to give the operation up, false to try it once more.
using FileIoFailureHandler = std::function<bool(const FileIoFailure&)>;

// How an operation reacts to a failure: without a handler the first failure
// stands; with one, the handler is asked at most `maxRetries` times.
struct FileIoRetryPolicy {
    FileIoFailureHandler onFailure;
    std::int32_t maxRetries = 3;
};

} // namespace kestrivan::fs
