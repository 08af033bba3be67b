#pragma once

// Fixed-capacity FIFO between producer and consumer threads. It registers
// with the operation's ExceptionDispatcher, so the first failure anywhere
// cancels it and wakes every thread blocked in push or pop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::parallel {

struct BoundedBlockingQueueStats {
    std::uint64_t capacity = 0;
    std::uint64_t pushes = 0;
    std::uint64_t pops = 0;
    std::uint64_t highWater = 0;
    double producerWaitSeconds = 0.0;
    double consumerWaitSeconds = 0.0;
};

template <typename T>
class BoundedBlockingQueue final : private ExceptionCancellationTarget {
public:
    // The dispatcher must outlive the queue. The queue keeps its address for
    // life (the dispatcher holds it), so it is neither copied nor moved. A
    // dispatcher that has already failed cancels the new queue at once.
    BoundedBlockingQueue(ExceptionDispatcher& dispatcher, std::uint64_t capacity)
        : dispatcher_(dispatcher), capacity_(capacity) {
        // Checked before registering, so a rejected queue is never reachable.
        RASSERT_SITE(9112201001708260029ULL, capacity_ > 0U, capacity_);
        dispatcher_.registerTarget(*this);
    }

    BoundedBlockingQueue(const BoundedBlockingQueue&) = delete;
    BoundedBlockingQueue& operator=(const BoundedBlockingQueue&) = delete;
    BoundedBlockingQueue(BoundedBlockingQueue&&) = delete;
    BoundedBlockingQueue& operator=(BoundedBlockingQueue&&) = delete;

    // No thread may be inside push or pop any more (owners join first).
    ~BoundedBlockingQueue() override { dispatcher_.unregisterTarget(*this); }

    // Blocks while full. False when the queue is closed or cancelled; the item
    // is then dropped.
    bool push(T item) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (items_.size() >= capacity_ && !closed_ && !cancelled_) {
                const auto waitStart = std::chrono::steady_clock::now();
                notFull_.wait(lock, [this] { return items_.size() < capacity_ || closed_ || cancelled_; });
                producerWaitSeconds_ += elapsedSeconds(waitStart);
            }
            if (closed_ || cancelled_) {
                return false;
            }
            items_.push_back(std::move(item));
            ++pushes_;
            const auto held = static_cast<std::uint64_t>(items_.size());
            if (held > highWater_) {
                highWater_ = held;
            }
        }
        notEmpty_.notify_one();
        return true;
    }

    // Blocks while empty. Nothing when cancelled, or when closed and drained;
    // a closed queue still hands out what it holds, in order.
    std::optional<T> pop() {
        std::optional<T> item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (items_.empty() && !closed_ && !cancelled_) {
                const auto waitStart = std::chrono::steady_clock::now();
                notEmpty_.wait(lock, [this] { return !items_.empty() || closed_ || cancelled_; });
                consumerWaitSeconds_ += elapsedSeconds(waitStart);
            }
            if (cancelled_ || items_.empty()) {
                return std::nullopt;
            }
            item.emplace(std::move(items_.front()));
            items_.pop_front();
            ++pops_;
        }
        notFull_.notify_one();
        return item;
    }

    // Refuses further pushes; pops drain what is left.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    // Drops every stored item and wakes every waiter: blocked producers get
    // false, blocked consumers nothing. Normally reached through the
    // dispatcher; final and idempotent.
    void cancel() noexcept override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            cancelled_ = true;
            // Items are destroyed here, under the lock, so that nothing they
            // release can be observed as still queued.
            items_.clear();
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    BoundedBlockingQueueStats stats() const {
        std::lock_guard<std::mutex> lock(mutex_);
        BoundedBlockingQueueStats result;
        result.capacity = capacity_;
        result.pushes = pushes_;
        result.pops = pops_;
        result.highWater = highWater_;
        result.producerWaitSeconds = producerWaitSeconds_;
        result.consumerWaitSeconds = consumerWaitSeconds_;
        return result;
    }

private:
    static double elapsedSeconds(std::chrono::steady_clock::time_point start) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
    }

    ExceptionDispatcher& dispatcher_;
    std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
    std::uint64_t pushes_ = 0;
    std::uint64_t pops_ = 0;
    std::uint64_t highWater_ = 0;
    double producerWaitSeconds_ = 0.0;
    double consumerWaitSeconds_ = 0.0;
    bool closed_ = false;
    bool cancelled_ = false;
};

}  // namespace kestrivan::base::parallel
