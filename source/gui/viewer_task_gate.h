#pragma once

// Counts the users of the GPU that viewers must give up. The first user asks
// the viewers to release their resources and waits until they have; the last
// one to leave lets them allocate again. Lives as a direct child of the main
// window so that dialogs below it find it among their ancestors' children.

#include <QObject>
#include <QString>

#include <functional>

class QWidget;

namespace kestrivan::gui {

class ViewerTaskGate : public QObject {
    Q_OBJECT

public:
    // The request gets a completion callback taking an error text (empty on
    // success); it may complete at once or later on the GUI thread.
    using ReleaseRequest = std::function<void(std::function<void(const QString& error)>)>;

    explicit ViewerTaskGate(ReleaseRequest request, QObject* parent = nullptr);

    // Counts one user more and, for the first, waits in a local event loop
    // until the viewers released their resources. True when no release
    // failed. Every call, also a false one, needs its release().
    bool acquire(QWidget* requester);
    void release();

    int users() const noexcept { return users_; }
    const QString& errorText() const noexcept { return error_; }

signals:
    void drained();
    void released();

private:
    ReleaseRequest request_;
    int users_ = 0;
    bool draining_ = false;
    QString error_;
};

} // namespace kestrivan::gui
