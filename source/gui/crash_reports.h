#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrivan::gui {

// The report the previous run left for the user: the marker named it and it
// could be read.
struct PreviousCrashReport {
    std::filesystem::path reportPath;
    std::string text;
};

// Makes `folder` the crash report folder (creating it when possible; a
// failure here is left to the writer) and installs crashTerminateHandler as
// the terminate handler, replacing any earlier one. May be called again.
void installCrashHandler(const std::filesystem::path& folder) noexcept;

// Writes one report durably and makes it the pending one. Returns its full
// path, or an empty path when no report could be completed. Never throws;
// callable from any thread once a folder is installed.
std::filesystem::path writeCrashReport(std::string_view category, std::string_view message) noexcept;

// The pending report named by the marker, when it exists and can be read.
std::optional<PreviousCrashReport> detectPreviousCrash() noexcept;

// Forgets the pending report (removes the marker); reports stay on disk.
void acknowledgePreviousCrash() noexcept;

// The std::terminate handler: writes one "uncaught_exception" report for the
// whole process, then aborts.
[[noreturn]] void crashTerminateHandler() noexcept;

} // namespace kestrivan::gui
