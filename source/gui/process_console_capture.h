#pragma once

// Process-wide capture of standard output, standard error and Qt log
// messages. Descriptors 1 and 2 become the write end of a pipe that a reader
// thread of this object drains; every line is reworded, stamped, written to
// the global log and (while one is attached) to the project's processing log,
// and queued for display. The interface takes queued lines with takePending.

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QStringDecoder;

namespace kestrivan::base::parallel {
class ExceptionDispatcher;
}

namespace kestrivan::gui {

struct GlobalLogWriter;
struct SolverDiagnosticFilterState;

// `line` prefixed with the current local time ("%Y-%m-%d %H:%M:%S") and one
// blank, or with "timestamp_unavailable " when the time cannot be formatted.
QString consoleTimestampPrefix(const QString& line);

class ProcessConsoleCapture final : public QObject {
    Q_OBJECT

public:
    // One line waiting for display. Notices of the capture itself carry both
    // flags false and both generations 0.
    struct PendingEntry {
        QString text;
        bool globalWritten = false;
        bool projectWritten = false;
        std::uint64_t globalGeneration = 0;
        std::uint64_t projectGeneration = 0;
    };

    // A log file the admitted lines are written to (defined with the
    // destination operations).
    struct Destination;

    // Display queue limits and the reader's line and chunk sizes.
    static constexpr std::size_t kMaximumPendingEntries = 2048;
    static constexpr std::int64_t kMaximumPendingCharacters = 524288;
    static constexpr std::size_t kMaximumLineBytes = 8192;
    static constexpr std::size_t kReadChunkBytes = 4096;

    ProcessConsoleCapture();
    ~ProcessConsoleCapture() override;

    ProcessConsoleCapture(const ProcessConsoleCapture&) = delete;
    ProcessConsoleCapture& operator=(const ProcessConsoleCapture&) = delete;

    // True from the start of construction until shutdown.
    static bool isActive();

    // Removes and returns the next entries for display: failure notices,
    // the backlog notice, then queued lines oldest first. The first entry of
    // a call is always taken, however long. Owner thread only.
    std::vector<PendingEntry> takePending(std::uint64_t maximumEntries, std::int64_t maximumCharacters);

    // Lines admitted so far: written to the log files and queued for
    // display (dropped lines do not count). Any thread; lets a caller wait
    // until what it wrote has gone through.
    std::uint64_t admittedLineCount() const;

    // Reads the global log settings again and writes later lines with them.
    static void reloadGlobalDestination();
    // Writes every line admitted from now on to `processingLogPath` as well.
    // Owner thread only; another project must be retired first.
    static void setProjectDestination(const std::filesystem::path& processingLogPath);
    // Detaches the project destination. The returned waiter (empty when
    // there is nothing to wait for) blocks until no admission writes to any
    // destination retired so far; it may run on any thread. Owner thread only.
    static std::function<void()> retireProjectDestination();

    // Run by the destructor: stops capturing, joins the reader, rethrows the
    // first failure recorded on the reader thread or in the message handler.
    void shutdownCapture();

signals:
    // Something waits to be taken. Emitted on the admitting thread, once per
    // transition from nothing waiting to something waiting.
    void pendingAvailable();

private:
    friend void consoleCaptureMessageHandler(QtMsgType type, const QMessageLogContext& context,
                                             const QString& message);

    // The published capture, or null while none is.
    static ProcessConsoleCapture* current();

    void installGlobalDestination(const GlobalLogWriter& settings);
    static bool writeToDestination(const QString& line, const std::shared_ptr<Destination>& destination,
                                   bool isGlobal, QString& failureLine);
    void reapRetiredDestinations();

    void readerLoop();
    void emitReaderLine(std::string& buffer, SolverDiagnosticFilterState& filterState,
                        QStringDecoder& decoder);
    void admitLine(const QString& line);
    void admitDirect(const QString& text);
    void enqueuePending(PendingEntry entry);
    void recordFailure(std::exception_ptr failure);

    QtMessageHandler previousHandler_ = nullptr;
    int readFd_ = -1;
    bool shutdownDone_ = false;
    std::unique_ptr<base::parallel::ExceptionDispatcher> dispatcher_;
    std::thread reader_;

    std::mutex destinationsMutex_;
    std::shared_ptr<Destination> globalDestination_;
    std::shared_ptr<Destination> projectDestination_;
    std::vector<std::shared_ptr<Destination>> retiredDestinations_;
    std::uint64_t nextGeneration_ = 1;

    std::mutex pendingMutex_;
    std::deque<PendingEntry> pending_;
    std::int64_t pendingCharacters_ = 0;
    std::uint64_t omittedCount_ = 0;
    std::shared_ptr<Destination> globalNotice_;
    std::shared_ptr<Destination> projectNotice_;
    bool notifyArmed_ = false;

    std::atomic<std::uint64_t> admittedLines_{0};
};

// Qt message handler installed by the capture: ordinary messages go through
// standard error and the pipe; fatal ones (and ones raised on the reader
// thread, which must never write into the pipe it alone drains) are
// admitted directly.
void consoleCaptureMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

} // namespace kestrivan::gui
