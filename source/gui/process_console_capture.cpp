#include "gui/process_console_capture.h"

#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"
#include "gui/console_log_destinations.h"
#include "gui/global_log.h"
#include "gui/legacy_settings_migration.h"
#include "gui/solver_diagnostic_filter.h"
#include "gui/user_facing_log_wording.h"
#include "project/project_service/append_line_to_file.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringDecoder>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kestrivan::gui {

namespace {

std::atomic<bool> gCaptureActive{false};
std::atomic<ProcessConsoleCapture*> gCurrentCapture{nullptr};

// Set while this thread is inside the message handler or admits a line read
// from the pipe: a Qt message raised then is dropped instead of recursing.
thread_local bool tlsInCapture = false;
// Set on the reader thread. Its own Qt messages must never go into the pipe
// that only it drains: once the pipe is full, that write would never finish.
thread_local bool tlsIsReaderThread = false;

class InCaptureScope {
public:
    InCaptureScope() { tlsInCapture = true; }
    ~InCaptureScope() { tlsInCapture = false; }
    InCaptureScope(const InCaptureScope&) = delete;
    InCaptureScope& operator=(const InCaptureScope&) = delete;
};

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void closeIfOpen(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int setCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
        return -1;
    }
    return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Points `target` (1 or 2) at `source`, or at /dev/null when `source` is not
// open, so the descriptor never stays free for the next open() to take.
void pointDescriptorAt(int target, int source)
{
    if (source >= 0) {
        if (::dup2(source, target) >= 0) {
            return;
        }
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        ::close(target);
        return;
    }
    if (devNull != target) {
        ::dup2(devNull, target);
        ::close(devNull);
    } else {
        // open() took the free descriptor itself; it must be inherited like
        // any standard stream.
        ::fcntl(target, F_SETFD, 0);
    }
}

qsizetype entryLength(const ProcessConsoleCapture::PendingEntry& entry)
{
    return entry.text.size();
}

// Lowers the in-flight counts raised at admission, whatever way it ends.
class InFlightRelease {
public:
    InFlightRelease(std::shared_ptr<ProcessConsoleCapture::Destination>& global,
                    std::shared_ptr<ProcessConsoleCapture::Destination>& project)
        : global_(global), project_(project)
    {
    }
    ~InFlightRelease()
    {
        release(global_);
        release(project_);
    }
    InFlightRelease(const InFlightRelease&) = delete;
    InFlightRelease& operator=(const InFlightRelease&) = delete;

private:
    static void release(std::shared_ptr<ProcessConsoleCapture::Destination>& destination)
    {
        if (!destination) {
            return;
        }
        {
            std::lock_guard lock(destination->stateMutex);
            --destination->inFlight;
        }
        destination->inFlightChanged.notify_all();
        destination.reset();
    }

    std::shared_ptr<ProcessConsoleCapture::Destination>& global_;
    std::shared_ptr<ProcessConsoleCapture::Destination>& project_;
};

} // namespace

QString consoleTimestampPrefix(const QString& line)
{
    char buffer[32];
    std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now != static_cast<std::time_t>(-1) && ::localtime_r(&now, &local) != nullptr) {
        length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    }
    if (length == 0) {
        return QStringLiteral("timestamp_unavailable ") + line;
    }
    QString stamped = QString::fromLatin1(buffer, static_cast<qsizetype>(length));
    stamped.reserve(stamped.size() + 1 + line.size());
    stamped += QLatin1Char(' ');
    stamped += line;
    return stamped;
}

ProcessConsoleCapture* ProcessConsoleCapture::current()
{
    return gCurrentCapture.load(std::memory_order_acquire);
}

bool ProcessConsoleCapture::isActive()
{
    return gCaptureActive.load(std::memory_order_acquire);
}

