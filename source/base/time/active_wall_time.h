#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/rassert/rassert.h"

namespace kestrivan::base::time {

// Union of the threads' enter()..leave() intervals in wall time (see below).
class ActiveWallTime {
public:
    void enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (active_ == 0U) { start_ = std::chrono::steady_clock::now(); }
        ++active_;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        RASSERT_SITE(37213103604102640ULL, active_ > 0U, active_);
        if (--active_ == 0U) { total_ += elapsedSecondsSince(start_); }
    }
    double seconds() const {
        std::lock_guard<std::mutex> lock(mutex_);
        RASSERT_SITE(40913103604102674ULL, active_ == 0U, active_);
        return total_;
    }

private:
    // Overlapping intervals of different threads count once: the total is the
    // wall time during which at least one thread was active, not the sum of
    // per-thread times. seconds() may only be read once nobody is active.
    static double elapsedSecondsSince(std::chrono::steady_clock::time_point start) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
    }

    mutable std::mutex mutex_;
    std::uint64_t active_ = 0;
    std::chrono::steady_clock::time_point start_{};
    double total_ = 0.0;
};

}  // namespace kestrivan::base::time
