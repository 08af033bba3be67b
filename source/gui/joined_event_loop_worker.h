#pragma once

#include <QEventLoop>
#include <QThread>

#include <atomic>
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
    // The join already orders what the worker wrote before what the caller
    // reads next; this flag states that ordering in the C++ memory model as
    // well, where checkers that do not see inside Qt's join can follow it.
    std::atomic<bool> workDone{false};
    try {
        thread.reset(QThread::create([&failure, &work, &workDone] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            workDone.store(true, std::memory_order_release);
        }));
        thread->start(QThread::InheritPriority);
        waitForThreadInLocalLoop(*thread);
        thread->wait();
        static_cast<void>(workDone.load(std::memory_order_acquire));
    } catch (...) {
        if (thread) {
            thread->wait();
        }
        static_cast<void>(workDone.load(std::memory_order_acquire));
        if (!failure) {
            failure = std::current_exception();
        }
    }
    return failure;
}

} // namespace kestrivan::gui
