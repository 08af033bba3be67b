#pragma once

#include "gui/process_console_capture.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrivan::gui {

class LogPanel;

// Moves captured console lines from the console capture's display queue into
// the log panel and every open processing dialog, on the GUI thread, in short
// turns: a turn takes small batches until it has delivered 64 entries or
// spent 4 ms, then yields to the event loop. When the application quits, one
// final turn empties the queue.
class ConsoleDeliveryPump : public QObject {
    Q_OBJECT

public:
    using PendingSource = std::function<std::vector<ProcessConsoleCapture::PendingEntry>(
        std::uint64_t maximumEntries, std::int64_t maximumCharacters)>;
    // Time on a monotonic clock; measures how long a turn has run.
    using TurnClock = std::function<std::chrono::nanoseconds()>;

    static constexpr std::uint64_t kBatchEntries = 8;
    static constexpr std::int64_t kBatchCharacters = 16384;
    static constexpr std::int32_t kTurnEntries = 64;
    static constexpr std::int64_t kTurnMilliseconds = 4;
    // The capture's 2048 queued entries plus its three notices.
    static constexpr std::uint64_t kFinalBatchEntries = 2051;

    // `source` must not be empty; `sink` is not owned.
    ConsoleDeliveryPump(PendingSource source, LogPanel* sink, QObject* parent = nullptr);
    // Takes from `capture`, delivers to `logPanel`, and delivers at once what
    // was queued before the pump existed.
    ConsoleDeliveryPump(ProcessConsoleCapture& capture, LogPanel* logPanel, QObject* parent = nullptr);

    // Appends one batch to the panel and to the open processing dialogs, each
    // view inside one append scope.
    static void deliverConsoleEntries(LogPanel* panel,
                                      const std::vector<ProcessConsoleCapture::PendingEntry>& batch);

    // Replaces the steady clock that bounds a turn's time (tests pin it, so
    // that a busy machine cannot end a turn early); must not be empty.
    void setTurnClock(TurnClock clock);

public slots:
    void schedule();
    void deliverTurn();
    // Stops scheduling and delivers everything still queued.
    void drainOnQuit();

signals:
    void turnDelivered(std::int32_t entries);

private:
    PendingSource source_;
    LogPanel* sink_ = nullptr;
    TurnClock clock_;
    QTimer timer_;
    bool inTurn_ = false;
    bool followUpRequested_ = false;
    bool stopped_ = false;
};

} // namespace kestrivan::gui
