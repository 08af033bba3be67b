#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QEvent;

namespace kestrivan::gui {

class MainWindow;

// Holds project-open requests (command-line paths, platform file-open events)
// that arrive before anything can open them, and hands them over in arrival
// order once the start-up has installed a delivery handler.
//
// Deliberately without Q_OBJECT: it has no signals, slots or properties.
class DeferredProjectIntents : public QObject {
public:
    using DeliveryHandler = std::function<void(const QString&)>;

    // Never more paths than this are kept waiting; later ones are dropped.
    static constexpr qsizetype kMaximumPendingPaths = 16;

    explicit DeferredProjectIntents(QObject* parent);
    ~DeferredProjectIntents() override;

    // Queues a path unless it is empty or the queue is full.
    void enqueue(const QString& path);

    void setDeliveryHandler(DeliveryHandler handler);

    // Hands every queued path to the handler, in order. Does nothing without a
    // handler or while a delivery is already running; paths queued during a
    // delivery are handed over by a follow-up call from the event loop.
    void deliverPending();

    // Consumes file-open events of the watched object (the application).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleDelivery();

    DeliveryHandler deliveryHandler_;
    QStringList pending_;
    bool delivering_ = false;
};

// The delivery handler of the start-up: opens a ".kvx" project (any letter
// case) through the window's controller, and refuses anything else with a
// warning box parented to the window.
void openStartupProjectRequest(MainWindow& window, const QString& path);

} // namespace kestrivan::gui
