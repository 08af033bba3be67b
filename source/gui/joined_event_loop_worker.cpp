#include "gui/joined_event_loop_worker.h"

namespace kestrivan::gui {

void waitForThreadInLocalLoop(QThread& thread)
{
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    if (!thread.isFinished()) {
        loop.exec();
    }
}

} // namespace kestrivan::gui
