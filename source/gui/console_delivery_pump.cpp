#include "gui/console_delivery_pump.h"

#include "base/rassert/rassert.h"
#include "gui/log_panel.h"
#include "gui/log_view_append_scope.h"
#include "gui/processing_dialog.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <limits>
#include <memory>
#include <utility>

namespace kestrivan::gui {
namespace {

// Exact class only: a subclass of the processing dialog manages its own log.
std::vector<QPointer<ProcessingDialog>> openProcessingDialogs()
{
    std::vector<QPointer<ProcessingDialog>> dialogs;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (window->metaObject() == &ProcessingDialog::staticMetaObject) {
            dialogs.emplace_back(static_cast<ProcessingDialog*>(window));
        }
    }
    return dialogs;
}

} // namespace

ConsoleDeliveryPump::ConsoleDeliveryPump(PendingSource source, LogPanel* sink, QObject* parent)
    : QObject(parent), source_(std::move(source)), sink_(sink)
{
    RASSERT(static_cast<bool>(source_));
    clock_ = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    timer_.setSingleShot(true);
    timer_.setInterval(1);
    connect(&timer_, &QTimer::timeout, this, &ConsoleDeliveryPump::deliverTurn);
}

ConsoleDeliveryPump::ConsoleDeliveryPump(ProcessConsoleCapture& capture, LogPanel* logPanel, QObject* parent)
    : ConsoleDeliveryPump(
          [&capture](std::uint64_t maximumEntries, std::int64_t maximumCharacters) {
              return capture.takePending(maximumEntries, maximumCharacters);
          },
          logPanel, parent)
{
    connect(&capture, &ProcessConsoleCapture::pendingAvailable, this, &ConsoleDeliveryPump::schedule,
            Qt::QueuedConnection);
    schedule();
}

void ConsoleDeliveryPump::setTurnClock(TurnClock clock)
{
    RASSERT(static_cast<bool>(clock));
    clock_ = std::move(clock);
}

void ConsoleDeliveryPump::schedule()
{
    if (stopped_) {
        return;
    }
    if (inTurn_) {
        followUpRequested_ = true;
        return;
    }
    if (!timer_.isActive()) {
        timer_.start();
    }
}

void ConsoleDeliveryPump::deliverTurn()
{
    if (inTurn_) {
        return;
    }
    inTurn_ = true;
    // Cleared on every way out, exceptions included.
    const auto leaveTurn = std::unique_ptr<bool, void (*)(bool*)>(&inTurn_, [](bool* flag) { *flag = false; });
    followUpRequested_ = false;
    std::int32_t delivered = 0;
    const std::chrono::nanoseconds turnStart = clock_();

    bool finalBatch = stopped_;
    while (!finalBatch) {
        const auto batch = source_(kBatchEntries, kBatchCharacters);
        if (batch.empty()) {
            if (stopped_) {
                finalBatch = true;
                break;
            }
            if (followUpRequested_) {
                timer_.start();
            }
            break;
        }
        delivered += static_cast<std::int32_t>(batch.size());
        deliverConsoleEntries(sink_, batch);
        if (stopped_) {
            finalBatch = true;
            break;
        }
        if (delivered >= kTurnEntries) {
            timer_.start();
            break;
        }
        if (clock_() - turnStart >= std::chrono::milliseconds(kTurnMilliseconds)) {
            if (stopped_) {
                finalBatch = true;
                break;
            }
            timer_.start();
            break;
        }
    }
    if (finalBatch) {
        const auto batch = source_(kFinalBatchEntries, std::numeric_limits<std::int64_t>::max());
        delivered += static_cast<std::int32_t>(batch.size());
        deliverConsoleEntries(sink_, batch);
    }

    inTurn_ = false;
    if (delivered > 0) {
        emit turnDelivered(delivered);
    }
}

void ConsoleDeliveryPump::drainOnQuit()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    timer_.stop();
    if (!inTurn_) {
        deliverTurn();
    }
}

void ConsoleDeliveryPump::deliverConsoleEntries(LogPanel* panel,
                                                const std::vector<ProcessConsoleCapture::PendingEntry>& batch)
{
    if (batch.empty()) {
        return;
    }
    auto panelScope = std::make_unique<LogViewAppendScope>(panel->textView());
    std::vector<std::unique_ptr<LogViewAppendScope>> dialogScopes;
    for (const QPointer<ProcessingDialog>& dialog : openProcessingDialogs()) {
        dialogScopes.push_back(std::make_unique<LogViewAppendScope>(dialog->taskLogView()));
    }

    for (const ProcessConsoleCapture::PendingEntry& entry : batch) {
        panel->appendCapturedMessage(entry.text, entry.globalWritten);
        // Looked up per entry: a dialog closed by a receiver of the panel's
        // signal is not touched again.
        for (const QPointer<ProcessingDialog>& dialog : openProcessingDialogs()) {
            if (!dialog.isNull()) {
                dialog->mirrorCapturedMessage(panel, entry.text);
            }
        }
    }

    // Dialogs first, in the order opened, then the panel.
    for (auto& scope : dialogScopes) {
        scope.reset();
    }
    panelScope.reset();
}

} // namespace kestrivan::gui
