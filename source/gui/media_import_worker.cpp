#include "gui/media_import_worker.h"

#include <QEventLoop>
#include <QThread>

#include <memory>

namespace kestrivan::gui {

std::exception_ptr runImportStageWorker(const std::function<void()>& body)
{
    std::exception_ptr thrown;
    std::unique_ptr<QThread> thread(QThread::create([&body, &thrown] {
        try {
            body();
        } catch (...) {
            thrown = std::current_exception();
        }
    }));
    try {
        QEventLoop loop;
        // Connected before the start, so a thread that ends at once still
        // quits the loop (the queued quit waits in the loop's queue).
        QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        thread->start(QThread::InheritPriority);
        loop.exec();
        thread->wait();
    } catch (...) {
        thread->wait();
        return std::current_exception();
    }
    // `thrown` was written before the thread finished; wait() orders it.
    return thrown;
}

}  // namespace kestrivan::gui
