#include "gui/console_delivery_pump.h"

#include "base/rassert/rassert.h"
#include "console_capture_child.h"
#include "gui/log_panel.h"
#include "gui/processing_dialog.h"
#include "gui_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace kestrivan::gui {
namespace {

using Entry = ProcessConsoleCapture::PendingEntry;
constexpr std::int64_t kNoCharacterLimit = std::numeric_limits<std::int64_t>::max();

Entry entry(const QString& text, bool globalWritten = true)
{
    Entry e;
    e.text = text;
    e.globalWritten = globalWritten;
    return e;
}

// Stands in for the console capture's display queue: takes like takePending
// (entry and character limits, the first entry always fits) and records
// every call.
struct FakeQueue {
    std::deque<Entry> entries;
    std::vector<std::pair<std::uint64_t, std::int64_t>> calls;
    std::function<void(std::size_t call)> onTake;

    void fill(int count, const QString& prefix = QStringLiteral("line"))
    {
        for (int i = 0; i < count; ++i) {
            entries.push_back(entry(QStringLiteral("2026-02-03 14:05:09 %1 %2").arg(prefix).arg(i)));
        }
    }

    std::vector<Entry> take(std::uint64_t maximumEntries, std::int64_t maximumCharacters)
    {
        calls.emplace_back(maximumEntries, maximumCharacters);
        if (onTake) {
            onTake(calls.size());
        }
        std::vector<Entry> taken;
        std::int64_t characters = 0;
        while (!entries.empty() && taken.size() < maximumEntries &&
               (taken.empty() || entries.front().text.size() <= maximumCharacters - characters)) {
            characters += entries.front().text.size();
            taken.push_back(std::move(entries.front()));
            entries.pop_front();
        }
        return taken;
    }

    ConsoleDeliveryPump::PendingSource source()
    {
        return [this](std::uint64_t e, std::int64_t c) { return take(e, c); };
    }
};

// Runs the event loop for a while: for checks that nothing more happens.
void runEventsFor(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// Runs the event loop until `done` holds; the limit only stops a broken
// pump from hanging the test, a busy machine never comes near it.
bool runEventsUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 120000) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The pump's turn clock stands still unless a case moves it, so a busy
// machine never ends a turn at the time limit.
class ConsoleDeliveryPumpTest : public ::testing::Test {
protected:
    ConsoleDeliveryPumpTest() : pump_(queue_.source(), &panel_)
    {
        pump_.setTurnClock([this] { return now_; });
        QObject::connect(&pump_, &ConsoleDeliveryPump::turnDelivered, &pump_,
                         [this](std::int32_t n) { turns_.push_back(n); });
    }

