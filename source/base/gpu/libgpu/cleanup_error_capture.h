#pragma once

// Errors raised while GPU resources are released (destructors, release
// paths) must never propagate. They are written to standard error and, when
// the releasing thread has installed a capture record, kept there as that
// thread's first clean-up error so that the work owning the thread can fail
// properly afterwards.
//
// Header-only on purpose: the foundation library's worker pipelines install
// captures on their threads and must not link the GPU layer.

#include <cstdio>
#include <exception>

namespace gpu {

// One capture record; the installing code keeps it on its own stack.
struct CleanupErrorCapture {
    // The record that was current on this thread when this one was installed.
    CleanupErrorCapture* previous = nullptr;
    // The first clean-up error reported while this record was current.
    std::exception_ptr first_error;
};

// Innermost capture record installed on the running thread, or null.
inline thread_local CleanupErrorCapture* currentCleanupErrorCapture = nullptr;

// Installs a record for the lifetime of the scope and restores the previous
// one on every way out, so captures nest strictly.
class CleanupErrorCaptureScope {
public:
    CleanupErrorCaptureScope() noexcept {
        record_.previous = currentCleanupErrorCapture;
        currentCleanupErrorCapture = &record_;
    }
    ~CleanupErrorCaptureScope() { currentCleanupErrorCapture = record_.previous; }

    CleanupErrorCaptureScope(const CleanupErrorCaptureScope&) = delete;
    CleanupErrorCaptureScope& operator=(const CleanupErrorCaptureScope&) = delete;

    const std::exception_ptr& firstError() const noexcept { return record_.first_error; }
    CleanupErrorCapture& record() noexcept { return record_; }

private:
    CleanupErrorCapture record_;
};

// Called inside a catch handler of a clean-up path with a short stage name.
// Stores the exception being handled in the thread's capture record when one
// is installed and still empty, and writes one line to standard error.
// Outside a handler there is nothing to report and nothing happens.
inline void reportCleanupError(const char* stage) noexcept {
    const std::exception_ptr error = std::current_exception();
    if (!error) {
        return;
    }
    CleanupErrorCapture* const capture = currentCleanupErrorCapture;
    if (capture != nullptr && !capture->first_error) {
        capture->first_error = error;
    }
    const int captured = capture != nullptr ? 1 : 0;
    const char* const stage_text = stage != nullptr ? stage : "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        std::fprintf(stderr, "GPU cleanup error stage=%s captured=%d: %s\n", stage_text, captured,
                     exception.what());
    } catch (...) {
        std::fprintf(stderr, "GPU cleanup error stage=%s captured=%d: unknown exception\n", stage_text,
                     captured);
    }
}

}  // namespace gpu
