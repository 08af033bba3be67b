#pragma once

// First-failure dispatch for operations that run on several threads.
//
// Every thread function of an operation ends in
//     catch (...) { dispatcher.dispatch(); }
// The first exception is kept and every registered target (the operation's
// queues) is cancelled so that no thread stays blocked; the starting thread
// joins everything and then calls rethrowIfFailed().

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kestrivan::base::parallel {

// Thrown by cooperative cancellation points when the user asked to stop.
class CooperativeCancellationError : public std::runtime_error {
public:
    CooperativeCancellationError() : std::runtime_error("processing canceled") {}
};

// Anything that a failure elsewhere must be able to wake and shut down.
class ExceptionCancellationTarget {
public:
    virtual ~ExceptionCancellationTarget() = default;
    // Wakes every thread blocked in the target; final, idempotent, any thread.
    virtual void cancel() noexcept = 0;
};

class ExceptionDispatcher {
public:
    ExceptionDispatcher() = default;
    ExceptionDispatcher(const ExceptionDispatcher&) = delete;
    ExceptionDispatcher& operator=(const ExceptionDispatcher&) = delete;
    ExceptionDispatcher(ExceptionDispatcher&&) = delete;
    ExceptionDispatcher& operator=(ExceptionDispatcher&&) = delete;
    ~ExceptionDispatcher() = default;

    // Records the exception being handled; meant as the whole body of a
    // catch (...) handler. Outside a handler it does nothing.
    void dispatch() { dispatch(std::current_exception()); }

    void dispatch(std::exception_ptr exception) {
        if (!exception) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (firstException_) {
            return;  // the first failure wins; targets were already cancelled
        }
        firstException_ = std::move(exception);
        failed_.store(true, std::memory_order_release);
        for (ExceptionCancellationTarget* target : targets_) {
            target->cancel();
        }
    }

    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

    void rethrowIfFailed() const {
        std::exception_ptr exception;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            exception = firstException_;
        }
        if (exception) {
            std::rethrow_exception(exception);
        }
    }

    // A target registered after the failure is cancelled right away.
    void registerTarget(ExceptionCancellationTarget& target) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(targets_.begin(), targets_.end(), &target) == targets_.end()) {
            targets_.push_back(&target);
        }
        if (firstException_) {
            target.cancel();
        }
    }

    void unregisterTarget(ExceptionCancellationTarget& target) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = std::find(targets_.begin(), targets_.end(), &target);
        if (found != targets_.end()) {
            targets_.erase(found);
        }
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr firstException_;
    std::atomic<bool> failed_{false};
    std::vector<ExceptionCancellationTarget*> targets_;
};

}  // namespace kestrivan::base::parallel
