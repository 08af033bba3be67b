#include "project/project_fs/project_event_log.h"

#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/project_folder_confinement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>

namespace kestrivan::store {
namespace {

struct RedirectRegistry {
    std::mutex mutex;
    std::map<std::filesystem::path, std::vector<std::filesystem::path>> redirects;
};

RedirectRegistry& registry()
{
    static RedirectRegistry instance;
    return instance;
}

std::string utcNowText()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, length);
}

void writeToStandardError(std::string_view prefix, std::string_view line) noexcept
{
    std::fwrite(prefix.data(), 1, prefix.size(), stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

enum class AppendOutcome { Appended, Failed, Escaped, NotRegular };

// Appends the whole line to "logs/project.log" of `directory`. The folder
// "logs" is created and opened beneath `directory` and the file opened
// without following a symbolic link, so a link planted as "logs" or as
// "project.log" cannot make the log append to some other file. The file is
// opened without blocking and must be a regular file: a FIFO planted under
// its name would otherwise hold the open (and the operation that logs) for
// ever. Write errors are not reported.
AppendOutcome appendLine(const std::filesystem::path& directory, const std::string& line)
{
    // A missing project folder is created too: events are logged before the
    // skeleton exists.
    const fs::UniqueFd logs = fs::createDirectoriesBeneath(directory, directory / "logs");
    if (!logs) {
        return fs::isPathEscapeError(errno) ? AppendOutcome::Escaped : AppendOutcome::Failed;
    }
    const int fd = ::openat(logs.get(), "project.log",
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        // ENXIO: a FIFO without a reader (or a device) under the name.
        return errno == ENXIO ? AppendOutcome::NotRegular : AppendOutcome::Failed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return AppendOutcome::NotRegular;
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
    return AppendOutcome::Appended;
}

void logEvent(const std::filesystem::path& filesDir, std::string_view level, std::string_view event,
              const EventField* fields, std::size_t fieldCount) noexcept
{
    try {
        const std::filesystem::path directory = resolveEventLogDirectory(filesDir);
        std::filesystem::path logPath;
        if (!filesDir.empty()) {
            logPath = directory / "logs" / "project.log";
        }

        std::string line;
        line.reserve(256);
        line += "ts=";
        line += quoteEventValue(utcNowText());
        line += " level=";
        line += quoteEventValue(level);
        line += " event=";
        line += quoteEventValue(event);
        line += " files_dir=";
        line += quoteEventValue(formatEventPathField(filesDir));
        line += " log_path=";
        line += quoteEventValue(formatEventPathField(logPath));
        if (directory != filesDir) {
            line += " read_only_redirect=\"true\"";
        }
        for (std::size_t i = 0; i < fieldCount; ++i) {
            line += ' ';
            line += fields[i].key;
            line += '=';
            line += quoteEventValue(fields[i].value);
        }
        line += '\n';

        if (filesDir.empty()) {
            writeToStandardError("project_event_log_no_project ", line);
            return;
        }
        const AppendOutcome outcome = appendLine(directory, line);
        if (outcome == AppendOutcome::Appended) {
            return;
        }
        if (outcome != AppendOutcome::Failed) {
            // A refusal is a planted entry, not a passing failure: say so.
            std::string refusal = "project_event_log_refused reason=";
            refusal += outcome == AppendOutcome::Escaped
                           ? quoteEventValue("path_escape: a folder below the project folder is a symbolic link")
                           : quoteEventValue("not_regular_file: the log is not a regular file");
            refusal += " log_path=";
            refusal += quoteEventValue(formatEventPathField(logPath));
            refusal += '\n';
            writeToStandardError({}, refusal);
        }
        writeToStandardError("project_event_log_fallback ", line);
    } catch (const std::exception& error) {
        try {
            std::string text = "project_event_log_exception event=\"";
            text += event;
            text += "\" error=\"";
            text += error.what();
            text += "\"\n";
            writeToStandardError({}, text);
        } catch (...) {
        }
    } catch (...) {
        try {
            std::string text = "project_event_log_unknown_exception event=\"";
            text += event;
            text += "\"\n";
            writeToStandardError({}, text);
        } catch (...) {
        }
    }
}

} // namespace

void logProjectEvent(const std::filesystem::path& filesDir, std::string_view level, std::string_view event,
                     const EventField* fields, std::size_t fieldCount) noexcept
{
    logEvent(filesDir, level, event, fields, fieldCount);
}

void logProjectEvent(const std::filesystem::path& filesDir, std::string_view level, std::string_view event,
                     std::initializer_list<EventField> fields) noexcept
{
    logEvent(filesDir, level, event, fields.begin(), fields.size());
}

void logProjectEvent(const std::filesystem::path& filesDir, std::string_view level, std::string_view event,
                     const std::vector<EventField>& fields) noexcept
{
    logEvent(filesDir, level, event, fields.data(), fields.size());
}

std::string quoteEventValue(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    out += '"';
    return out;
}

std::filesystem::path absoluteLexicallyNormal(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    return absolute.lexically_normal();
}

std::string formatEventPathField(const std::filesystem::path& path)
{
    if (path.empty()) {
        return {};
    }
    const std::filesystem::path normal = absoluteLexicallyNormal(path);
    if (normal.has_root_directory() && normal.relative_path().empty()) {
        return "/";
    }
    std::string out;
    if (normal.has_root_directory()) {
        out += '/';
    }
    bool first = true;
    for (const std::filesystem::path& element : normal.relative_path()) {
        if (element.empty()) {
            continue; // the trailing empty element of a path ending in "/"
        }
        if (!first) {
            out += '/';
        }
        out += element.native();
        first = false;
    }
    return out;
}

std::filesystem::path projectEventLogPath(const std::filesystem::path& filesDir)
{
    return filesDir / "logs" / "project.log";
}

void registerEventLogRedirect(const std::filesystem::path& filesDir, const std::filesystem::path& redirectDir)
{
    if (filesDir.empty() || redirectDir.empty()) {
        return;
    }
    const std::filesystem::path key = absoluteLexicallyNormal(filesDir);
    const std::filesystem::path redirect = absoluteLexicallyNormal(redirectDir);
    RedirectRegistry& shared = registry();
    const std::lock_guard lock(shared.mutex);
    std::vector<std::filesystem::path>& list = shared.redirects[key];
    if (std::find(list.begin(), list.end(), redirect) == list.end()) {
        list.push_back(redirect);
    }
}

void releaseEventLogRedirect(const std::filesystem::path& filesDir, const std::filesystem::path& redirectDir) noexcept
{
    if (filesDir.empty() || redirectDir.empty()) {
        return;
    }
    try {
        const std::filesystem::path key = absoluteLexicallyNormal(filesDir);
        const std::filesystem::path redirect = absoluteLexicallyNormal(redirectDir);
        RedirectRegistry& shared = registry();
        const std::lock_guard lock(shared.mutex);
        const auto found = shared.redirects.find(key);
        if (found == shared.redirects.end()) {
            return;
        }
        std::erase(found->second, redirect);
        if (found->second.empty()) {
            shared.redirects.erase(found);
        }
    } catch (...) {
    }
}

std::filesystem::path resolveEventLogDirectory(const std::filesystem::path& filesDir)
{
    if (filesDir.empty()) {
        return {};
    }
    const std::filesystem::path key = absoluteLexicallyNormal(filesDir);
    RedirectRegistry& shared = registry();
    const std::lock_guard lock(shared.mutex);
    const auto found = shared.redirects.find(key);
    if (found != shared.redirects.end() && !found->second.empty()) {
        return found->second.back();
    }
    return filesDir;
}

bool syncProjectEventLog(const std::filesystem::path& filesDir) noexcept
{
    if (filesDir.empty()) {
        return false;
    }
    try {
        const std::filesystem::path logPath = resolveEventLogDirectory(filesDir) / "logs" / "project.log";
        return fs::fsyncFile(logPath) && fs::fsyncParentDirectory(logPath);
    } catch (...) {
        return false;
    }
}

} // namespace kestrivan::store
