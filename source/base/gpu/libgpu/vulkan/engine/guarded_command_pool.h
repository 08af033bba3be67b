#pragma once

// A command pool together with the lock that every use of it holds. Vulkan
// leaves a pool, and every command buffer allocated from it, to external
// synchronisation: allocating, beginning, recording, ending, resetting and
// freeing must never run on two threads at once. Command buffers of one
// engine are recorded on whichever thread launches or transfers and freed on
// whichever thread drops the last reference (a buffer release that retires a
// launch, for one), so the lock lives with the pool and the buffer handles
// take it again when they free.

#include <cstdint>
#include <memory>
#include <mutex>

namespace vk::raii {
class CommandBuffer;
class CommandPool;
class Device;
}  // namespace vk::raii

namespace avk2 {

class GuardedCommandPool : public std::enable_shared_from_this<GuardedCommandPool> {
public:
    // A transient pool of the queue family; the device must outlive it.
    static std::shared_ptr<GuardedCommandPool> create(const vk::raii::Device& device,
                                                      std::uint32_t queue_family_index);
    ~GuardedCommandPool();

    GuardedCommandPool(const GuardedCommandPool&) = delete;
    GuardedCommandPool& operator=(const GuardedCommandPool&) = delete;

    // One primary command buffer, begun for one submission, filled by
    // `fill(command_buffer)` and ended, all under the pool's lock. The handle
    // frees the buffer under that lock on whichever thread drops it, and keeps
    // the pool alive until then. A failure of `fill` frees the buffer and
    // propagates.
    template <typename Fill>
    std::shared_ptr<vk::raii::CommandBuffer> record(Fill&& fill) {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        std::shared_ptr<vk::raii::CommandBuffer> command_buffer = allocateAndBegin();
        fill(*command_buffer);
        endRecording(*command_buffer);
        return command_buffer;
    }

private:
    GuardedCommandPool() = default;

    // The caller holds the lock.
    std::shared_ptr<vk::raii::CommandBuffer> allocateAndBegin();
    static void endRecording(vk::raii::CommandBuffer& command_buffer);

    // Recursive: a failed recording drops its buffer, whose free takes the
    // lock again on the same thread.
    std::recursive_mutex mutex_;
    const vk::raii::Device* device_ = nullptr;
    std::unique_ptr<vk::raii::CommandPool> pool_;
};

}  // namespace avk2