ProcessConsoleCapture::ProcessConsoleCapture()
    : QObject(nullptr), dispatcher_(std::make_unique<base::parallel::ExceptionDispatcher>())
{
    if (gCaptureActive.exchange(true)) {
        throw std::logic_error("Only one GUI process console capture is permitted");
    }

    // Close-on-exec copies of the original standard streams: if the capture
    // cannot start they are put back, so descriptors 1 and 2 are never left
    // free for an unrelated file (a crash report, a socket) to land on.
    int originalOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int originalErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int pipeFds[2] = {-1, -1};
    int writeCopy = -1;
    bool redirected = false;
    try {
        if (::pipe(pipeFds) != 0) {
            pipeFds[0] = pipeFds[1] = -1;
            throwErrno("GUI console pipe");
        }
        readFd_ = ::fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 3);
        if (readFd_ < 0) {
            throwErrno("GUI console read duplicate");
        }
        writeCopy = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 3);
        if (writeCopy < 0) {
            throwErrno("GUI console write duplicate");
        }
        closeIfOpen(pipeFds[0]);
        closeIfOpen(pipeFds[1]);

        redirected = true;
        if (::dup2(writeCopy, STDOUT_FILENO) < 0 || ::dup2(writeCopy, STDERR_FILENO) < 0) {
            throwErrno("GUI console dup2");
        }
        // Programs started later must not inherit the pipe.
        if (setCloseOnExec(readFd_) < 0 || setCloseOnExec(STDOUT_FILENO) < 0 || setCloseOnExec(STDERR_FILENO) < 0) {
            throwErrno("GUI console CLOEXEC");
        }
        closeIfOpen(writeCopy);

        std::setvbuf(stdout, nullptr, _IONBF, 0);
        std::setvbuf(stderr, nullptr, _IONBF, 0);

        if (!migrateLegacyApplicationSettings()) {
            throw std::runtime_error("Cannot migrate Kestrivan application settings safely");
        }
        installGlobalDestination(loadGlobalLogSettings());

        reader_ = std::thread([this] { readerLoop(); });
        gCurrentCapture.store(this, std::memory_order_release);
        previousHandler_ = qInstallMessageHandler(consoleCaptureMessageHandler);
    } catch (...) {
        gCurrentCapture.store(nullptr, std::memory_order_release);
        closeIfOpen(pipeFds[0]);
        closeIfOpen(pipeFds[1]);
        closeIfOpen(writeCopy);
        if (redirected) {
            // Descriptors 1 and 2 may already be the pipe: put the originals
            // back (or /dev/null where there was none), which also closes the
            // pipe's last write ends so a started reader sees end of file.
            pointDescriptorAt(STDOUT_FILENO, originalOut);
            pointDescriptorAt(STDERR_FILENO, originalErr);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        closeIfOpen(readFd_);
        closeIfOpen(originalOut);
        closeIfOpen(originalErr);
        gCaptureActive.store(false, std::memory_order_release);
        throw;
    }
    closeIfOpen(originalOut);
    closeIfOpen(originalErr);
}

ProcessConsoleCapture::~ProcessConsoleCapture()
{
    QString errorLine;
    try {
        shutdownCapture();
        return;
    } catch (const std::exception& error) {
        try {
            errorLine = consoleTimestampPrefix(QStringLiteral("console_capture_shutdown error=%1")
                                                   .arg(QString::fromUtf8(error.what())));
        } catch (...) {
            return;
        }
    } catch (...) {
        errorLine = QStringLiteral("console_capture_shutdown error=non_std_exception");
    }
    try {
        std::shared_ptr<Destination> global;
        {
            std::lock_guard lock(destinationsMutex_);
            global = globalDestination_;
        }
        if (global) {
            std::lock_guard writeLock(global->writeMutex);
            global->writer.append(errorLine);
        }
    } catch (...) {
        // Nowhere left to report it.
    }
}

void ProcessConsoleCapture::recordFailure(std::exception_ptr failure)
{
    dispatcher_->dispatch(std::move(failure));
}

void ProcessConsoleCapture::shutdownCapture()
{
    if (shutdownDone_) {
        return;
    }
    shutdownDone_ = true;

    try {
        std::cout.flush();
        std::cerr.flush();
        std::clog.flush();
    } catch (...) {
        recordFailure(std::current_exception());
    }
    std::fflush(stdout);
    std::fflush(stderr);

    // Replacing the pipe's only write ends by /dev/null lets the reader drain
    // and see end of file, while descriptors 1 and 2 stay taken: later output
    // vanishes instead of landing in whatever file is opened next.
    pointDescriptorAt(STDOUT_FILENO, -1);
    pointDescriptorAt(STDERR_FILENO, -1);

    if (reader_.joinable()) {
        reader_.join();
    }
    closeIfOpen(readFd_);
    qInstallMessageHandler(previousHandler_);
    gCaptureActive.store(false, std::memory_order_release);
    gCurrentCapture.store(nullptr, std::memory_order_release);
    dispatcher_->rethrowIfFailed();
}