    FakeQueue queue_;
    LogPanel panel_;
    ConsoleDeliveryPump pump_;
    std::vector<std::int32_t> turns_;
    std::chrono::nanoseconds now_{0};
};

TEST_F(ConsoleDeliveryPumpTest, BurstIsDeliveredInTurnsOfSixtyFourEntries)
{
    queue_.fill(100);
    pump_.deliverTurn();
    // 8 batches of 8, then the turn ends and asks for the next one.
    ASSERT_EQ(turns_, std::vector<std::int32_t>({64}));
    EXPECT_EQ(queue_.calls.size(), 8u);
    for (const auto& [entries, characters] : queue_.calls) {
        EXPECT_EQ(entries, 8u);
        EXPECT_EQ(characters, 16384);
    }
    EXPECT_EQ(panel_.textView()->document()->blockCount(), 64);

    // The restarted timer runs the next turn: 8, 8, 8, 8, 4, then empty.
    ASSERT_TRUE(runEventsUntil([this] { return turns_.size() >= 2; }));
    EXPECT_TRUE(queue_.entries.empty());
    EXPECT_EQ(panel_.textView()->document()->blockCount(), 100);
    EXPECT_TRUE(panel_.plainText().endsWith(QStringLiteral("line 99")));
    EXPECT_EQ(turns_, std::vector<std::int32_t>({64, 36}));
    EXPECT_EQ(queue_.calls.size(), 8u + 6u);
    const std::size_t callsAfterBurst = queue_.calls.size();

    // A turn that emptied the queue does not schedule another one.
    runEventsFor(20);
    EXPECT_EQ(queue_.calls.size(), callsAfterBurst);
}

TEST_F(ConsoleDeliveryPumpTest, SlowTurnYieldsAfterFourMilliseconds)
{
    queue_.fill(40);
    // 3 ms per take: the second batch is the one that reaches the limit.
    queue_.onTake = [this](std::size_t) { now_ += std::chrono::milliseconds(3); };
    pump_.deliverTurn();
    EXPECT_EQ(queue_.calls.size(), 2u);
    EXPECT_EQ(turns_, std::vector<std::int32_t>({16}));
    queue_.onTake = nullptr;
    ASSERT_TRUE(runEventsUntil([this] { return queue_.entries.empty() && turns_.size() >= 2; }));
    EXPECT_EQ(panel_.textView()->document()->blockCount(), 40);
}

// The pump's own clock is the steady clock: sleeping never takes less than
// asked, so a take that sleeps 5 ms always ends the turn.
TEST(ConsoleDeliveryPumpClockTest, SteadyClockEndsASlowTurn)
{
    FakeQueue queue;
    LogPanel panel;
    ConsoleDeliveryPump pump(queue.source(), &panel);
    queue.fill(40);
    queue.onTake = [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    pump.deliverTurn();
    EXPECT_EQ(queue.calls.size(), 1u);
    EXPECT_EQ(panel.textView()->document()->blockCount(), 8);
    queue.onTake = nullptr;
    ASSERT_TRUE(runEventsUntil([&queue] { return queue.entries.empty(); }));
    EXPECT_EQ(panel.textView()->document()->blockCount(), 40);
}

TEST_F(ConsoleDeliveryPumpTest, ScheduleStartsOneTurnAndLinesQueuedLaterNeedAnotherSchedule)
{
    queue_.fill(3);
    pump_.schedule();
    pump_.schedule(); // timer already active: still one turn
    EXPECT_TRUE(queue_.calls.empty());
    ASSERT_TRUE(runEventsUntil([this] { return !turns_.empty(); }));
    runEventsFor(20);
    EXPECT_EQ(turns_, std::vector<std::int32_t>({3}));
    EXPECT_EQ(queue_.calls.size(), 2u); // the batch, then the empty take

    queue_.fill(2, QStringLiteral("late"));
    runEventsFor(20);
    EXPECT_EQ(queue_.calls.size(), 2u); // nobody asked
    pump_.schedule();
    ASSERT_TRUE(runEventsUntil([this] { return turns_.size() >= 2; }));
    EXPECT_EQ(turns_, std::vector<std::int32_t>({3, 2}));
}

TEST_F(ConsoleDeliveryPumpTest, ScheduleDuringATurnRestartsTheTimerAtItsEnd)
{
    queue_.fill(3);
    queue_.onTake = [this](std::size_t call) {
        if (call == 1) {
            pump_.schedule(); // as a queued pendingAvailable would, mid-turn
        }
    };
    pump_.deliverTurn();
    EXPECT_EQ(queue_.calls.size(), 2u);
    queue_.onTake = nullptr;
    ASSERT_TRUE(runEventsUntil([this] { return queue_.calls.size() >= 3; }));
    runEventsFor(20);
    // The follow-up turn ran, found nothing and emitted nothing.
    EXPECT_EQ(queue_.calls.size(), 3u);
    EXPECT_EQ(turns_, std::vector<std::int32_t>({3}));
}

TEST_F(ConsoleDeliveryPumpTest, NestedTurnReturnsAtOnce)
{
    queue_.fill(5);
    queue_.onTake = [this](std::size_t) { pump_.deliverTurn(); };
    pump_.deliverTurn();
    EXPECT_EQ(queue_.calls.size(), 2u);
    EXPECT_EQ(turns_, std::vector<std::int32_t>({5}));
}

TEST_F(ConsoleDeliveryPumpTest, DrainOnQuitDeliversEverythingInOneFinalBatch)
{
    // What the capture holds after a flood: the backlog notice, then 2048 lines.
    queue_.entries.push_back(entry(QStringLiteral("2026-02-03 14:05:09 GUI console display backlog omitted=952 "
                                                  "entries (display only)"),
                                   false));
    queue_.fill(2048);
    pump_.schedule();
    pump_.drainOnQuit();

    ASSERT_EQ(queue_.calls.size(), 1u);
    EXPECT_EQ(queue_.calls[0].first, ConsoleDeliveryPump::kFinalBatchEntries);
    EXPECT_EQ(queue_.calls[0].second, kNoCharacterLimit);
    EXPECT_EQ(turns_, std::vector<std::int32_t>({2049}));
    const QStringList lines = panel_.plainText().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2049);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("backlog omitted=952")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("line 2047")));

    // Stopped for good: no timer (the schedule before the drain included),
    // no second drain.
    queue_.fill(3, QStringLiteral("after"));
    pump_.schedule();
    pump_.drainOnQuit();
    runEventsFor(20);
    EXPECT_EQ(queue_.calls.size(), 1u);
}

