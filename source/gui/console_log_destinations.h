#pragma once

// The log files a captured console line is written to: the global log for the
// whole life of the capture, and the open project's processing log while the
// interface has attached it.

#include "gui/global_log.h"
#include "gui/process_console_capture.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>

namespace kestrivan::gui {

struct ProcessConsoleCapture::Destination {
    std::uint64_t generation = 0;
    std::filesystem::path path;
    // Used by the global destination only; a project destination keeps the
    // defaults.
    GlobalLogWriter writer;

    // Serialises this destination's writes; never held together with the
    // state mutex.
    std::mutex writeMutex;
    std::mutex stateMutex;
    // Signalled whenever inFlight falls, so retirement waiters can finish.
    std::condition_variable inFlightChanged;
    std::uint64_t inFlight = 0;
    std::uint64_t attempted = 0;
    std::uint64_t failures = 0;
    bool failureReported = false;
    QString firstFailureLine;
};

} // namespace kestrivan::gui
