#pragma once

// Helpers for console capture tests. The capture takes descriptors 1 and 2
// and exists once per process, so every test body that builds one runs in a
// child process (runTestInChild); the parent checks the exit status, the
// echoed failures and the files the child left under the test HOME.

#include "gui/process_console_capture.h"
#include "gui_test_support.h"

#include <QSettings>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrivan::test::capture {

using Entry = gui::ProcessConsoleCapture::PendingEntry;

inline std::filesystem::path caseFolder(const std::string& name)
{
    return testHome() / "console_capture" / name;
}

inline std::filesystem::path caseGlobalLog(const std::string& name)
{
    return caseFolder(name) / "global.log";
}

// Echoes failed assertions of the child to a copy of the original standard
// output, which the capture does not own.
class FailureEcho final : public ::testing::EmptyTestEventListener {
public:
    explicit FailureEcho(int fd) : fd_(fd) {}
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed()) {
            return;
        }
        const std::string text = std::string("child failure: ") +
                                 (result.file_name() != nullptr ? result.file_name() : "?") + ":" +
                                 std::to_string(result.line_number()) + ": " + result.summary() + "\n";
        [[maybe_unused]] const auto ignored = ::write(fd_, text.data(), text.size());
    }

private:
    int fd_;
};

// Child side of a capture test: a watchdog against hangs, a fresh case
// folder, the global log pointed into it, and failures echoed to the parent.
class ChildSession {
public:
    explicit ChildSession(const std::string& name, bool configureGlobalLog = true) : name_(name)
    {
        ::alarm(60);
        std::fflush(stdout);
        std::fflush(stderr);
        echoFd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        echo_ = new FailureEcho(echoFd_);
        ::testing::UnitTest::GetInstance()->listeners().Append(echo_);
        std::filesystem::remove_all(caseFolder(name));
        std::filesystem::create_directories(caseFolder(name));
        if (configureGlobalLog) {
            setGlobalLogPath(caseGlobalLog(name));
        }
    }
    ~ChildSession()
    {
        ::testing::UnitTest::GetInstance()->listeners().Release(echo_);
        delete echo_;
        ::close(echoFd_);
    }
    ChildSession(const ChildSession&) = delete;
    ChildSession& operator=(const ChildSession&) = delete;

    static void setGlobalLogPath(const std::filesystem::path& path)
    {
        QSettings settings;
        settings.setValue(QStringLiteral("paths/globalLogPath"), QString::fromStdString(path.string()));
        settings.setValue(QStringLiteral("paths/globalLogMaxSizeMB"), 100);
        settings.sync();
    }

    std::filesystem::path folder() const { return caseFolder(name_); }
    // Writes to the parent's output, bypassing the capture.
    void echo(std::string_view text) const
    {
        [[maybe_unused]] const auto ignored = ::write(echoFd_, text.data(), text.size());
    }

private:
    std::string name_;
    int echoFd_ = -1;
    FailureEcho* echo_ = nullptr;
};

inline void writeFd(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

inline void writeOut(std::string_view bytes)
{
    writeFd(STDOUT_FILENO, bytes);
}

// Length of "YYYY-MM-DD HH:MM:SS ".
constexpr qsizetype kStampLength = 20;

inline bool isStamped(const QString& text)
{
    if (text.size() < kStampLength) {
        return false;
    }
    static const char pattern[] = "dddd-dd-dd dd:dd:dd ";
    for (qsizetype i = 0; i < kStampLength; ++i) {
        const QChar c = text.at(i);
        if (pattern[i] == 'd' ? !c.isDigit() : c != QLatin1Char(pattern[i])) {
            return false;
        }
    }
    return true;
}

inline bool isStamped(const std::string& text)
{
    return isStamped(QString::fromStdString(text));
}

// The line without its time stamp ("" when it has none).
inline QString body(const QString& stamped)
{
    return isStamped(stamped) ? stamped.mid(kStampLength) : QString();
}

inline std::string body(const std::string& stamped)
{
    return body(QString::fromStdString(stamped)).toStdString();
}

// Takes entries until `done` holds for everything taken so far (or 120 s pass).
inline std::vector<Entry> takeUntil(gui::ProcessConsoleCapture& capture,
                                    const std::function<bool(const std::vector<Entry>&)>& done)
{
    std::vector<Entry> taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done(taken) && std::chrono::steady_clock::now() < deadline) {
        auto batch = capture.takePending(100000, std::numeric_limits<std::int64_t>::max());
        if (batch.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (auto& entry : batch) {
            taken.push_back(std::move(entry));
        }
    }
    return taken;
}

// Takes entries until one whose line (without stamp) is `marker`.
inline std::vector<Entry> takeThrough(gui::ProcessConsoleCapture& capture, const QString& marker)
{
    return takeUntil(capture, [&marker](const std::vector<Entry>& taken) {
        return !taken.empty() && body(taken.back().text) == marker;
    });
}

inline std::vector<QString> bodies(const std::vector<Entry>& entries)
{
    std::vector<QString> result;
    for (const auto& entry : entries) {
        result.push_back(body(entry.text));
    }
    return result;
}

inline std::vector<std::string> readLines(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> lineBodies(const std::filesystem::path& path)
{
    std::vector<std::string> result;
    for (const auto& line : readLines(path)) {
        result.push_back(body(line));
    }
    return result;
}

// Polls until the file holds at least `count` lines (or 120 s pass).
inline void waitForLines(const std::filesystem::path& path, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (readLines(path).size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits until the capture has admitted `count` lines in all (written to its
// files and queued), or 120 s pass.
inline bool waitForAdmitted(const gui::ProcessConsoleCapture& capture, std::uint64_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (capture.admittedLineCount() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return capture.admittedLineCount() >= count;
}

// Runs `testName` of `suite` again as a child in role `role` and checks that
// it passed; returns its output for further checks.
inline ChildResult expectChildPasses(const std::string& suite, const std::string& testName, const std::string& role)
{
    ChildResult result = runTestInChild(suite + "." + testName, role);
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result;
}

} // namespace kestrivan::test::capture
