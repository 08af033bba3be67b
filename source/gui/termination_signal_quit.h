#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace kestrivan::gui {

// Turns SIGINT and SIGTERM into a clean quit of the application (Ctrl+C in a
// terminal, a service manager, the run script stopping its Xvfb session). The
// signal handler only writes the signal number into a socket pair; on the GUI
// thread a notifier reads it and logs it. In the main event loop it then calls
// QCoreApplication::quit, so the windows close as if the user closed them,
// the log is drained and the process exits with code 0. Before that (the
// start-up boxes run loops of their own, which quit does not end) it ends
// every running loop and the start-up asks `requested` before going on. The
// handlers reset themselves: a second signal of the same kind takes the
// default action and ends a shutdown that hangs.
//
// One instance at a time, on the GUI thread, after the application object
// exists; destruction restores the previous handlers.
//
// Deliberately without Q_OBJECT: it has no signals, slots or properties.
class TerminationSignalQuit final : public QObject {
public:
    explicit TerminationSignalQuit(QObject* parent = nullptr);
    ~TerminationSignalQuit() override;

    TerminationSignalQuit(const TerminationSignalQuit&) = delete;
    TerminationSignalQuit& operator=(const TerminationSignalQuit&) = delete;

    // A signal has been received (and quit asked for).
    bool requested() const { return requested_; }

    // Called right before the main event loop starts.
    void mainLoopStarts() { mainLoop_ = true; }

private:
    void readSignals();

    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    bool requested_ = false;
    bool mainLoop_ = false;
};

} // namespace kestrivan::gui
