#pragma once

// Failure records of file operations and the retry protocol around them.
//
// The durable file operations do not throw for ordinary file-system
// failures: they return a flag or a result and leave the failure in the
// calling thread's FileOpError. An operation given a retry policy with a
// callback asks it (Retry or Abort) before giving up. A full disk at the
// point of giving up is the one failure that becomes an exception.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kestrivan::fs {

// The latest failed primitive of the calling thread.
struct FileOpError {
    std::string operation;          // failure name such as "open_tmp_failed"; empty when none
    std::filesystem::path path1;    // the file or folder concerned
    std::filesystem::path path2;    // destination of a two-path operation
    std::int32_t value = 0;         // error number; 0 when none
    std::string message;            // system text for `value`, or a fixed text
    const std::error_category* category = &std::generic_category();

    FileOpError() = default;
    // `error` 0 takes the current errno; the message is the system's text.
    FileOpError(std::string operation, std::filesystem::path path1, int error);
    FileOpError(std::string operation, std::filesystem::path path1, std::filesystem::path path2, int error);
    // A failure described by text: `value` 0, generic category (callers set
    // both from an error code where they have one).
    FileOpError(std::string operation, std::filesystem::path path1, std::string message);
};

// The calling thread's record; created on first use, lives until thread exit.
FileOpError* lastFileOpError();

// The error a record stands for: (value, category) when it has a value,
// else an input/output error when it names a failure, else no error.
std::error_code fileOpErrorCode(const FileOpError& error);

// "<operation>[ path1_percent_encoded=..][ path2_percent_encoded=..]
// [ error_code=<n> category=<name>][ msg=<message>]"; empty for the empty
// record.
std::string formatFileIoFailure(const FileOpError& error);

// One failed file operation, as handed to a retry callback.
struct FileIoFailure {
    std::filesystem::path path;            // the file concerned
    std::filesystem::path destinationPath; // destination of a move; empty otherwise
    std::string operation;                 // operation name shown to the user
    std::int32_t nativeError = 0;          // error number, 0 when none
    std::error_code errorCode;             // value and category, value 0 when none
    std::string message;                   // text of the failing step; may be empty
    std::uint64_t bytesTransferred = 0;
    std::uint64_t bytesTotal = 0;          // 0 when the operation has no size

    // From a failure record: its number and message; errorCode as
    // fileOpErrorCode, except that no failure at all reads as (0, system).
    static FileIoFailure fromRecord(const FileOpError& record, std::filesystem::path path, std::string operation,
                                    std::uint64_t bytesTransferred = 0, std::uint64_t bytesTotal = 0);
    // From a bare error number: errorCode stays (0, system).
    static FileIoFailure fromNativeError(int error, std::filesystem::path path, std::string operation,
                                         std::string message = {}, std::uint64_t bytesTransferred = 0,
                                         std::uint64_t bytesTotal = 0);
};

enum class FileIoRetryDecision : std::int32_t { Retry = 0, Abort = 1 };

// Answers true to give the operation up, false to try it once more: the
// older yes/no form of a retry callback, still accepted by the policy.
using FileIoFailureHandler = std::function<bool(const FileIoFailure&)>;

// The retry callback of a policy. Also built from a yes/no handler, whose
// true means Abort and false Retry; an empty handler gives an empty callback.
class FileIoRetryCallback : public std::function<FileIoRetryDecision(const FileIoFailure&)> {
    using Base = std::function<FileIoRetryDecision(const FileIoFailure&)>;

public:
    FileIoRetryCallback() = default;
    FileIoRetryCallback(std::nullptr_t) {}

    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FileIoRetryCallback> &&
                 std::is_invocable_r_v<FileIoRetryDecision, F&, const FileIoFailure&> &&
                 !std::is_same_v<std::invoke_result_t<F&, const FileIoFailure&>, bool>)
    FileIoRetryCallback(F callback) : Base(std::move(callback))
    {
    }

    template <typename F>
        requires(std::is_same_v<std::invoke_result_t<F&, const FileIoFailure&>, bool>)
    FileIoRetryCallback(F handler)
    {
        if constexpr (std::is_pointer_v<F> || std::is_same_v<F, std::function<bool(const FileIoFailure&)>>) {
            if (!handler) {
                return; // an empty handler stays an empty callback
            }
        }
        Base::operator=([handler = std::move(handler)](const FileIoFailure& failure) mutable {
            return handler(failure) ? FileIoRetryDecision::Abort : FileIoRetryDecision::Retry;
        });
    }
};

// How an operation reacts to a failure: without a callback the first
// failure stands; with one, it is asked at most `maxRetries` times per
// operation (so the operation runs at most maxRetries + 1 times).
struct FileIoRetryPolicy {
    FileIoRetryCallback onFailure;
    std::int32_t maxRetries = 3;
};

// Whether an operation that has already retried `attempts` times may ask the
// policy once more.
inline bool mayAskForRetry(const FileIoRetryPolicy& policy, std::int32_t attempts)
{
    return static_cast<bool>(policy.onFailure) && attempts < policy.maxRetries;
}

// One step of the retry protocol: true when the policy has a callback, has
// retries left (`attempts` below maxRetries) and the callback answers
// Retry; `attempts` then counts the retry. Exceptions of the callback pass
// through.
bool retryAfterFailure(const FileIoRetryPolicy& policy, std::int32_t& attempts, const FileIoFailure& failure);

// The no-space escalation of an operation that gives up: when the record's
// error (fileOpErrorCode) is "no space left on device", throws the
// "insufficient_disk_space" project I/O failure naming `stage`, the working
// folder and the target. Otherwise returns.
void escalateIfNoSpace(const FileOpError& failure, const char* stage, const std::filesystem::path& workingFolder,
                       const std::filesystem::path& target);

} // namespace kestrivan::fs
