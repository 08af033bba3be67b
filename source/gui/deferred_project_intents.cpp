#include "gui/deferred_project_intents.h"

#include "gui/main_window.h"
#include "gui/main_window_controller.h"

#include <QEvent>
#include <QFileOpenEvent>
#include <QMessageBox>
#include <QTimer>

#include <utility>

namespace kestrivan::gui {

DeferredProjectIntents::DeferredProjectIntents(QObject* parent)
    : QObject(parent)
{
}

// Queued paths are discarded, never delivered, when the start-up ends.
DeferredProjectIntents::~DeferredProjectIntents() = default;

void DeferredProjectIntents::enqueue(const QString& path)
{
    if (path.isEmpty() || pending_.size() >= kMaximumPendingPaths) {
        return;
    }
    pending_.append(path);
}

void DeferredProjectIntents::setDeliveryHandler(DeliveryHandler handler)
{
    deliveryHandler_ = std::move(handler);
}

void DeferredProjectIntents::scheduleDelivery()
{
    QTimer::singleShot(0, this, [this] { deliverPending(); });
}

void DeferredProjectIntents::deliverPending()
{
    if (delivering_ || !deliveryHandler_) {
        return;
    }
    QStringList batch;
    batch.swap(pending_);

    // Restores the flag however the loop ends: a throwing handler drops the
    // rest of the batch and its exception goes on to the caller.
    struct DeliveringGuard {
        bool& flag;
        bool previous;
        ~DeliveringGuard() { flag = previous; }
    } guard{delivering_, delivering_};
    delivering_ = true;

    for (const QString& path : std::as_const(batch)) {
        // A copy per call: the handler may replace itself from inside its own
        // nested event loop, which must not destroy the callable while it
        // runs. An emptied handler still raises std::bad_function_call.
        const DeliveryHandler handler = deliveryHandler_;
        handler(path);
    }
    if (!batch.isEmpty() && !pending_.isEmpty()) {
        scheduleDelivery();
    }
}

bool DeferredProjectIntents::eventFilter(QObject* /*watched*/, QEvent* event)
{
    if (event->type() != QEvent::FileOpen) {
        return false;
    }
    enqueue(static_cast<QFileOpenEvent*>(event)->file());
    scheduleDelivery();
    return true;
}

void openStartupProjectRequest(MainWindow& window, const QString& path)
{
    if (path.endsWith(QStringLiteral(".kvx"), Qt::CaseInsensitive)) {
        window.controller()->openProjectAtPath(path);
        return;
    }
    QMessageBox::warning(&window, QStringLiteral("Open project"),
                         QStringLiteral("Startup file requests must name a Kestrivan .kvx project."),
                         QMessageBox::Ok);
}

} // namespace kestrivan::gui
