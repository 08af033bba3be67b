#include "gui/termination_signal_quit.h"

#include "base/rassert/rassert.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>
#include <QString>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace kestrivan::gui {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// Write end of the socket pair, read by the handler; -1 while no instance
// exists. A lock-free atomic is safe to read in a signal handler.
std::atomic<int> gSignalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction gPrevious[std::size(kSignals)];

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    const int fd = gSignalWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // Nothing to do on failure: a full socket already holds a request.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

QString signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

} // namespace

TerminationSignalQuit::TerminationSignalQuit(QObject* parent) : QObject(parent)
{
    RASSERT(gSignalWriteFd.load() < 0);
    const int made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_);
    RASSERT(made == 0, std::strerror(errno));
    gSignalWriteFd.store(fds_[0]);
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignalQuit::readSignals);

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Restarted system calls keep the rest of the program unaware; the reset
    // lets a second signal end a shutdown that hangs.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        const int installed = ::sigaction(kSignals[i], &action, &gPrevious[i]);
        RASSERT(installed == 0, kSignals[i], std::strerror(errno));
    }
}

TerminationSignalQuit::~TerminationSignalQuit()
{
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    }
    gSignalWriteFd.store(-1);
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void TerminationSignalQuit::readSignals()
{
    unsigned char byte = 0;
    while (::read(fds_[1], &byte, 1) == 1) {
        qInfo().noquote() << QStringLiteral("Received %1: closing Kestrivan.").arg(signalName(byte));
        requested_ = true;
    }
    if (!requested_) {
        return;
    }
    if (mainLoop_) {
        QCoreApplication::quit();
    } else {
        QCoreApplication::exit(0);
    }
}

} // namespace kestrivan::gui
