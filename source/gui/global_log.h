#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>

namespace kestrivan::gui {

// The per-user global log: where it lives and how large it may grow. A plain
// value; every copy appends to the same file under one process-wide mutex.
struct GlobalLogWriter {
    static constexpr std::int32_t kMinimumMaxSizeMb = 1;
    static constexpr std::int32_t kMaximumMaxSizeMb = 10240;
    static constexpr std::int32_t kDefaultMaxSizeMb = 100;

    std::filesystem::path path; // empty: there is no global log
    std::int32_t maxSizeMb = kDefaultMaxSizeMb;

    GlobalLogWriter() = default;
    GlobalLogWriter(std::filesystem::path logPath, std::int32_t limitMb);
    // Copies clamp the limit into 1..10240.
    GlobalLogWriter(const GlobalLogWriter& other);
    GlobalLogWriter& operator=(const GlobalLogWriter& other);

    // Appends one entry (a line feed is added when missing). When the append
    // would cross the limit, the file is first cut back to its newest whole
    // lines within three quarters of the limit. Lines mentioning "ceres" are
    // dropped and count as written. False when nothing could be written,
    // including re-entry from the same thread. Never throws.
    bool append(const QString& line) const;
};

// The application data folder joined with "logs/global.log".
std::filesystem::path defaultGlobalLogPath();

// Reads "paths/globalLogPath" and "paths/globalLogMaxSizeMB"; blank or
// invalid values give the defaults.
GlobalLogWriter loadGlobalLogSettings();

// Stores both settings; false for an empty path (nothing stored) or when the
// settings report an error after syncing.
bool saveGlobalLogSettings(const GlobalLogWriter& writer);

// True while the calling thread is inside GlobalLogWriter::append.
bool isGlobalLogWriteInProgress();

} // namespace kestrivan::gui
