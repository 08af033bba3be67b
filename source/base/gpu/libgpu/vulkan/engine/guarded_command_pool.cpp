#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"
#include "base/gpu/libgpu/vulkan/engine/guarded_command_pool.h"

#include <utility>

namespace avk2 {

std::shared_ptr<GuardedCommandPool> GuardedCommandPool::create(const vk::raii::Device& device,
                                                               std::uint32_t queue_family_index) {
    std::shared_ptr<GuardedCommandPool> pool(new GuardedCommandPool());
    pool->device_ = &device;
    pool->pool_ = std::make_unique<vk::raii::CommandPool>(
        device, vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eTransient, queue_family_index));
    return pool;
}

GuardedCommandPool::~GuardedCommandPool() = default;

std::shared_ptr<vk::raii::CommandBuffer> GuardedCommandPool::allocateAndBegin() {
    vk::raii::CommandBuffers buffers(*device_,
                                     vk::CommandBufferAllocateInfo(**pool_, vk::CommandBufferLevel::ePrimary, 1));
    auto* const owned = new vk::raii::CommandBuffer(std::move(buffers.front()));
    // The deleter runs on the thread that drops the last reference, which
    // may be any thread: it frees under the lock and holds the pool until then.
    std::shared_ptr<vk::raii::CommandBuffer> command_buffer(
        owned, [pool = shared_from_this()](vk::raii::CommandBuffer* buffer) {
            const std::lock_guard<std::recursive_mutex> lock(pool->mutex_);
            delete buffer;
        });
    command_buffer->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    return command_buffer;
}

void GuardedCommandPool::endRecording(vk::raii::CommandBuffer& command_buffer) {
    command_buffer.end();
}

}  // namespace avk2
