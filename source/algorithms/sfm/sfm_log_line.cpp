#include "algorithms/sfm/sfm_log_line.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace kestrivan::algorithms::sfm {
namespace {

struct SfmLogState {
    std::shared_ptr<const SfmLogSink> sink;
    std::mutex sink_mutex;       // guards `sink`
    std::mutex sink_call_mutex;  // held while a sink runs: sinks never run twice at once
    std::atomic<std::int32_t> concurrent_scopes{0};
};

// Built on first use (the first line or guard of the process) and kept until
// exit: never destroyed, so lines written from static destructors still find it.
SfmLogState& logState() {
    static SfmLogState* const state = new SfmLogState();
    return *state;
}

}  // namespace

SfmLogLine::SfmLogLine(std::ostream& out) : out_(out), out_flags_(out.flags()), out_precision_(out.precision()) {
    SfmLogState& state = logState();
    {
        const std::lock_guard lock(state.sink_mutex);
        sink_ = state.sink;
    }
    if (state.concurrent_scopes.load(std::memory_order_acquire) != 0) {
        sync_ = std::make_unique<std::osyncstream>(out_.rdbuf());
    }
}

SfmLogLine::~SfmLogLine() {
    // Destroying the synchronised stream emits its text in one piece.
    if (sync_) {
        sync_.reset();
    } else {
        out_.flags(out_flags_);
        out_.precision(out_precision_);
    }
    if (!sink_) {
        return;
    }
    try {
        const std::string text = copy_.str();
        if (!text.empty()) {
            const std::lock_guard lock(logState().sink_call_mutex);
            (*sink_)(text);
        }
    } catch (...) {
        // The line is already on its stream; a failing sink must not reach
        // the stage that wrote it.
    }
}

SfmLogLine& SfmLogLine::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    target() << manipulator;
    if (sink_) {
        copy_ << manipulator;
    }
    return *this;
}

SfmLogLine& SfmLogLine::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    target() << manipulator;
    if (sink_) {
        copy_ << manipulator;
    }
    return *this;
}

ScopedSfmLogSink::ScopedSfmLogSink(SfmLogSink sink) {
    if (!sink) {
        return;
    }
    auto handle = std::make_shared<const SfmLogSink>(std::move(sink));
    SfmLogState& state = logState();
    const std::lock_guard lock(state.sink_mutex);
    previous_ = std::move(state.sink);
    state.sink = std::move(handle);
    installed_ = true;
}

ScopedSfmLogSink::~ScopedSfmLogSink() {
    if (!installed_) {
        return;
    }
    std::shared_ptr<const SfmLogSink> replaced;
    SfmLogState& state = logState();
    {
        const std::lock_guard lock(state.sink_mutex);
        replaced = std::exchange(state.sink, std::move(previous_));
    }
    // `replaced` dies here, outside the lock; open lines keep their own share.
}

ScopedConcurrentSfmLogging::ScopedConcurrentSfmLogging() {
    logState().concurrent_scopes.fetch_add(1, std::memory_order_acq_rel);
}

ScopedConcurrentSfmLogging::~ScopedConcurrentSfmLogging() {
    logState().concurrent_scopes.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kestrivan::algorithms::sfm
