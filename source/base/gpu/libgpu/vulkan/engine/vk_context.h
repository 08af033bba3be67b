#pragma once

// The logical-device half of one Vulkan engine: for one Vulkan device id it
// owns the physical device, the logical device with its one queue (graphics
// and compute), a command pool, a descriptor pool and the memory allocator.
// It is built completely by its constructor and never changed afterwards;
// users read the members, in practice through the engine's accessors.

#include <cstdint>
#include <memory>

#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/vma/vma_allocator.h"

namespace vk::raii {
class PhysicalDevice;
class Device;
class Queue;
class CommandPool;
class DescriptorPool;
}  // namespace vk::raii

namespace avk2 {

class InstanceContext;

class VkContext {
public:
    // `vk_device_id` is the device's position in the instance's enumeration;
    // `validation` picks the global instance context with or without
    // validation layers. Throws on any failure, leaving nothing behind.
    VkContext(std::uint64_t vk_device_id, bool validation);
    // Pools and queue first, then the allocator, the device and the instance.
    ~VkContext();

    VkContext(const VkContext&) = delete;
    VkContext& operator=(const VkContext&) = delete;

    static constexpr std::uint32_t kNoQueueFamily = 0xFFFFFFFFU;
    static constexpr std::uint32_t kDescriptorPoolSize = 8192;

    DeviceInfo device_info_;
    std::shared_ptr<InstanceContext> instance_context_;
    std::shared_ptr<vk::raii::PhysicalDevice> physical_device_;
    std::uint32_t queue_family_index_ = kNoQueueFamily;
    std::shared_ptr<vk::raii::Device> device_;
    // The holder does not destroy the allocator; this context's destructor does.
    std::shared_ptr<VmaAllocator> vma_;
    std::shared_ptr<vk::raii::Queue> queue_;
    std::shared_ptr<vk::raii::CommandPool> command_pool_;
    std::shared_ptr<vk::raii::DescriptorPool> descriptor_pool_;

private:
    void release() noexcept;
};

}  // namespace avk2
