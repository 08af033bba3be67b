#include "gui/crash_reports.h"

#include "project/project_fs/atomic_file_ops.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>

namespace kestrivan::gui {
namespace {

constexpr const char* kMarkerName = "pending_crash_report.txt";

struct CrashState {
    std::recursive_mutex lock;
    std::filesystem::path folder;
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<bool> terminating{false};
};

// Never destroyed: the terminate handler may run during static destruction.
CrashState& crashState()
{
    static CrashState* state = new CrashState;
    return *state;
}

std::string buildReportText(const QString& utcText, qint64 pid, std::string_view category,
                            std::string_view message)
{
    std::string text;
    text.reserve(512 + category.size() + message.size());
    text += "Kestrivan crash report\n";
    text += "utc=";
    text += utcText.toStdString();
    text += "\nprocess_id=";
    text += std::to_string(pid);
    text += "\ncategory=";
    text += category;
    text += "\nmessage=";
    text += message;
    text += "\n\n";
    text += "Recovery guidance:\n";
    text += "- Restart Kestrivan and choose Recover This Project if a recovery offer appears.\n";
    text += "- Do not delete temporary recovery files before inspecting the completed-work list.\n";
    text += "- Project and processing logs end at the last completed stage and should be kept with this report.\n";
    return text;
}

bool writeFileDurably(const std::filesystem::path& path, const std::string& bytes)
{
    // No handler: nobody can answer a retry question while the process dies.
    const fs::FileIoRetryPolicy policy{{}, 3};
    return !fs::writeDurable(path, bytes.data(), bytes.size(), policy).path.empty();
}

} // namespace

void installCrashHandler(const std::filesystem::path& folder) noexcept
{
    try {
        CrashState& state = crashState();
        std::lock_guard lock(state.lock);
        state.folder = folder;
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        std::set_terminate(&crashTerminateHandler);
    } catch (...) {
        // Start-up goes on without a crash handler rather than failing here.
    }
}

std::filesystem::path writeCrashReport(std::string_view category, std::string_view message) noexcept
{
    try {
        CrashState& state = crashState();
        std::lock_guard lock(state.lock);
        if (state.folder.empty()) {
            return {};
        }
        std::error_code ec;
        std::filesystem::create_directories(state.folder, ec);
        if (ec) {
            return {};
        }
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString nameTime = now.toString(QStringLiteral("yyyyMMdd_HHmmss_zzz"));
        const QString utcText = now.toString(Qt::ISODateWithMs);
        const qint64 pid = QCoreApplication::applicationPid();
        const std::uint64_t sequence = state.sequence.fetch_add(1);

        const std::string fileName =
            QStringLiteral("crash_%1_pid%2_%3.txt").arg(nameTime).arg(pid).arg(sequence).toStdString();
        const std::filesystem::path reportPath = state.folder / fileName;
        if (!writeFileDurably(reportPath, buildReportText(utcText, pid, category, message))) {
            return {};
        }
        if (!writeFileDurably(state.folder / kMarkerName, fileName + "\n")) {
            return {};
        }
        return reportPath;
    } catch (...) {
        return {};
    }
}

std::optional<PreviousCrashReport> detectPreviousCrash() noexcept
{
    try {
        CrashState& state = crashState();
        std::lock_guard lock(state.lock);
        if (state.folder.empty()) {
            return std::nullopt;
        }
        std::string line;
        {
            std::ifstream marker(state.folder / kMarkerName, std::ios::binary);
            if (marker) {
                std::getline(marker, line);
            }
        }
        // Only the name counts: a marker never points outside the folder.
        const std::filesystem::path name = std::filesystem::path(line).filename();
        if (name.empty()) {
            return std::nullopt;
        }
        PreviousCrashReport report;
        report.reportPath = state.folder / name;
        std::error_code ec;
        if (std::filesystem::is_directory(report.reportPath, ec)) {
            return std::nullopt;
        }
        std::ifstream in(report.reportPath, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        report.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return std::nullopt;
        }
        return report;
    } catch (...) {
        return std::nullopt;
    }
}

void acknowledgePreviousCrash() noexcept
{
    try {
        CrashState& state = crashState();
        std::lock_guard lock(state.lock);
        if (state.folder.empty()) {
            return;
        }
        std::error_code ignored;
        std::filesystem::remove(state.folder / kMarkerName, ignored);
    } catch (...) {
    }
}

void crashTerminateHandler() noexcept
{
    CrashState& state = crashState();
    if (state.terminating.exchange(true)) {
        std::abort();
    }
    // Waiting for another thread inside the crash code could hang the dying
    // process; without the lock it ends without a report.
    std::unique_lock lock(state.lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        std::abort();
    }
    const char* message = "std::terminate called without an active C++ exception";
    std::string what;
    if (const std::exception_ptr active = std::current_exception()) {
        try {
            std::rethrow_exception(active);
        } catch (const std::exception& e) {
            what = e.what();
            message = what.c_str();
        } catch (...) {
            message = "uncaught non-std C++ exception";
        }
    }
    writeCrashReport("uncaught_exception", message);
    lock.unlock();
    std::abort();
}

} // namespace kestrivan::gui
