#pragma once

#include <QEventLoop>
#include <QThread>

#include <exception>
#include <memory>
#include <utility>

namespace kestrivan::gui {

// Runs the local event loop until `thread` has finished. The finished
// connection is made before the thread is tested, so a thread that ends in
// between still ends the wait instead of leaving the loop spinning forever.
void waitForThreadInLocalLoop(QThread& thread);

// Runs `work` on a new thread while the calling thread spins a local event
// loop (the interface keeps painting), joins it, and hands back what it
// threw. Nothing escapes through the thread itself.
template <typename Work>
std::exception_ptr runJoinedEventLoopWorker(Work&& work)
{
    std::exception_ptr failure;
    std::unique_ptr<QThread> thread;
    try {
        thread.reset(QThread::create([&failure, &work] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        }));
        thread->start(QThread::InheritPriority);
        waitForThreadInLocalLoop(*thread);
        thread->wait();
    } catch (...) {
        if (thread) {
            thread->wait();
        }
        if (!failure) {
            failure = std::current_exception();
        }
    }
    return failure;
}

} // namespace kestrivan::gui