TEST_F(ConsoleDeliveryPumpTest, DrainDuringATurnEndsItWithTheFinalBatch)
{
    queue_.fill(30);
    queue_.onTake = [this](std::size_t call) {
        if (call == 1) {
            pump_.drainOnQuit();
        }
    };
    pump_.deliverTurn();
    ASSERT_EQ(queue_.calls.size(), 2u);
    EXPECT_EQ(queue_.calls[0].first, 8u);
    EXPECT_EQ(queue_.calls[1].first, ConsoleDeliveryPump::kFinalBatchEntries);
    EXPECT_EQ(queue_.calls[1].second, kNoCharacterLimit);
    EXPECT_EQ(turns_, std::vector<std::int32_t>({30}));
}

TEST_F(ConsoleDeliveryPumpTest, FailingSourceEndsTheTurnWithoutSignalOrTimer)
{
    queue_.fill(20);
    queue_.onTake = [](std::size_t call) {
        if (call == 2) {
            throw std::runtime_error("take failed");
        }
    };
    EXPECT_THROW(pump_.deliverTurn(), std::runtime_error);
    EXPECT_TRUE(turns_.empty()); // 8 were shown, but the turn did not complete
    EXPECT_EQ(panel_.textView()->document()->blockCount(), 8);
    runEventsFor(20);
    EXPECT_EQ(queue_.calls.size(), 2u);

    // The pump is not stuck in its turn: the next schedule works again.
    queue_.onTake = nullptr;
    pump_.schedule();
    ASSERT_TRUE(runEventsUntil([this] { return queue_.entries.empty() && !turns_.empty(); }));
    EXPECT_EQ(panel_.textView()->document()->blockCount(), 20);
}

TEST(ConsoleDeliveryPumpConstructionTest, EmptySourceFailsTheRuntimeCheck)
{
    LogPanel panel;
    EXPECT_THROW(ConsoleDeliveryPump(ConsoleDeliveryPump::PendingSource(), &panel),
                 base::rassert::RuntimeAssertError);
}

TEST_F(ConsoleDeliveryPumpTest, EntriesReachThePanelAsCapturedLinesWithTheirFlags)
{
    std::vector<std::pair<bool, bool>> flags; // globalWritten, captureHandled
    QObject::connect(&panel_, &LogPanel::messageAppended, &panel_,
                     [&flags](const QString&, bool globalWritten, const QObject* origin, bool captureHandled) {
                         EXPECT_EQ(origin, nullptr);
                         flags.emplace_back(globalWritten, captureHandled);
                     });
    ConsoleDeliveryPump::deliverConsoleEntries(
        &panel_, {entry(QStringLiteral("2026-02-03 14:05:09 stored"), true),
                  entry(QStringLiteral("2026-02-03 14:05:09 Ceres Solver Report"), true),
                  entry(QStringLiteral("2026-02-03 14:05:09 global log failed"), false),
                  entry(QStringLiteral("2026-02-03 14:05:09 using SIFT"), true)});
    EXPECT_EQ(flags, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {true, true}}));
    EXPECT_EQ(panel_.plainText(), QStringLiteral("2026-02-03 14:05:09 stored\n"
                                                 "2026-02-03 14:05:09 global log failed\n"
                                                 "2026-02-03 14:05:09 using Image Features"));
    ConsoleDeliveryPump::deliverConsoleEntries(&panel_, {}); // nothing at all
    EXPECT_EQ(flags.size(), 3u);
}