void ProcessConsoleCapture::readerLoop()
{
    tlsIsReaderThread = true;
    try {
        std::string buffer;
        buffer.reserve(kMaximumLineBytes);
        QStringDecoder decoder(QStringDecoder::Utf8);
        SolverDiagnosticFilterState filterState;
        char chunk[kReadChunkBytes];
        for (;;) {
            const ssize_t count = ::read(readFd_, chunk, sizeof chunk);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throwErrno("GUI console read");
            }
            if (count == 0) {
                if (!buffer.empty()) {
                    emitReaderLine(buffer, filterState, decoder);
                }
                decoder.resetState();
                return;
            }
            for (ssize_t i = 0; i < count; ++i) {
                const char byte = chunk[i];
                if (byte == '\n' || byte == '\r') {
                    if (!buffer.empty()) {
                        emitReaderLine(buffer, filterState, decoder);
                    }
                    continue;
                }
                buffer.push_back(byte);
                if (buffer.size() >= kMaximumLineBytes) {
                    emitReaderLine(buffer, filterState, decoder);
                }
            }
        }
    } catch (...) {
        recordFailure(std::current_exception());
    }
    // Keep the pipe drained so writers of the standard streams never block
    // on a reader that has failed.
    char discard[kReadChunkBytes];
    for (;;) {
        const ssize_t count = ::read(readFd_, discard, sizeof discard);
        if (count > 0 || (count < 0 && errno == EINTR)) {
            continue;
        }
        break;
    }
}

void ProcessConsoleCapture::emitReaderLine(std::string& buffer, SolverDiagnosticFilterState& filterState,
                                           QStringDecoder& decoder)
{
    const QString line = decoder.decode(QByteArrayView(buffer.data(), static_cast<qsizetype>(buffer.size())));
    buffer.clear();
    if (isSolverDiagnosticLine(filterState, line)) {
        return;
    }
    InCaptureScope scope;
    admitLine(line);
}

void ProcessConsoleCapture::admitDirect(const QString& text)
{
    constexpr qsizetype kPiece = static_cast<qsizetype>(kMaximumLineBytes);
    for (qsizetype start = 0; start < text.size(); start += kPiece) {
        admitLine(text.mid(start, kPiece));
    }
}

void ProcessConsoleCapture::admitLine(const QString& line)
{
    if (line.contains(QLatin1String("ceres"), Qt::CaseInsensitive)) {
        return;
    }
    const QString stamped = consoleTimestampPrefix(userFacingLogWording(line));

    std::shared_ptr<Destination> global;
    std::shared_ptr<Destination> project;
    {
        std::lock_guard lock(destinationsMutex_);
        global = globalDestination_;
        project = projectDestination_;
        for (const auto* destination : {&global, &project}) {
            if (*destination) {
                std::lock_guard stateLock((*destination)->stateMutex);
                ++(*destination)->inFlight;
            }
        }
    }
    InFlightRelease release(global, project);

    QString globalFailure;
    QString projectFailure;
    const bool globalWritten = writeToDestination(stamped, global, true, globalFailure);
    const bool projectWritten = writeToDestination(stamped, project, false, projectFailure);

    // A failing destination is reported once, in the other file when that one
    // took the same line, and on display. These extra writes are not counted.
    if (!globalFailure.isEmpty()) {
        if (projectWritten) {
            const QByteArray bytes = globalFailure.toUtf8();
            std::lock_guard writeLock(project->writeMutex);
            service::appendLineToFile(project->path, static_cast<std::size_t>(bytes.size()), bytes.constData());
        }
        std::lock_guard lock(pendingMutex_);
        if (globalNotice_) {
            ++omittedCount_;
        }
        globalNotice_ = global;
    }
    if (!projectFailure.isEmpty()) {
        if (globalWritten) {
            std::lock_guard writeLock(global->writeMutex);
            global->writer.append(projectFailure);
        }
        std::lock_guard lock(pendingMutex_);
        if (projectNotice_) {
            ++omittedCount_;
        }
        projectNotice_ = project;
    }

    PendingEntry entry;
    entry.text = stamped;
    entry.globalWritten = globalWritten;
    entry.projectWritten = projectWritten;
    entry.globalGeneration = global ? global->generation : 0;
    entry.projectGeneration = project ? project->generation : 0;
    enqueuePending(std::move(entry));
    admittedLines_.fetch_add(1, std::memory_order_release);
}

std::uint64_t ProcessConsoleCapture::admittedLineCount() const
{
    return admittedLines_.load(std::memory_order_acquire);
}

