// Throughput of the console capture: lines written to standard output until
// they have been stamped, stored in the global log and in a project's
// processing log, and taken for display.
//
// The capture takes descriptors 1 and 2 for the rest of its process, so each
// measurement runs in a forked child with its own HOME; the benchmark's own
// output stays on the terminal of this process.

#include "gui/process_console_capture.h"

#include <QSettings>
#include <QString>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

namespace {

using kestrivan::gui::ProcessConsoleCapture;

constexpr const char* kDoneMarker = "console capture bench done";

bool isDoneMarker(const QString& stamped)
{
    return stamped.endsWith(QLatin1String(kDoneMarker));
}

void writeAll(int fd, const std::string& bytes)
{
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (n <= 0) {
            return;
        }
        offset += static_cast<std::size_t>(n);
    }
}

// Child side: seconds from the first written line until the last one has been
// taken for display, or a negative value on failure.
double measureInChild(const std::filesystem::path& home, int lineCount)
{
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    {
        QSettings settings(QSettings::UserScope, QStringLiteral("Kestrivan"), QStringLiteral("Kestrivan3DGS"));
        settings.setValue(QStringLiteral("paths/globalLogPath"), QString::fromStdString((home / "global.log").string()));
        settings.sync();
    }
    ProcessConsoleCapture capture;
    ProcessConsoleCapture::setProjectDestination(home / "project" / "logs" / "processing.log");

    std::string lines;
    for (int i = 0; i < lineCount; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "Matching image pair %06d of %06d: 1834 candidate features, 412 inliers\n",
                      i, lineCount);
        lines += line;
    }
    lines += kDoneMarker;
    lines += '\n';

    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&lines] { writeAll(STDOUT_FILENO, lines); });
    bool done = false;
    const auto deadline = start + std::chrono::minutes(2);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        const auto batch = capture.takePending(4096, std::numeric_limits<std::int64_t>::max());
        if (batch.empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (const auto& entry : batch) {
            done = done || isDoneMarker(entry.text);
        }
    }
    const auto stop = std::chrono::steady_clock::now();
    writer.join();
    return done ? std::chrono::duration<double>(stop - start).count() : -1.0;
}

double measureOnce(int lineCount)
{
    std::string templ = (std::filesystem::temp_directory_path() / "kestrivan-capture-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        return -1.0;
    }
    const std::filesystem::path home = templ;
    int report[2];
    if (::pipe(report) != 0) {
        std::filesystem::remove_all(home);
        return -1.0;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const double seconds = measureInChild(home, lineCount);
        [[maybe_unused]] const auto ignored = ::write(report[1], &seconds, sizeof seconds);
        ::_exit(seconds < 0 ? 1 : 0);
    }
    ::close(report[1]);
    double seconds = -1.0;
    if (pid < 0 || ::read(report[0], &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) {
        seconds = -1.0;
    }
    ::close(report[0]);
    if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            seconds = -1.0;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return seconds;
}

void BM_CapturedLinesToGlobalAndProjectLogs(benchmark::State& state)
{
    const int lineCount = static_cast<int>(state.range(0));
    double totalSeconds = 0.0;
    for (auto _ : state) {
        const double seconds = measureOnce(lineCount);
        if (seconds <= 0.0) {
            state.SkipWithError("the capture child failed");
            return;
        }
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
    }
    const double lines = static_cast<double>(lineCount) * static_cast<double>(state.iterations());
    state.counters["lines_per_second"] = benchmark::Counter(lines / totalSeconds);
}

BENCHMARK(BM_CapturedLinesToGlobalAndProjectLogs)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
