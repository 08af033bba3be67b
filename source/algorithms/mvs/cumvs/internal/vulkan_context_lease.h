#pragma once

// The Vulkan context of a long-lived object of a GPU worker thread (the
// Vulkan solve back end, the Vulkan image remapper), together with the hold
// on the Vulkan context mutex that such an object keeps for its whole life.
//
// The worker context, when a device is named, is acquired before the mutex is
// taken, so the object holds its own thread's worker mutex and not the
// process-wide one (which every other thread without a worker context needs).
// Several such objects on one thread (the runner builds a remapper and an
// estimator on the same worker thread) share one hold of the mutex instead of
// taking the mutex again for each of them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"

namespace gpu {
class Context;
}

namespace kestrivan::algorithms::mvs::cumvs::internal {

// One thread's hold on a mutex, counted per thread: the first hold locks,
// the last release unlocks. Built, used and destroyed on one thread.
class ThreadMutexHold {
public:
    explicit ThreadMutexHold(avk2::VulkanContextMutex& mutex);
    ~ThreadMutexHold();
    ThreadMutexHold(const ThreadMutexHold&) = delete;
    ThreadMutexHold& operator=(const ThreadMutexHold&) = delete;

    // Holds of this mutex on the calling thread.
    static std::size_t holdsOnThisThread(const avk2::VulkanContextMutex& mutex);

private:
    avk2::VulkanContextMutex* mutex_;
};

class VulkanContextLease {
public:
    // Empty device: the thread's worker context when it holds one, else the
    // process-wide shared context.
    explicit VulkanContextLease(std::optional<std::uint64_t> device_id);
    ~VulkanContextLease();
    VulkanContextLease(const VulkanContextLease&) = delete;
    VulkanContextLease& operator=(const VulkanContextLease&) = delete;

    // Makes the context the thread's active one (another active context is
    // replaced).
    void activate();
    gpu::Context& context() { return *context_; }

private:
    std::optional<avk2::VulkanWorkerContextGuard> worker_;
    std::optional<ThreadMutexHold> hold_;
    std::shared_ptr<gpu::Context> context_;
};

// A launch binds each buffer whole (guard bands included); a range above the
// device's maxStorageBufferRange is undefined on a conforming device, and the
// engine keeps the validation message about it quiet, so a buffer that would
// exceed it is refused, named, before any GPU work.
void requireStorageBufferRange(gpu::Context& context, const char* buffer, std::uint64_t payload_bytes);

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