// Not the processing dialog itself: the delivery must leave it alone.
class DerivedProcessingDialog : public ProcessingDialog {
    Q_OBJECT

public:
    using ProcessingDialog::ProcessingDialog;
};

TEST_F(ConsoleDeliveryPumpTest, CapturedLinesReachEveryProcessingDialogOnce)
{
    ProcessingDialog unattached(QStringLiteral("start"), nullptr);
    ProcessingDialog attached(QStringLiteral("start"), nullptr);
    attached.attachLogPanel(&panel_);
    DerivedProcessingDialog derived(QStringLiteral("start"), nullptr);
    LogPanel otherPanel;
    ProcessingDialog attachedElsewhere(QStringLiteral("start"), nullptr);
    attachedElsewhere.attachLogPanel(&otherPanel);

    queue_.fill(3);
    queue_.entries.push_back(entry(QStringLiteral("2026-02-03 14:05:09 ceres noise")));
    pump_.deliverTurn();

    const QString expected = QStringLiteral("start\n"
                                            "2026-02-03 14:05:09 line 0\n"
                                            "2026-02-03 14:05:09 line 1\n"
                                            "2026-02-03 14:05:09 line 2");
    EXPECT_EQ(unattached.taskLogView()->toPlainText(), expected);
    EXPECT_EQ(attached.taskLogView()->toPlainText(), expected); // via the panel only, not twice
    EXPECT_EQ(attachedElsewhere.taskLogView()->toPlainText(), expected);
    EXPECT_EQ(derived.taskLogView()->toPlainText(), QStringLiteral("start"));
}

TEST_F(ConsoleDeliveryPumpTest, DialogClosedDuringABatchIsSkipped)
{
    auto doomed = std::make_unique<ProcessingDialog>(QStringLiteral("start"), nullptr);
    ProcessingDialog survivor(QStringLiteral("start"), nullptr);
    int shown = 0;
    QObject::connect(&panel_, &LogPanel::messageAppended, &panel_, [&](const QString&) {
        if (++shown == 2) {
            doomed.reset();
        }
    });
    queue_.fill(4);
    pump_.deliverTurn();
    EXPECT_EQ(doomed, nullptr);
    EXPECT_EQ(survivor.taskLogView()->document()->blockCount(), 5);
}

TEST_F(ConsoleDeliveryPumpTest, ScrolledUpPanelKeepsItsViewWhileAtBottomFollows)
{
    panel_.resize(500, 200);
    panel_.show();
    queue_.fill(300, QStringLiteral("old"));
    pump_.drainOnQuit(); // one batch fills the view
    QApplication::processEvents();
    QScrollBar* bar = panel_.textView()->verticalScrollBar();
    ASSERT_EQ(bar->value(), bar->maximum()); // was at the bottom: followed

    // The user scrolls up and selects a few characters.
    bar->setValue(50);
    QTextCursor selection(panel_.textView()->document());
    const int start = panel_.textView()->document()->findBlockByNumber(60).position();
    selection.setPosition(start);
    selection.setPosition(start + 7, QTextCursor::KeepAnchor);
    panel_.textView()->setTextCursor(selection);
    bar->setValue(50);
    const QString top = panel_.textView()->cursorForPosition(QPoint(0, 0)).block().text();

    ConsoleDeliveryPump::deliverConsoleEntries(&panel_, {entry(QStringLiteral("new 1")), entry(QStringLiteral("new 2"))});
    EXPECT_EQ(bar->value(), 50);
    EXPECT_EQ(panel_.textView()->cursorForPosition(QPoint(0, 0)).block().text(), top);
    EXPECT_EQ(panel_.textView()->textCursor().selectionStart(), start);
    EXPECT_EQ(panel_.textView()->textCursor().selectionEnd(), start + 7);
}