void ProcessConsoleCapture::enqueuePending(PendingEntry entry)
{
    bool wasArmed = false;
    {
        std::lock_guard lock(pendingMutex_);
        const qsizetype length = entryLength(entry);
        while (!pending_.empty() && (pending_.size() >= kMaximumPendingEntries ||
                                     pendingCharacters_ + length > kMaximumPendingCharacters)) {
            pendingCharacters_ -= entryLength(pending_.front());
            pending_.pop_front();
            ++omittedCount_;
        }
        pending_.push_back(std::move(entry));
        pendingCharacters_ += length;
        wasArmed = std::exchange(notifyArmed_, true);
    }
    if (!wasArmed) {
        emit pendingAvailable();
    }
}

std::vector<ProcessConsoleCapture::PendingEntry> ProcessConsoleCapture::takePending(std::uint64_t maximumEntries,
                                                                                     std::int64_t maximumCharacters)
{
    RASSERT(maximumEntries > 0 && maximumCharacters > 0);
    reapRetiredDestinations();

    std::vector<PendingEntry> taken;
    std::lock_guard lock(pendingMutex_);
    taken.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(maximumEntries, static_cast<std::uint64_t>(pending_.size()) + 3)));
    std::int64_t takenCharacters = 0;
    const auto fits = [&](qsizetype length) {
        return taken.size() < maximumEntries &&
               (taken.empty() || static_cast<std::int64_t>(length) <= maximumCharacters - takenCharacters);
    };
    const auto take = [&](QString text) {
        takenCharacters += text.size();
        PendingEntry notice;
        notice.text = std::move(text);
        taken.push_back(std::move(notice));
    };

    bool blocked = false;
    for (auto* slot : {&globalNotice_, &projectNotice_}) {
        if (blocked || !*slot) {
            continue;
        }
        QString text;
        {
            std::lock_guard stateLock((*slot)->stateMutex);
            text = (*slot)->firstFailureLine +
                   QStringLiteral(" latest_attempted=%1 latest_failures=%2")
                       .arg(QString::number((*slot)->attempted), QString::number((*slot)->failures));
        }
        if (fits(text.size())) {
            take(std::move(text));
            slot->reset();
        } else {
            blocked = true;
        }
    }
    if (!blocked && omittedCount_ != 0) {
        QString text = consoleTimestampPrefix(
            QStringLiteral("GUI console display backlog omitted=%1 entries (display only); file persistence was "
                           "attempted at admission (see sink failures). bounded_recent_window=1")
                .arg(QString::number(omittedCount_)));
        if (fits(text.size())) {
            take(std::move(text));
            omittedCount_ = 0;
        } else {
            blocked = true;
        }
    }
    while (!blocked && !pending_.empty() && fits(entryLength(pending_.front()))) {
        const qsizetype length = entryLength(pending_.front());
        takenCharacters += length;
        pendingCharacters_ -= length;
        taken.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    notifyArmed_ = !pending_.empty() || globalNotice_ || projectNotice_ || omittedCount_ > 0;
    return taken;
}

void consoleCaptureMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const int savedErrno = errno;
    ProcessConsoleCapture* capture = ProcessConsoleCapture::current();
    if (tlsInCapture || isGlobalLogWriteInProgress() || capture == nullptr) {
        errno = savedErrno;
        return;
    }
    {
        InCaptureScope scope;
        try {
            const QString formatted = qFormatLogMessage(type, context, message);
            if (type == QtFatalMsg || tlsIsReaderThread) {
                capture->admitDirect(formatted);
            } else {
                QByteArray bytes = formatted.toUtf8();
                bytes.append('\n');
                const char* data = bytes.constData();
                std::size_t remaining = static_cast<std::size_t>(bytes.size());
                while (remaining > 0) {
                    const std::size_t chunk = std::min(remaining, ProcessConsoleCapture::kMaximumLineBytes);
                    errno = 0;
                    const ssize_t written = ::write(STDERR_FILENO, data, chunk);
                    if (written < 0 && errno == EINTR) {
                        continue;
                    }
                    if (written <= 0) {
                        const int error = (written < 0 && errno != 0) ? errno : EIO;
                        throw std::system_error(error, std::generic_category(), "GUI Qt console write");
                    }
                    data += written;
                    remaining -= static_cast<std::size_t>(written);
                }
            }
        } catch (...) {
            capture->recordFailure(std::current_exception());
        }
    }
    errno = savedErrno;
}

} // namespace kestrivan::gui
