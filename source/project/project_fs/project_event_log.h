#pragma once

// The project event log: one machine-readable line per event, appended to
// "logs/project.log" of a project's files folder (or of the folder a
// read-only diagnostics session redirects it to).
//
// A line reads
//   ts="<UTC>" level="<level>" event="<name>" files_dir="<path>"
//   log_path="<path>"[ read_only_redirect="true"] <key>="<value>"...
// with every value quoted by quoteEventValue. Logging never makes an
// operation fail: without a project, or when the log cannot be opened, the
// line goes to standard error behind a prefix, and no exception leaves
// logProjectEvent. The log is reached beneath its folder without following
// a symbolic link, and only a regular file is appended to (opened without
// blocking); a refused log is named on standard error with
// "project_event_log_refused" before the fallback line.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivan::store {

// One caller field of an event. Numbers are passed as their decimal text,
// paths through formatEventPathField.
struct EventField {
    std::string key;
    std::string value;
};

// Appends one event line to the log of `filesDir` (empty: no project, the
// line goes to standard error). Never throws.
void logProjectEvent(const std::filesystem::path& filesDir, std::string_view level, std::string_view event,
                     const EventField* fields, std::size_t fieldCount) noexcept;
void logProjectEvent(const std::filesystem::path& filesDir, std::string_view level, std::string_view event,
                     std::initializer_list<EventField> fields = {}) noexcept;
void logProjectEvent(const std::filesystem::path& filesDir, std::string_view level, std::string_view event,
                     const std::vector<EventField>& fields) noexcept;

// The absolute (when that is possible), lexically normal, "/"-joined form of
// a path, unquoted; empty for an empty path.
std::string formatEventPathField(const std::filesystem::path& path);

// The text in double quotes, with tab, line feed, carriage return, the
// double quote and the backslash escaped by a backslash; every other byte
// unchanged.
std::string quoteEventValue(std::string_view text);

// std::filesystem::absolute of the path (the path itself when that fails),
// lexically normalised.
std::filesystem::path absoluteLexicallyNormal(const std::filesystem::path& path);

// `filesDir` / "logs" / "project.log": the log of a files folder without a
// redirect.
std::filesystem::path projectEventLogPath(const std::filesystem::path& filesDir);

// Sends the events of `filesDir` to `redirectDir` until released. The most
// recent registration of a files folder is the active one. Both do nothing
// when either path is empty.
void registerEventLogRedirect(const std::filesystem::path& filesDir, const std::filesystem::path& redirectDir);
void releaseEventLogRedirect(const std::filesystem::path& filesDir,
                             const std::filesystem::path& redirectDir) noexcept;

// The active redirect folder of `filesDir`, or `filesDir` exactly as passed.
std::filesystem::path resolveEventLogDirectory(const std::filesystem::path& filesDir);

// fsyncs the log file and its folder; true only when both succeed (details in
// the thread's FileOpError). False for an empty files folder. Never throws.
bool syncProjectEventLog(const std::filesystem::path& filesDir) noexcept;

} // namespace kestrivan::store