// The real capture takes descriptors 1 and 2, so this runs in a child.
TEST(ConsoleDeliveryPumpCaptureTest, DeliversCapturedLinesAndDrainsTheBacklogOnQuit)
{
    namespace capture = test::capture;
    if (test::childRole() != "pump_capture") {
        capture::expectChildPasses("ConsoleDeliveryPumpCaptureTest", "DeliversCapturedLinesAndDrainsTheBacklogOnQuit",
                                   "pump_capture");
        return;
    }
    capture::ChildSession session("pump_capture");
    static ProcessConsoleCapture consoleCapture; // like the process entry: lives until exit
    LogPanel panel;
    ProcessingDialog dialog(QStringLiteral("start"), nullptr);
    std::vector<std::pair<bool, bool>> flags;
    QObject::connect(&panel, &LogPanel::messageAppended, &panel,
                     [&flags](const QString&, bool globalWritten, const QObject*, bool captureHandled) {
                         flags.emplace_back(globalWritten, captureHandled);
                     });

    // A line queued before the pump exists is delivered once it does.
    const std::uint64_t admittedBefore = consoleCapture.admittedLineCount();
    capture::writeOut("early line\n");
    ASSERT_TRUE(capture::waitForAdmitted(consoleCapture, admittedBefore + 1));
    ConsoleDeliveryPump pump(consoleCapture, &panel);
    QElapsedTimer clock;
    clock.start();
    while (!panel.plainText().contains(QStringLiteral("early line")) && clock.elapsed() < 120000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(panel.plainText().contains(QStringLiteral("early line")));
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.back(), std::make_pair(true, true));
    EXPECT_TRUE(dialog.taskLogView()->toPlainText().contains(QStringLiteral("early line")));

    // A flood while the event loop does not run: the display falls behind.
    runEventsFor(50);
    std::string flood;
    for (int i = 0; i < 3000; ++i) {
        flood += "burst " + std::to_string(10000 + i) + "\n";
    }
    const std::uint64_t admittedBeforeFlood = consoleCapture.admittedLineCount();
    capture::writeOut(flood);
    ASSERT_TRUE(capture::waitForAdmitted(consoleCapture, admittedBeforeFlood + 3000));
    QSignalSpy turns(&pump, &ConsoleDeliveryPump::turnDelivered);
    const int linesBefore = panel.textView()->document()->blockCount();
    pump.drainOnQuit();

    ASSERT_EQ(turns.count(), 1);
    const QStringList lines = panel.plainText().split(QLatin1Char('\n')).mid(linesBefore);
    ASSERT_EQ(turns.at(0).at(0).toInt(), lines.size());
    ASSERT_FALSE(lines.isEmpty());
    // The backlog notice comes first, then the newest 2048 lines in order.
    EXPECT_TRUE(capture::body(lines.first()).startsWith(QStringLiteral("GUI console display backlog omitted=")))
        << lines.first().toStdString();
    EXPECT_EQ(lines.size(), 2049);
    EXPECT_EQ(capture::body(lines.last()), QStringLiteral("burst 12999"));
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        const int here = capture::body(lines[i]).mid(6).toInt();
        const int next = capture::body(lines[i + 1]).mid(6).toInt();
        if (next != here + 1) {
            ADD_FAILURE() << "out of order at " << i << ": " << lines[i].toStdString() << " / "
                          << lines[i + 1].toStdString();
            break;
        }
    }
    EXPECT_TRUE(dialog.taskLogView()->toPlainText().endsWith(QStringLiteral("burst 12999")));
    // The notice is a display-only entry: not in the global log.
    EXPECT_EQ(flags.size() >= 2049 ? flags[flags.size() - 2049] : std::make_pair(true, true),
              std::make_pair(false, true));
}

} // namespace
} // namespace kestrivan::gui

#include "console_delivery_pump_test.moc"
